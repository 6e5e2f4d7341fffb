// Locating and loading the packaged baseline manifest: the variable, the candidate folders,
// whole-manifest refusal and the shipped manifest itself.
#include "base/ascii.hpp"
#include "signatures/loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>

#include "signatures/builtin.hpp"
#include "signatures/database.hpp"
#include "signatures/manifest_fixture.hpp"
#include "signatures/provenance_json.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace builtin = kelvanor::signatures::builtin;
namespace manifests = kelvanor::testing::manifests;
namespace ptime = kelvanor::platform::time;
using kelvanor::KelvanorError;
using kelvanor::signatures::database::SignatureDatabase;
using kelvanor::signatures::loader::SignatureLoader;
using kelvanor::testing::ScopedEnv;
using kelvanor::testing::TempDir;

// A default install's layout; nothing lies beside the test executable.
const builtin::InstallLayout kLoaderLayout{"../share/kelvanor/signatures", "../share/kelvanor/signatures"};

// Runs the test in another working directory.
class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::string manifest_path(const fs::path& folder) { return (folder / "known_malware.json").string(); }

TEST(BundledSignatures, TheVariableNamesTheOnlyFolderLooked) {
  TempDir dir;
  manifests::write_manifest(dir / "chosen", manifests::manifest_of_size(3));
  manifests::write_manifest(dir / "signatures", manifests::manifest_of_size(5));
  CwdGuard cwd(dir.path());
  ScopedEnv env("KELVANOR_SIGNATURES_DIR", (dir / "chosen").string());
  SignatureDatabase db("sig");
  auto loaded = builtin::load_bundled_signatures(db, kLoaderLayout);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, 3u);
  EXPECT_EQ(db.count(), 3u);
  EXPECT_TRUE(db.lookup_hash(kelvanor::common::digest::sha256_hex("content of KELV.TEST.3")));
}

TEST(BundledSignatures, AVariableWithoutAManifestIsAConfigurationError) {
  TempDir dir;
  ScopedEnv env("KELVANOR_SIGNATURES_DIR", (dir / "empty").string());
  SignatureDatabase db("sig");
  auto loaded = builtin::load_bundled_signatures(db, kLoaderLayout);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), KelvanorError::Kind::Config);
  EXPECT_EQ(loaded.error().message(), "KELVANOR_SIGNATURES_DIR=" + (dir / "empty").string() +
                                          " is not a valid signature package: Not found: signature manifest not "
                                          "found: " +
                                          manifest_path(dir / "empty"));
}

TEST(BundledSignatures, NoManifestAnywhereLoadsNothingAndKeepsTheStore) {
  TempDir dir;
  fs::create_directories(dir / "work");
  CwdGuard cwd(dir / "work");
  ScopedEnv env("KELVANOR_SIGNATURES_DIR", std::nullopt);
  SignatureDatabase db("sig");
  ASSERT_TRUE(db.load_defaults());
  auto loaded = builtin::load_bundled_signatures(db, kLoaderLayout);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, 0u);
  EXPECT_EQ(db.count(), 1u);
}

TEST(BundledSignatures, TheFirstFolderHoldingAManifestDecidesEvenWhenItFails) {
  TempDir dir;
  fs::create_directories(dir / "work");
  auto expired = manifests::manifest_of_size(1);
  expired.expires_at = manifests::time_from_now(-10);
  manifests::write_manifest(dir / "work" / "signatures", expired);
  manifests::write_manifest(dir / "signatures", manifests::manifest_of_size(2));  // work/../signatures
  CwdGuard cwd(dir / "work");
  ScopedEnv env("KELVANOR_SIGNATURES_DIR", std::nullopt);
  SignatureDatabase db("sig");
  auto loaded = builtin::load_bundled_signatures(db, kLoaderLayout);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), KelvanorError::Kind::Signature);  // unchanged, not wrapped
  EXPECT_EQ(loaded.error().message(), "Signature package metadata has expired");
  EXPECT_EQ(db.count(), 0u);

  // With the first one gone, the later candidate loads.
  fs::remove_all(dir / "work" / "signatures");
  auto second = builtin::load_bundled_signatures(db, kLoaderLayout);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, 2u);
}

TEST(SignatureLoaderTest, AManifestThatBreaksAnyRuleAddsNothing) {
  TempDir dir;
  SignatureDatabase db("sig");
  ASSERT_TRUE(db.load_defaults());

  auto second_invalid = manifests::manifest_of_size(2);
  second_invalid.signatures[1].hash = std::string(63, 'a');
  second_invalid.provenance[1] = manifests::provenance_for(second_invalid.signatures[1]);
  manifests::write_manifest(dir / "a", second_invalid);
  auto r = SignatureLoader::load_from_dir(db, dir / "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Signature KELV.TEST.2 has an invalid SHA-256 digest");
  EXPECT_EQ(db.count(), 1u);

  auto duplicate = manifests::manifest_of_size(2);
  duplicate.signatures[1].id = "KELV.TEST.1";
  duplicate.provenance[1] = duplicate.provenance[0];
  duplicate.provenance[1].signature_id = "KELV.TEST.1";
  // Two records for one ID: refused as duplicate provenance before the entries are looked at.
  manifests::write_manifest(dir / "b", duplicate);
  EXPECT_EQ(SignatureLoader::load_from_dir(db, dir / "b").error().message(),
            "Duplicate provenance record for KELV.TEST.1");
  EXPECT_EQ(db.count(), 1u);
}

TEST(SignatureLoaderTest, ReadFailuresKeepTheirKinds) {
  TempDir dir;
  SignatureDatabase db("sig");

  auto missing = SignatureLoader::load_from_dir(db, dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), KelvanorError::Kind::NotFound);
  EXPECT_EQ(missing.error().message(), "Signatures directory not found: " + (dir / "missing").string());

  const auto text = manifests::manifest_json(manifests::manifest_of_size(1)).dump();
  manifests::write_manifest(dir / "trailing", text + "\n}");
  auto trailing = SignatureLoader::load_from_dir(db, dir / "trailing");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().kind(), KelvanorError::Kind::Parse);
  EXPECT_TRUE(trailing.error().message().starts_with("Failed to parse " + manifest_path(dir / "trailing") + ": "))
      << trailing.error().message();
  EXPECT_TRUE(trailing.error().message().ends_with(" at line 2 column 1")) << trailing.error().message();

  // White space after the object is fine.
  manifests::write_manifest(dir / "spaced", text + " \r\n\t ");
  EXPECT_TRUE(SignatureLoader::load_from_dir(db, dir / "spaced"));

  manifests::write_manifest(dir / "latin1", text.substr(0, text.size() - 1) + ",\"note\":\"caf\xe9\"}");
  auto latin1 = SignatureLoader::load_from_dir(db, dir / "latin1");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().kind(), KelvanorError::Kind::Io);

  // A FIFO under the manifest's name is refused, never opened for reading.
  fs::create_directories(dir / "fifo");
  ASSERT_EQ(::mkfifo(manifest_path(dir / "fifo").c_str(), 0600), 0);
  auto fifo = SignatureLoader::load_from_dir(db, dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), KelvanorError::Kind::Io);
  // ...and the folder search does not take such a folder for one holding a manifest.
  auto via_folder = builtin::load_from_directory(db, dir / "fifo");
  ASSERT_FALSE(via_folder);
  EXPECT_EQ(via_folder.error().kind(), KelvanorError::Kind::NotFound);
}

TEST(SignatureLoaderTest, CharactersCutByTheReadChunksAreStillUtf8) {
  TempDir dir;
  SignatureDatabase db("sig");
  // Three-byte characters past the first 64 KiB; one of the shifts puts a character across
  // every chunk boundary.
  for (int shift = 0; shift < 3; ++shift) {
    auto doc = manifests::manifest_json(manifests::manifest_of_size(1));
    std::string note(static_cast<size_t>(shift), 'x');
    for (int i = 0; i < 30000; ++i) note += "\u20ac";
    doc["note"] = note;
    manifests::write_manifest(dir / std::to_string(shift), doc.dump());
    auto loaded = SignatureLoader::load_from_dir(db, dir / std::to_string(shift));
    EXPECT_TRUE(loaded) << shift << ": " << loaded.error().display();
  }
  // A sequence left unfinished at the very end is not UTF-8.
  manifests::write_manifest(dir / "cut", manifests::manifest_json(manifests::manifest_of_size(1)).dump() + "\xe2\x82");
  auto cut = SignatureLoader::load_from_dir(db, dir / "cut");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), KelvanorError::Kind::Io);
}

TEST(SignatureLoaderTest, ALinkToTheManifestIsFollowed) {
  TempDir dir;
  manifests::write_manifest(dir / "real", manifests::manifest_of_size(2));
  fs::create_directories(dir / "linked");
  fs::create_symlink(manifest_path(dir / "real"), manifest_path(dir / "linked"));
  SignatureDatabase db("sig");
  auto loaded = builtin::load_from_directory(db, dir / "linked");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, 2u);
}

TEST(SignatureLoaderTest, AManifestEntryReplacesTheBuiltInOne) {
  TempDir dir;
  SignatureDatabase db("sig");
  ASSERT_TRUE(db.load_defaults());
  auto entry = builtin::eicar_test_entry(kelvanor::common::types::SystemTime::now());
  entry.name = "EICAR-From-Manifest";
  entry.yara_rule.reset();
  manifests::write_manifest(dir / "m", manifests::manifest_of({entry}));
  ASSERT_TRUE(SignatureLoader::load_from_dir(db, dir / "m"));
  EXPECT_EQ(db.count(), 1u);
  EXPECT_EQ(db.lookup_hash(*entry.hash)->name, "EICAR-From-Manifest");
  EXPECT_TRUE(db.get_yara_rules().empty());
  EXPECT_EQ(db.get_byte_patterns().size(), 1u);
}

// A valid manifest loads the same entries whatever its shape: the usual one is read in one
// pass straight into the store, the others (records first, records in another order, a
// digest in capitals, members in another order, the array form) the exact way.
TEST(SignatureLoaderTest, EveryShapeOfAValidManifestLoadsTheSameEntries) {
  auto entries = std::vector{manifests::hash_entry("KELV.TEST.1"), manifests::hash_entry("KELV.TEST.2"),
                             manifests::hash_entry("KELV.TEST.3")};
  entries[1].md5 = kelvanor::common::digest::md5_hex("content of KELV.TEST.2");
  entries[2].pattern = std::vector<uint8_t>{'M', 'Z', 0x90};
  entries[2].file_size_max = 4096;
  auto upper = entries;
  kelvanor::common::ascii::upper_in_place(*upper[0].hash);
  const auto usual = manifests::manifest_json(manifests::manifest_of(entries));

  struct Shape {
    std::string label;
    std::string text;
  };
  std::vector<Shape> shapes = {{"usual", usual.dump(2)}, {"compact", usual.dump()}};
  auto records_first = nlohmann::ordered_json::object();
  for (const auto& key : {"provenance", "signatures", "schema_version", "package_role", "package_version",
                          "generated_at", "expires_at"}) {
    records_first[key] = usual[key];
  }
  shapes.push_back({"records before entries", records_first.dump()});
  auto reversed = usual;
  std::reverse(reversed["provenance"].begin(), reversed["provenance"].end());
  shapes.push_back({"records in another order", reversed.dump()});
  auto commented = usual;
  commented["comment"] = {{"nested", {1, 2, 3}}};
  shapes.push_back({"an unknown member last", commented.dump()});
  shapes.push_back({"a digest in capitals", manifests::manifest_json(manifests::manifest_of(upper)).dump()});
  auto array_form = nlohmann::ordered_json::array();
  for (const auto& [key, value] : usual.items()) array_form.push_back(value);
  shapes.push_back({"the array form", array_form.dump()});

  SignatureDatabase reference("sig");
  ASSERT_TRUE(reference.load_defaults());
  for (const auto& e : entries) ASSERT_TRUE(reference.add(e));
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.label);
    TempDir dir;
    SignatureDatabase db("sig");
    ASSERT_TRUE(db.load_defaults());
    manifests::write_manifest(dir / "m", shape.text);
    const auto loaded = SignatureLoader::load_from_dir(db, dir / "m");
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, 3u);
    EXPECT_EQ(db.count(), reference.count());
    for (const auto& e : entries) {
      EXPECT_EQ(db.lookup_hash(*e.hash), reference.lookup_hash(*e.hash));
      if (e.md5) {
        EXPECT_EQ(db.lookup_md5(*e.md5), reference.lookup_md5(*e.md5));
      }
    }
    EXPECT_EQ(db.get_byte_patterns(), reference.get_byte_patterns());
    // The built-in entry carries the time it was added, so only its place is compared.
    ASSERT_EQ(db.get_yara_rules().size(), 1u);
    EXPECT_EQ(db.get_yara_rules()[0].id, "KELV.EICAR.001");
  }
}

// Entries and records are read side by side in the usual shape: the records in stretches,
// from where a search of the text guesses the "provenance" key and element starts to be. A
// large manifest (searched in several chunks, entries staged in several batches) loads into
// an empty store with one reader of records or several, whatever misleads the guesses or
// orders the records, and a refusal still comes with its precise message.
const kelvanor::signatures::provenance::BundledSignatureManifest& large_manifest() {
  static const auto manifest = manifests::manifest_of_size(3000);
  return manifest;
}

void expect_every_shape_loads(unsigned readers) {
  using kelvanor::signatures::loader::LoadOptions;
  using kelvanor::signatures::loader::LoadStats;
  const auto& manifest = large_manifest();
  const auto usual = manifests::manifest_json(manifest);
  auto decoy_first = nlohmann::ordered_json::object();
  decoy_first["notes"] = {{"provenance", nlohmann::ordered_json::array()}};  // the first match in the text
  for (const auto& [key, value] : usual.items()) decoy_first[key] = value;
  auto reversed = usual;
  std::reverse(reversed["provenance"].begin(), reversed["provenance"].end());
  auto swapped = usual;  // only two records out of place, far apart
  std::swap(swapped["provenance"][5], swapped["provenance"][2900]);
  // Every record carries, under a key of its own, a list whose second item looks like the
  // start of a record: a search for element starts finds these first.
  auto nested = usual;
  for (size_t i = 0; i < nested["provenance"].size(); ++i) {
    nested["provenance"][i]["notes"] = {{{"x", 1}}, usual["provenance"][(i + 7) % 3000]};
  }
  auto key_after = usual;  // the records are not the last member
  key_after["comment"] = "after the records";
  const struct {
    std::string label;
    std::string text;
    bool read_ahead;  // with several readers, each reads a stretch of its own
    bool splits_wrongly;  // several readers give up: the exact reading loads it
  } shapes[] = {
      {"compact", usual.dump(), true, false},
      {"indented", usual.dump(2), true, false},
      {"a provenance key before the entries", decoy_first.dump(), true, false},
      {"records in reverse", reversed.dump(), true, false},
      {"two records swapped", swapped.dump(), true, false},
      {"record starts inside the records", nested.dump(), false, true},
      {"a member after the records", key_after.dump(), true, false},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.label);
    TempDir dir;
    SignatureDatabase db("sig");
    manifests::write_manifest(dir / "m", shape.text);
    LoadStats stats;
    const auto loaded = SignatureLoader::load_from_dir(db, dir / "m", LoadOptions{readers}, &stats);
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(*loaded, 3000u);
    EXPECT_EQ(db.count(), 3000u);
    for (const auto& e : manifest.signatures) ASSERT_EQ(db.lookup_hash(*e.hash), e) << e.id;
    EXPECT_EQ(stats.one_pass, !shape.splits_wrongly || readers == 1);
    if (shape.read_ahead) {
      EXPECT_EQ(stats.record_readers, readers);
    }
  }
}

TEST(SignatureLoaderTest, ALargeManifestLoadsWithOneReaderOfRecordsWhateverMisleadsTheGuesses) {
  expect_every_shape_loads(1);
}

TEST(SignatureLoaderTest, ALargeManifestLoadsWithTwoReadersOfRecordsWhateverMisleadsTheGuesses) {
  expect_every_shape_loads(2);
}

TEST(SignatureLoaderTest, ALargeManifestLoadsWithFiveReadersOfRecordsWhateverMisleadsTheGuesses) {
  expect_every_shape_loads(5);
}

TEST(SignatureLoaderTest, ALargeManifestIsRefusedWithItsPreciseMessageWithOneReaderOfRecordsOrSeveral) {
  using kelvanor::signatures::loader::LoadOptions;
  const auto& manifest = large_manifest();
  const auto usual = manifests::manifest_json(manifest);
  const struct {
    std::string label;
    std::function<void(kelvanor::signatures::provenance::BundledSignatureManifest&)> damage;
    std::string message;
  } refusals[] = {
      {"a record late in the list",
       [](auto& m) { m.provenance[2998].reviewer = " "; },
       "Signature KELV.TEST.2999 has an empty reviewer"},
      {"a record in the middle",
       [](auto& m) { m.provenance[1700].reviewer = " "; },
       "Signature KELV.TEST.1701 has an empty reviewer"},
      {"an ID given twice, far apart",
       [](auto& m) {
         m.signatures[2999].id = "KELV.TEST.1";
         m.provenance[2999] = m.provenance[0];
       },
       "Duplicate provenance record for KELV.TEST.1"},
      {"an entry whose record names another",
       [](auto& m) { m.provenance[1500].signature_id = "KELV.TEST.0"; },
       "Signature KELV.TEST.1501 has no provenance record"},
      {"an entry without a record",
       [](auto& m) { m.provenance.erase(m.provenance.begin() + 2200); },
       "Signature package has 3000 rule(s) but 2999 provenance record(s)"},
  };
  for (const unsigned readers : {1u, 5u}) {
    for (const auto& refusal : refusals) {
      SCOPED_TRACE(refusal.label + ", readers " + std::to_string(readers));
      auto damaged = manifest;
      refusal.damage(damaged);
      TempDir dir;
      SignatureDatabase db("sig");
      manifests::write_manifest(dir / "m", manifests::manifest_json(damaged).dump());
      const auto loaded = SignatureLoader::load_from_dir(db, dir / "m", LoadOptions{readers});
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), refusal.message);
      EXPECT_EQ(db.count(), 0u);
    }
  }

  // Valid records in places where no stretch may start are not the manifest's own: under
  // another key first in the text, and nested in each record.
  auto damaged = manifest;
  damaged.provenance[10].reviewer = " ";
  damaged.provenance[2000].reviewer = " ";
  const auto damaged_json = manifests::manifest_json(damaged);
  auto decoy = nlohmann::ordered_json::object();
  decoy["notes"] = {{"provenance", usual["provenance"]}};
  for (const auto& [key, value] : damaged_json.items()) decoy[key] = value;
  auto damaged_nested = damaged_json;
  for (size_t i = 0; i < damaged_nested["provenance"].size(); ++i) {
    damaged_nested["provenance"][i]["notes"] = {{{"x", 1}}, usual["provenance"][i]};
  }
  for (const auto& text : {decoy.dump(), damaged_nested.dump()}) {
    TempDir dir;
    SignatureDatabase db("sig");
    manifests::write_manifest(dir / "m", text);
    const auto loaded = SignatureLoader::load_from_dir(db, dir / "m", LoadOptions{5});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "Signature KELV.TEST.11 has an empty reviewer");
    EXPECT_EQ(db.count(), 0u);
  }
}

// A manifest refused late (by its last record) leaves no trace of the entries read before.
TEST(SignatureLoaderTest, ARefusalAfterTheEntriesWereReadLeavesTheStoreAsItWas) {
  TempDir dir;
  SignatureDatabase db("sig");
  ASSERT_TRUE(db.load_defaults());
  auto manifest = manifests::manifest_of_size(50);
  manifest.provenance.back().reviewer = " ";
  manifests::write_manifest(dir / "m", manifest);
  const auto loaded = SignatureLoader::load_from_dir(db, dir / "m");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "Signature KELV.TEST.50 has an empty reviewer");
  EXPECT_EQ(db.count(), 1u);
  EXPECT_FALSE(db.lookup_hash(*manifest.signatures.front().hash));
  ASSERT_TRUE(db.add(manifests::hash_entry("KELV.TEST.1")));
  EXPECT_EQ(db.count(), 2u);

  // The next load reuses the places the refused one gave back (out of order) and then new
  // ones: every entry is found in its own place.
  const auto valid = manifests::manifest_of_size(60);
  manifests::write_manifest(dir / "m", valid);
  ASSERT_EQ(SignatureLoader::load_from_dir(db, dir / "m").value_or(0), 60u);
  EXPECT_EQ(db.count(), 61u);
  for (const auto& e : valid.signatures) EXPECT_EQ(db.lookup_hash(*e.hash), e) << e.id;
}

TEST(ShippedManifest, IsValidForAtLeastAnotherYearAndCarriesTheTestEntry) {
  const auto text = kelvanor::testing::read_file(fs::path(KELVANOR_SOURCE_DIR) / "signatures/known_malware.json");
  auto manifest = kelvanor::signatures::provenance::read_manifest(text);
  ASSERT_TRUE(manifest) << manifest.error();
  const auto now = ptime::now();
  auto valid = manifest->validate(now);
  ASSERT_TRUE(valid) << valid.error().display();
  ASSERT_TRUE(SignatureDatabase::validate_entries(manifest->signatures));
  auto in_a_year = manifest->validate(*ptime::add_seconds(now, 366 * manifests::kDay));
  EXPECT_TRUE(in_a_year) << "the shipped manifest expires within a year: " << in_a_year.error().display();

  const auto builtin_entry = builtin::eicar_test_entry(kelvanor::common::types::SystemTime::now());
  const auto shipped = std::find_if(manifest->signatures.begin(), manifest->signatures.end(),
                                    [](const auto& e) { return e.id == "KELV.EICAR.001"; });
  ASSERT_NE(shipped, manifest->signatures.end());
  EXPECT_EQ(*kelvanor::signatures::provenance::content_sha256(*shipped),
            *kelvanor::signatures::provenance::content_sha256(builtin_entry));
  const auto record = std::find_if(manifest->provenance.begin(), manifest->provenance.end(),
                                   [](const auto& r) { return r.signature_id == "KELV.EICAR.001"; });
  ASSERT_NE(record, manifest->provenance.end());
  EXPECT_TRUE(record->source_reference.starts_with("https://www.eicar.org/")) << record->source_reference;
}

}  // namespace
