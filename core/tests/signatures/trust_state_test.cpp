// The store's trust-state files: root and metadata versions that refuse every step back,
// other bytes under an accepted version, unfit files; and the verified-update record with
// its start-up restore, durable replacement and bounded, link-refusing read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/files.hpp"
#include "signatures/database.hpp"
#include "signatures/update_fixture.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kelvanor::testing::updates;
using kelvanor::KelvanorError;
using kelvanor::signatures::database::SignatureDatabase;
using kelvanor::testing::read_file;
using kelvanor::testing::error_message;
using kelvanor::testing::TempDir;

// Returns the inode number of the file at path. Tests compare it before and after a persist: an
// unchanged inode shows the file was left alone rather than replaced. If stat fails, the EXPECT
// records a failure and the zeroed struct yields 0.
uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// Hex SHA-256 of the given bytes, used to build the digests expected inside metadata-state.json.
std::string sha(std::string_view bytes) { return kelvanor::common::digest::sha256_hex(bytes); }

// ---- Root version -------------------------------------------------------------------------

TEST(TrustState, RootVersionNeverGoesBack) {
  // A store over an empty directory reads root version 0. Persisting 0 is still refused, so the
  // first accepted version must be at least 1.
  TempDir dir;
  SignatureDatabase store(dir.path());
  const auto file = dir / "trusted-root.json";
  EXPECT_EQ(store.trusted_root_version().value(), 0u);
  EXPECT_EQ(error_message(store.persist_trusted_root_version(0)), "Trusted root version must be positive");

  ASSERT_TRUE(store.persist_trusted_root_version(3));
  const auto written = inode_of(file);
  // A lower version is a rollback. It is reported as a Signature error, unlike the Config errors
  // raised for unfit files, and it names both the stored and the requested version.
  const auto refused = store.persist_trusted_root_version(2);
  EXPECT_EQ(refused.error().kind(), KelvanorError::Kind::Signature);
  EXPECT_EQ(error_message(refused), "Refusing root rollback from persisted version 3 to 2");
  ASSERT_TRUE(store.persist_trusted_root_version(3));
  EXPECT_EQ(inode_of(file), written);  // an equal version writes nothing
  // A higher version replaces the file with the compact two-field JSON record.
  ASSERT_TRUE(store.persist_trusted_root_version(4));
  EXPECT_EQ(read_file(file), R"({"schema_version":1,"root_version":4})");
  EXPECT_EQ(store.trusted_root_version().value(), 4u);
  // The only entry left in the directory is trusted-root.json, so the replacement leaves no
  // temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
}

TEST(TrustState, UnfitRootStateIsReportedAndNeverOverwritten) {
  // padded is a valid version-4 record. Two cases pad it with whitespace to set the size bound:
  // 4097 bytes of record plus spaces is refused, while 4096 bytes of record plus newlines still
  // loads.
  const std::string padded = R"({"schema_version":1,"root_version":4})";
  // Each pair is file content and expected error prefix. An empty prefix means the content must
  // load as version 4. Version 0, schema 2, an extra key and an empty file are all refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {padded + std::string(4097 - padded.size(), ' '), "Trusted root state is not a bounded regular file: "},
      {R"({"schema_version":1,"root_version":0})", "Unsupported trusted root state in "},
      {R"({"schema_version":2,"root_version":4})", "Unsupported trusted root state in "},
      {R"({"schema_version":1,"root_version":4,"x":1})", "Cannot parse "},
      {"", "Cannot parse "},
      {"[1,4]", ""},  // the array form of the record is read too
      {padded + std::string(4096 - padded.size(), '\n'), ""},
  };
  for (const auto& [content, prefix] : cases) {
    SCOPED_TRACE(content.substr(0, 60));
    TempDir dir;
    const auto file = dir.write("trusted-root.json", content);
    SignatureDatabase store(dir.path());
    // The forms that load, including the array form and the 4096-byte padded one, must all yield
    // version 4.
    if (prefix.empty()) {
      EXPECT_EQ(store.trusted_root_version().value(), 4u);
      continue;
    }
    const auto read = store.trusted_root_version();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), KelvanorError::Kind::Config);
    // rfind(x, 0) == 0 checks that the message starts with the prefix immediately followed by the
    // file's path.
    EXPECT_EQ(read.error().message().rfind(prefix + file.string(), 0), 0u) << read.error().message();
    // Persisting over an unfit file fails with the read's own message, so a higher version never
    // overwrites it. The next check confirms the bytes are untouched.
    EXPECT_EQ(error_message(store.persist_trusted_root_version(9)), read.error().message());
    EXPECT_EQ(read_file(file), content);
  }
  TempDir linked;
  const auto target = linked.write("real.json", padded);
  // A symlink to a valid record is refused with the same message as an oversized file, so the link
  // is not followed.
  fs::create_symlink(target, linked / "trusted-root.json");
  EXPECT_EQ(error_message(SignatureDatabase(linked.path()).trusted_root_version()),
            "Trusted root state is not a bounded regular file: " + (linked / "trusted-root.json").string());
}

// ---- Timestamp and snapshot versions ------------------------------------------------------

TEST(TrustState, MetadataArtifactsRefuseRollbackAndOtherBytes) {
  TempDir dir;
  SignatureDatabase store(dir.path());
  const auto file = dir / "metadata-state.json";
  // With no metadata-state.json, both timestamp and snapshot versions read as 0.
  EXPECT_EQ(store.trusted_metadata_versions().value(), (std::pair<uint64_t, uint64_t>{0, 0}));

  // The stored record holds both versions and the SHA-256 of each artifact's bytes, in the key
  // order shown.
  ASSERT_TRUE(store.persist_trusted_metadata_artifacts(5, "b1", 7, "b2"));
  EXPECT_EQ(read_file(file), R"({"schema_version":1,"timestamp_version":5,"snapshot_version":7,"timestamp_sha256":")" +
                                 sha("b1") + R"(","snapshot_sha256":")" + sha("b2") + R"("})");
  const auto first = inode_of(file);
  // Repeating the exact same versions and bytes keeps the inode, so nothing is rewritten.
  ASSERT_TRUE(store.persist_trusted_metadata_artifacts(5, "b1", 7, "b2"));
  EXPECT_EQ(inode_of(file), first);

  // Tuple fields are timestamp version, timestamp bytes, snapshot version, snapshot bytes and
  // expected error. The last case has both a zero version and an empty artifact, and it reports
  // emptiness. So empty bytes are checked before positive versions.
  const std::vector<std::tuple<uint64_t, std::string, uint64_t, std::string, std::string>> refused = {
      {5, "b1'", 7, "b2", "Refusing different timestamp bytes with an already accepted version"},
      {5, "b1", 7, "b2'", "Refusing different snapshot bytes with an already accepted version"},
      {4, "b1", 7, "b2", "Refusing metadata rollback from timestamp/snapshot 5/7 to 4/7"},
      {0, "b1", 7, "b2", "Trusted timestamp and snapshot versions must be positive"},
      {5, "", 7, "b2", "Trusted update metadata artifacts must not be empty"},
      {0, "b1", 0, "", "Trusted update metadata artifacts must not be empty"},
  };
  for (const auto& [t, tb, s, sb, error] : refused) {
    SCOPED_TRACE(error);
    EXPECT_EQ(error_message(store.persist_trusted_metadata_artifacts(t, tb, s, sb)), error);
  }
  // Raising the timestamp to 6 lets new timestamp bytes through. The snapshot keeps version 7 with
  // its original bytes, so it passes its digest check.
  ASSERT_TRUE(store.persist_trusted_metadata_artifacts(6, "b1'", 7, "b2"));
  // A rollback on either component alone is refused. Here the timestamp stays 6 but the snapshot
  // drops from 7 to 6.
  EXPECT_EQ(error_message(store.persist_trusted_metadata_artifacts(6, "b1'", 6, "b2")),
            "Refusing metadata rollback from timestamp/snapshot 6/7 to 6/6");
  // None of the refused calls changed the stored 6/7 pair.
  EXPECT_EQ(store.trusted_metadata_versions().value(), (std::pair<uint64_t, uint64_t>{6, 7}));
}

TEST(TrustState, VersionsWithoutDigestsKeepTheStoredOnes) {
  TempDir dir;
  SignatureDatabase store(dir.path());
  const auto file = dir / "metadata-state.json";
  ASSERT_TRUE(store.persist_trusted_metadata_artifacts(6, "t6", 7, "s7"));
  const auto before = read_file(file);
  // Persisting the same versions without bytes leaves the file byte-for-byte unchanged.
  ASSERT_TRUE(store.persist_trusted_metadata_versions(6, 7));
  EXPECT_EQ(read_file(file), before);
  // When the timestamp moves from 6 to 8, its stored digest is dropped from the record. The
  // snapshot stays at 7 and keeps its digest.
  ASSERT_TRUE(store.persist_trusted_metadata_versions(8, 7));
  EXPECT_EQ(read_file(file),
            R"({"schema_version":1,"timestamp_version":8,"snapshot_version":7,"snapshot_sha256":")" + sha("s7") + R"("})");
  // Other snapshot bytes under the kept digest are still refused.
  EXPECT_EQ(error_message(store.persist_trusted_metadata_artifacts(8, "t8", 7, "other")),
            "Refusing different snapshot bytes with an already accepted version");
}

TEST(TrustState, MetadataStateFileRules) {
  const std::string digest(64, 'a');
  // A digest is optional or may be null. When present, it must be 64 lowercase hex characters: 63
  // characters, or 63 followed by an uppercase A, is refused. A zero version is Unsupported. A
  // missing snapshot_version or a duplicated key fails at the parse stage.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema_version":1,"timestamp_version":1,"snapshot_version":2})", ""},
      {R"({"schema_version":1,"timestamp_version":1,"snapshot_version":2,"timestamp_sha256":null,"snapshot_sha256":null})", ""},
      {R"({"schema_version":1,"timestamp_version":1,"snapshot_version":2,"timestamp_sha256":")" + std::string(63, 'a') + R"("})",
       "Unsupported update metadata state in "},
      {R"({"schema_version":1,"timestamp_version":1,"snapshot_version":2,"snapshot_sha256":")" + std::string(63, 'a') + "A" + R"("})",
       "Unsupported update metadata state in "},
      {R"({"schema_version":1,"timestamp_version":0,"snapshot_version":2})", "Unsupported update metadata state in "},
      {R"({"schema_version":1,"timestamp_version":1})", "Cannot parse "},
      {R"({"schema_version":1,"timestamp_version":1,"snapshot_version":2,"snapshot_version":2})", "Cannot parse "},
  };
  for (const auto& [content, prefix] : cases) {
    SCOPED_TRACE(content);
    TempDir dir;
    const auto file = dir.write("metadata-state.json", content);
    const auto versions = SignatureDatabase(dir.path()).trusted_metadata_versions();
    if (prefix.empty()) {
      EXPECT_EQ(versions.value(), (std::pair<uint64_t, uint64_t>{1, 2}));
    } else {
      EXPECT_EQ(error_message(versions).rfind(prefix + file.string(), 0), 0u) << error_message(versions);
    }
  }
}

// A directory at the state path makes the persist fail with the not-a-regular-file message, and
// the directory is left in place.
TEST(TrustState, AFolderInPlaceOfTheMetadataStateIsRefused) {
  TempDir dir;
  fs::create_directory(dir / "metadata-state.json");
  SignatureDatabase store(dir.path());
  EXPECT_EQ(error_message(store.persist_trusted_metadata_artifacts(1, "t", 1, "s")),
            "Update metadata state is not a bounded regular file: " + (dir / "metadata-state.json").string());
  EXPECT_TRUE(fs::is_directory(dir / "metadata-state.json"));
}

// When the store path names a file such as sigs.db, the state files sit beside it with the suffix
// appended. Persisting the root does not create sigs.db itself.
TEST(TrustState, ExtensionStorePathsKeepTheirFilesBeside) {
  TempDir dir;
  SignatureDatabase store(dir / "sigs.db");
  ASSERT_TRUE(store.persist_trusted_root_version(2));
  EXPECT_EQ(read_file(dir / "sigs.db.trusted-root.json"), R"({"schema_version":1,"root_version":2})");
  EXPECT_FALSE(fs::exists(dir / "sigs.db"));
}

// ---- Verified-update record ----------------------------------------------------------------

const TestKey kRecordKey = test_key("k1");

// Builds a schema-1 record from a package, a key id and a version, and writes it through the
// static writer into a scratch directory. The resulting text is returned. Passing a key or version
// that differs from the package yields records that must fail the metadata match.
std::string record_text(const pkg::SignedSignaturePackage& p, std::string key_id, uint64_t version) {
  kelvanor::signatures::database::PersistedVerifiedUpdate record{1, std::move(key_id), version, p.payload.signatures, p};
  TempDir scratch;
  EXPECT_TRUE(SignatureDatabase::write_verified_update(scratch.path(), record));
  return read_file(scratch / "verified-update.json");
}

TEST(VerifiedUpdateRecord, RestoresTheAcceptedStateAtCreation) {
  const auto package = signed_package(kRecordKey, 7);
  // Fields are written in a fixed order, and the record ends with the package serialised exactly
  // as pkg::write_package produces it.
  std::string text = record_text(package, "k1", 7);
  EXPECT_TRUE(text.starts_with(R"({"schema_version":1,"key_id":"k1","package_version":7,"signatures":[)"));
  std::string package_text;
  ASSERT_TRUE(pkg::write_package(package, package_text));
  EXPECT_TRUE(text.ends_with(",\"package\":" + package_text + "}"));

  // Cutting at the package key and closing the brace gives the older record form. with_extra
  // inserts a key before the final brace.
  const auto without_package = text.substr(0, text.find(",\"package\":")) + "}";
  const auto with_extra = text.substr(0, text.size() - 1) + ",\"note\":[1,2]}";
  // This older-format state claims version 3 under key k1. Since loading cases expect 7 and
  // failing cases expect 0 with no key, it is never used as a fallback.
  const std::string verified_only = R"({"schema_version":1,"key_id":"k1","package_version":3,"signatures":[]})";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // label, content of verified-update.json, expected load error ("" when it loads)
      {"full record", text, ""},
      {"older form without a package", without_package, ""},
      {"an extra key", with_extra, ""},
      {"another schema", R"({"schema_version":2,"key_id":"k1","package_version":7,"signatures":[]})",
       "Unsupported verified-update schema 2 in "},
      {"blank key id", R"({"schema_version":1,"key_id":"  ","package_version":7,"signatures":[]})",
       "Empty update key ID in "},
      {"package of another key", record_text(package, "k2", 7), "Signed package metadata does not match "},
      {"package of another version", record_text(package, "k1", 8), "Signed package metadata does not match "},
      {"not JSON", "{", "Cannot parse "},
      {"an array", "[]", "Cannot parse "},
      {"not UTF-8", "{\"schema_version\":1,\"key_id\":\"\xff\",\"package_version\":7,\"signatures\":[]}", "Cannot read "},
  };
  for (const auto& [label, content, error] : cases) {
    SCOPED_TRACE(label);
    TempDir dir;
    const auto file = dir.write("verified-update.json", content);
    dir.write("update-state.json", verified_only);  // never consulted beside a verified record
    const auto state = SignatureDatabase(dir.path()).update_state();
    if (error.empty()) {
      EXPECT_EQ(state.version, 7u);
      EXPECT_EQ(state.accepted_key_id, "k1");
      EXPECT_FALSE(state.load_error);
    } else {
      // A failed record leaves a zeroed state with no accepted key, and load_error begins with the
      // prefix and the record's path. Invalid UTF-8 fails as "Cannot read", not "Cannot parse".
      EXPECT_EQ(state.version, 0u);
      EXPECT_FALSE(state.accepted_key_id);
      ASSERT_TRUE(state.load_error);
      EXPECT_EQ(state.load_error->rfind(error + file.string(), 0), 0u) << *state.load_error;
    }
  }
}

TEST(VerifiedUpdateRecord, TheOlderStateFileServesOnlyWithoutARecord) {
  TempDir dir;
  // An empty directory gives a default UpdateState: version 0, no key and no error.
  EXPECT_EQ(SignatureDatabase(dir.path()).update_state(), kelvanor::signatures::database::UpdateState{});
  // Without a verified record, the older update-state.json is read, and an unknown extra key is
  // tolerated.
  dir.write("update-state.json", R"({"schema_version":1,"key_id":"old","package_version":3,"extra":true})");
  const auto state = SignatureDatabase(dir.path()).update_state();
  EXPECT_EQ(state.version, 3u);
  EXPECT_EQ(state.accepted_key_id, "old");
  // An unknown schema in the older file is reported with its number and path.
  dir.write("update-state.json", R"({"schema_version":4,"key_id":"old","package_version":3})");
  EXPECT_EQ(SignatureDatabase(dir.path()).update_state().load_error,
            "Unsupported update-state schema 4 in " + (dir / "update-state.json").string());
}

TEST(VerifiedUpdateRecord, ReadWithoutFollowingLinks) {
  TempDir dir;
  const auto real = dir.write("elsewhere.json", record_text(signed_package(kRecordKey, 7), "k1", 7));
  // A link at the record's path is refused rather than followed, even when it points to a valid
  // record.
  fs::create_symlink(real, dir / "verified-update.json");
  EXPECT_EQ(SignatureDatabase(dir.path()).update_state().load_error,
            "Verified update record is not a bounded regular file: " + (dir / "verified-update.json").string());
}

TEST(VerifiedUpdateRecord, ReplacedDurablyOrNotAtAll) {
  // Fault injection must be available for this test.
  KELVANOR_REQUIRE_FAULTS();
  namespace files = kelvanor::platform::files;
  TempDir dir;
  const auto old_text = record_text(signed_package(kRecordKey, 7), "k1", 7);
  dir.write("verified-update.json", old_text);
  const auto next = signed_package(kRecordKey, 8);
  const kelvanor::signatures::database::PersistedVerifiedUpdate record{1, "k1", 8, next.payload.signatures, next};
  // Each fault point (write, sync, rename) fails with EIO. Every time, the call returns an Io
  // error, the old record's bytes survive, and the directory still holds exactly one entry, so no
  // temporary file remains.
  for (const auto point : {files::FaultPoint::ReplaceWrite, files::FaultPoint::ReplaceSync, files::FaultPoint::ReplaceRename}) {
    kelvanor::faults::set_fault(point, [] { return EIO; });
    const auto written = SignatureDatabase::write_verified_update(dir.path(), record);
    kelvanor::faults::clear_faults();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), KelvanorError::Kind::Io);
    EXPECT_EQ(read_file(dir / "verified-update.json"), old_text);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  // The folder is flushed after the rename.
  bool folder_flushed = false;
  // This hook returns 0, so the directory sync still succeeds. It only records that the sync was
  // reached.
  kelvanor::faults::set_fault(files::FaultPoint::ReplaceSyncDirectory, [&] {
    folder_flushed = true;
    return 0;
  });
  ASSERT_TRUE(SignatureDatabase::write_verified_update(dir.path(), record));
  kelvanor::faults::clear_faults();
  EXPECT_TRUE(folder_flushed);
  // A fresh store reads the replaced record as version 8.
  EXPECT_EQ(SignatureDatabase(dir.path()).update_state().version, 8u);
}

}  // namespace
