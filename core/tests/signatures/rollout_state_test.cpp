// The store's staged-rollout state files: where state files lie, the bounded no-follow
// read, the rollout identity created once, and the telemetry file of at most 8 releases.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "signatures/database.hpp"
#include "signatures/database_state.hpp"
#include "common/digest.hpp"
#include "platform/files.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::KelvanorError;
using kelvanor::common::types::SystemTime;
using kelvanor::signatures::database::SignatureDatabase;
using kelvanor::testing::read_file;
using kelvanor::testing::error_message;
using kelvanor::testing::TempDir;
using kelvanor::updater::rollout_telemetry::RolloutOutcome;
namespace db = kelvanor::signatures::database;

// Every telemetry test pins time through this helper, so window starts can be stated exactly. The
// result of `from_unix` is dereferenced without a check, so callers pass only seconds it accepts.
kelvanor::common::clock::Clock clock_at_unix(uint64_t seconds) {
  return kelvanor::common::clock::fixed_clock(*SystemTime::from_unix(seconds, 0));
}

TEST(StateFiles, PathRule) {
  // The expected paths follow `std::filesystem`'s extension rule. A store name with an extension
  // gets the suffix appended to its full name: "sigs.db" becomes "sigs.db.trusted-root.json", and
  // "name." and "..x" also count as having one. A name without an extension gets the file as a
  // child inside it: "signatures", ".store" and "..".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/data/signatures", "/data/signatures/trusted-root.json"},
      {"/data/sigs.db", "/data/sigs.db.trusted-root.json"},
      {"/data/.store", "/data/.store/trusted-root.json"},
      {"/data/a.b.c", "/data/a.b.c.trusted-root.json"},
      {"/data/name.", "/data/name..trusted-root.json"},
      {"/data/..x", "/data/..x.trusted-root.json"},
      {"/data/..", "/data/../trusted-root.json"},
      {"sigs.db", "sigs.db.trusted-root.json"},
  };
  for (const auto& [store, expected] : cases) {
    // Streaming the store path onto the failure names the case that broke.
    EXPECT_EQ(SignatureDatabase::root_state_path_for(store).string(), expected) << store;
  }
  // The telemetry file uses the same appending form for a store path with an extension, only with
  // its own suffix.
  EXPECT_EQ(SignatureDatabase::rollout_telemetry_path_for("/d/sigs.db").string(), "/d/sigs.db.rollout-telemetry.json");
}

// A missing file is a success holding an empty optional. An existing file must be a regular file
// of at most the limit, opened without following links.
TEST(StateFiles, BoundedReadRefusesWhatIsNotARegularFile) {
  TempDir dir;
  const auto path = dir / "state.json";
  EXPECT_EQ(db::read_bounded_state_file(path, 8, "Test state").value(), std::nullopt);
  dir.write("state.json", "12345678");
  // "12345678" is 8 bytes and the limit is 8, so the bound is inclusive.
  EXPECT_EQ(db::read_bounded_state_file(path, 8, "Test state").value(), "12345678");

  const std::string refused = "Test state is not a bounded regular file: ";
  // The same 8 bytes at limit 7 fail with the very text used for a wrong file type, so size and
  // type refusals share one message prefixed by the caller's label.
  EXPECT_EQ(db::read_bounded_state_file(path, 7, "Test state").error(), refused + path.string());
  fs::create_symlink(path, dir / "link.json");
  // The link points at a valid 8-byte file and is still refused, so the read never follows a
  // symlink in the last path component.
  EXPECT_EQ(db::read_bounded_state_file(dir / "link.json", 8, "Test state").error(), refused + (dir / "link.json").string());
  fs::create_directory(dir / "folder.json");
  EXPECT_EQ(db::read_bounded_state_file(dir / "folder.json", 8, "Test state").error(),
            refused + (dir / "folder.json").string());
  // The call has to return with this refusal rather than wait for a writer, since nothing ever
  // opens the FIFO for writing.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(db::read_bounded_state_file(dir / "fifo.json", 8, "Test state").error(), refused + (dir / "fifo.json").string());
  dir.write("file", "x");
  // A path that runs through a regular file fails at open, with the OS error text and errno 20,
  // before any type check can run.
  EXPECT_EQ(db::read_bounded_state_file(dir / "file" / "below.json", 8, "Test state").error(),
            "Cannot open " + (dir / "file" / "below.json").string() + ": Not a directory (os error 20)");
}

// A file that grows between the check of its descriptor and the read, or fails to read.
TEST(StateFiles, BoundedReadRefusesGrowthAndReadFailures) {
  KELVANOR_REQUIRE_FAULTS();
  namespace files = kelvanor::platform::files;
  TempDir dir;
  const auto path = dir / "state.json";
  // The fault runs after the descriptor was checked while the file held 4 bytes, and rewrites it
  // to 9 bytes, one over the limit of 8. Returning 0 lets the read go ahead, so the read itself
  // must notice the growth.
  kelvanor::faults::set_fault(files::FaultPoint::BeforeRead, [&] {
    dir.write("state.json", "123456789");
    return 0;
  });
  dir.write("state.json", "1234");
  // Growth seen during the read has its own "too large" text, distinct from the refusal made when
  // the descriptor is checked.
  EXPECT_EQ(db::read_bounded_state_file(path, 8, "Test state").error(), "Test state is too large: " + path.string());
  // A non-zero return is taken as the read's errno. Here EIO (5) surfaces as "Cannot read" with
  // the system text and code.
  kelvanor::faults::set_fault(files::FaultPoint::BeforeRead, [] { return EIO; });
  dir.write("state.json", "1234");
  EXPECT_EQ(db::read_bounded_state_file(path, 8, "Test state").error(),
            "Cannot read " + path.string() + ": Input/output error (os error 5)");
  // Fault hooks are process-wide, so they are cleared here to keep them from reaching later tests.
  kelvanor::faults::clear_faults();
}

// ---- Rollout identity ----------------------------------------------------------------------

TEST(RolloutIdentity, CreatedOnceAsAVersion4Uuid) {
  TempDir dir;
  // "signatures" has no extension, so the identity file is created inside that directory.
  SignatureDatabase store(dir / "signatures");
  const auto first = store.rollout_identity();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const auto text = read_file(dir / "signatures" / "rollout-identity.json");
  // The file must be the compact JSON with exactly 32 hex digits, 16 bytes, in place of the empty
  // string, and no spaces anywhere.
  ASSERT_EQ(text.size(), std::string(R"({"schema_version":1,"identity_hex":""})").size() + 32) << text;
  // "identity_hex" is 12 characters and the following `":"` adds 3, so offset 15 lands on the
  // first hex digit.
  const std::string hex = text.substr(text.find("identity_hex") + 15, 32);
  // Digit 12 is the high nibble of byte 6, which a version 4 UUID sets to 4.
  EXPECT_EQ(hex[12], '4');
  // Digit 16 is the high nibble of byte 8, whose variant bits 10xx allow only 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);
  EXPECT_EQ(kelvanor::common::digest::hex_encode(*first), hex);

  EXPECT_EQ(store.rollout_identity().value(), *first);
  // A second call on the same store and a fresh store both read back the first value, so the
  // identity is created once and reused afterwards.
  EXPECT_EQ(SignatureDatabase(dir / "signatures").rollout_identity().value(), *first);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "signatures"), fs::directory_iterator()), 1);
}

TEST(RolloutIdentity, InvalidFilesAreReportedAndLeftAlone) {
  const std::string valid = R"({"schema_version":1,"identity_hex":"0123456789abcdef0123456789abcdef"})";
  // These cases show the rules. Exactly 32 lowercase digits and schema 1 are required, or the
  // result is "Unsupported". Unknown fields and empty text fail to parse. More than 1024 bytes
  // gets the bounded-file refusal.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"schema_version":1,"identity_hex":"0123456789ABCDEF0123456789abcdef"})", "Unsupported rollout identity in "},
      {R"({"schema_version":1,"identity_hex":"0123456789abcdef0123456789abcde"})", "Unsupported rollout identity in "},
      {R"({"schema_version":1,"identity_hex":"0123456789abcdef0123456789abcdef0"})", "Unsupported rollout identity in "},
      {R"({"schema_version":2,"identity_hex":"0123456789abcdef0123456789abcdef"})", "Unsupported rollout identity in "},
      {R"({"schema_version":1,"identity_hex":"0123456789abcdef0123456789abcdef","x":1})", "Cannot parse "},
      {"", "Cannot parse "},
      {valid + std::string(1024 - valid.size() + 1, ' '), "Rollout identity is not a bounded regular file: "},
  };
  for (const auto& [content, prefix] : cases) {
    SCOPED_TRACE(content);
    TempDir dir;
    const auto path = dir.write("rollout-identity.json", content);
    const auto identity = SignatureDatabase(dir.path()).rollout_identity();
    ASSERT_FALSE(identity.has_value());
    EXPECT_EQ(identity.error().kind(), KelvanorError::Kind::Config);
    // `rfind` at position 0 checks only that the message begins with the prefix and path, so any
    // detail after them is free.
    EXPECT_EQ(identity.error().message().rfind(prefix + path.string(), 0), 0u) << identity.error().message();
    // Refused files are never rewritten, so an unreadable identity is never silently replaced by a
    // new one.
    EXPECT_EQ(read_file(path), content);
  }
  TempDir padded;
  padded.write("rollout-identity.json", valid + std::string(1024 - valid.size(), ' '));
  // Trailing whitespace is legal JSON, so the valid text padded to exactly 1024 bytes passes. One
  // more byte hits the refusal in the last case above.
  EXPECT_TRUE(SignatureDatabase(padded.path()).rollout_identity().has_value());  // exactly 1024 bytes

  TempDir linked;
  const auto target = linked.write("real.json", valid);
  // The link's target is valid, but the link itself is refused.
  fs::create_symlink(target, linked / "rollout-identity.json");
  EXPECT_EQ(error_message(SignatureDatabase(linked.path()).rollout_identity()),
            "Rollout identity is not a bounded regular file: " + (linked / "rollout-identity.json").string());
}

TEST(RolloutIdentity, RacingCreatorsAgree) {
  // Each round uses a fresh directory, so both stores start with no identity file, and ten rounds
  // give the race several chances to interleave.
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    // Separate stores stand for separate processes: they share no lock.
    SignatureDatabase a(dir.path()), b(dir.path());
    // The results start as errors, so a thread that never assigned its result would fail the check
    // below.
    kelvanor::Result<SignatureDatabase::RolloutIdentity> ra = KelvanorError::Config(""), rb = ra;
    std::thread ta([&] { ra = a.rollout_identity(); });
    std::thread tb([&] { rb = b.rollout_identity(); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra.has_value() && rb.has_value());
    // Two stores created at once must end with the same identity, so a creator that loses the race
    // has to return the winner's value.
    EXPECT_EQ(*ra, *rb);
  }
}

// ---- Rollout telemetry ---------------------------------------------------------------------

constexpr uint64_t kT = 1'700'000'100;

TEST(RolloutTelemetryState, FirstOutcomes) {
  TempDir dir;
  SignatureDatabase store(dir.path());
  // With no file, the summary is {0, 0} and no file is created.
  EXPECT_EQ(store.rollout_telemetry_summary().value(), (SignatureDatabase::RolloutTelemetrySummary{0, 0}));
  // A success with no attempt counted before it would make successes exceed attempts, so it is
  // refused and, as checked next, nothing is written.
  EXPECT_EQ(error_message(store.record_rollout_observation("r", 1, RolloutOutcome::ActivationSuccess, clock_at_unix(kT))),
            "Rollout telemetry counters are inconsistent or exceed bounds");
  EXPECT_FALSE(fs::exists(dir / "rollout-telemetry.json"));

  // Windows are 900 seconds long and aligned to multiples of 900. kT is 1,888,889 × 900, so kT+23
  // falls into the window that starts at kT, 1700000100.
  ASSERT_TRUE(store.record_rollout_observation("r", 1, RolloutOutcome::EligibleAttempt, clock_at_unix(kT + 23)));
  EXPECT_EQ(read_file(dir / "rollout-telemetry.json"),
            R"({"schema_version":1,"aggregates":[{"format_version":1,"role":"rollout_aggregate","rollout_id":"r",)"
            R"("targets_version":1,"windows":[{"start_unix_seconds":1700000100,"eligible_attempts":1,)"
            R"("activation_successes":0,"activation_failures":0}]}]})");
  // kT+60 lies in the same window, so the success is added to window 0 instead of opening a new
  // window.
  ASSERT_TRUE(store.record_rollout_observation("r", 1, RolloutOutcome::ActivationSuccess, clock_at_unix(kT + 60)));
  EXPECT_EQ(store.rollout_telemetry_aggregates().value()[0].windows[0].activation_successes, 1u);
  // `SystemTime{0}` is zero ticks since 1601, before 1970, so no window start can be computed.
  EXPECT_EQ(error_message(store.record_rollout_observation("r", 1, RolloutOutcome::EligibleAttempt,
                                                           kelvanor::common::clock::fixed_clock(SystemTime{0}))),
            "System clock predates Unix epoch");
}

TEST(RolloutTelemetryState, ReleasesAreSortedAndANinthEvictsTheStalest) {
  TempDir dir;
  SignatureDatabase store(dir.path());
  const auto attempt = [&](const std::string& id, uint64_t version, uint64_t at) {
    ASSERT_TRUE(store.record_rollout_observation(id, version, RolloutOutcome::EligibleAttempt, clock_at_unix(at)));
  };
  // Insertion order is scrambled on purpose. The file keeps releases sorted by rollout id and then
  // by targets version.
  attempt("b", 1, kT);
  attempt("a", 2, kT);
  attempt("a", 1, kT);
  attempt("a.b", 1, kT);
  const auto keys = [&] {
    std::vector<std::pair<std::string, uint64_t>> out;
    const auto aggregates = store.rollout_telemetry_aggregates().value();
    for (const auto& d : aggregates) out.emplace_back(d.rollout_id, d.targets_version);
    return out;
  };
  // "a" < "a.b" < "b" byte-wise, and ("a", 1) comes before ("a", 2).
  EXPECT_EQ(keys(), (std::vector<std::pair<std::string, uint64_t>>{{"a", 1}, {"a", 2}, {"a.b", 1}, {"b", 1}}));

  // Give every release a newer window except "a" 2, then add a ninth release.
  for (const auto& [id, version] : keys()) {
    // Every release except ("a", 2) gains a window at kT+3600, which leaves ("a", 2) with the
    // oldest newest window.
    if (id != "a" || version != 2) attempt(id, version, kT + 3600);
  }
  // r5 to r8 bring the count to 8, the most the file holds.
  for (int i = 5; i <= 8; ++i) attempt("r" + std::to_string(i), 1, kT + 7200);
  ASSERT_EQ(keys().size(), 8u);
  // A ninth release evicts the release whose newest window is oldest, here ("a", 2).
  attempt("z", 1, kT + 9000);
  const auto after = keys();
  EXPECT_EQ(after.size(), 8u);
  EXPECT_EQ(std::count(after.begin(), after.end(), std::pair<std::string, uint64_t>{"a", 2}), 0);
  // "z" sorts after every other id, so the new release is last.
  EXPECT_EQ(after.back(), (std::pair<std::string, uint64_t>{"z", 1}));
  // 8 is the release cap. 11 matches the kept windows: 2 each for a/1, a.b/1 and b/1, plus one
  // each for r5 to r8 and z. Each of those windows holds one attempt.
  EXPECT_EQ(store.rollout_telemetry_summary().value(), (SignatureDatabase::RolloutTelemetrySummary{8, 11}));
}

TEST(RolloutTelemetryState, BrokenFilesAreNeverRepaired) {
  // Records in object form; doc_b below writes its window as the array [start, attempts,
  // successes, failures].
  const std::string doc_a = R"({"format_version":1,"role":"rollout_aggregate","rollout_id":"a","targets_version":1,)"
                            R"("windows":[{"start_unix_seconds":900,"eligible_attempts":1,"activation_successes":0,)"
                            R"("activation_failures":0}]})";
  const std::string doc_b = R"({"format_version":1,"role":"rollout_aggregate","rollout_id":"b","targets_version":1,)"
                            R"("windows":[[900,1,0,0]]})";
  std::string nine;
  // Nine copies of the same release are refused for the count, not for duplicates, so the count of
  // at most 8 is checked before uniqueness and order.
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + doc_a;
  // The cases refuse releases out of order ("b" before "a", in the top-level array form), a
  // release repeated, more than 8 releases, schema 2, and a release with an empty window list.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1,[" + doc_b + "," + doc_a + "]]", "Rollout telemetry releases are not unique and sorted in "},
      {R"({"schema_version":1,"aggregates":[)" + doc_a + "," + doc_a + "]}",
       "Rollout telemetry releases are not unique and sorted in "},
      {R"({"schema_version":1,"aggregates":[)" + nine + "]}", "Unsupported rollout telemetry state in "},
      {R"({"schema_version":2,"aggregates":[]})", "Unsupported rollout telemetry state in "},
      {R"({"schema_version":1,"aggregates":[)" + doc_a.substr(0, doc_a.find("\"windows\"")) + R"("windows":[]}]})",
       "Unsupported rollout telemetry state in "},
  };
  for (const auto& [content, prefix] : cases) {
    SCOPED_TRACE(content);
    TempDir dir;
    const auto path = dir.write("rollout-telemetry.json", content);
    SignatureDatabase store(dir.path());
    // Writing, summarising and listing all validate the file first and report the same message.
    for (const auto& error : {error_message(store.record_rollout_observation("a", 1, RolloutOutcome::EligibleAttempt,
                                                                               clock_at_unix(kT))),
                              error_message(store.rollout_telemetry_summary()),
                              error_message(store.rollout_telemetry_aggregates())}) {
      EXPECT_EQ(error, prefix + path.string());
    }
    // A broken file stays byte-for-byte as written, even after a write was attempted.
    EXPECT_EQ(read_file(path), content);
  }
  // The array form of the records is read as well.
  TempDir arrays;
  arrays.write("rollout-telemetry.json", "[1,[" + doc_a + "," + doc_b + "]]");
  // Array form at the top level and within windows reads like object form: two releases with one
  // window and one attempt each give {2, 2}.
  EXPECT_EQ(SignatureDatabase(arrays.path()).rollout_telemetry_summary().value(),
            (SignatureDatabase::RolloutTelemetrySummary{2, 2}));
}

TEST(RolloutTelemetryState, ClearRemovesOnlyARegularFile) {
  TempDir dir;
  SignatureDatabase store(dir.path());
  // Returns whether a file was removed, so false with nothing there and true only once after a
  // write.
  EXPECT_EQ(store.clear_rollout_telemetry().value(), false);
  ASSERT_TRUE(store.record_rollout_observation("r", 1, RolloutOutcome::EligibleAttempt, clock_at_unix(kT)));
  EXPECT_EQ(store.clear_rollout_telemetry().value(), true);
  EXPECT_EQ(store.clear_rollout_telemetry().value(), false);

  fs::create_directory(dir / "rollout-telemetry.json");
  // A directory at the path is refused instead of removed, and left in place.
  EXPECT_EQ(error_message(store.clear_rollout_telemetry()),
            "Refusing to clear non-regular rollout telemetry state: " + (dir / "rollout-telemetry.json").string());
  EXPECT_TRUE(fs::is_directory(dir / "rollout-telemetry.json"));
}

TEST(RolloutTelemetryState, TheFileStaysWithinItsHardLimit) {
  // A release whose windows fill the file so that no further window fits in 256 KiB.
  const std::string head = R"({"schema_version":1,"aggregates":[{"format_version":1,"role":"rollout_aggregate",)"
                           R"("rollout_id":"r","targets_version":1,"windows":[)";
  const std::string tail = "]}]}";
  // The doubled braces are `fmt`'s escape for literal braces in the JSON.
  const auto window = [](uint64_t start) {
    return fmt::format(R"({{"start_unix_seconds":{},"eligible_attempts":1,"activation_successes":0,)"
                       R"("activation_failures":0}})",
                       start);
  };
  std::string windows;
  uint64_t last = kT;
  // Windows are added while one more window, plus one byte for its comma, still keeps the file
  // within 262,144 bytes. The loop ends with `last` as the newest window start, and a window at
  // last+900 can no longer fit.
  while (head.size() + windows.size() + 1 + window(last + 900).size() + tail.size() <= 262'144) {
    if (!windows.empty()) windows += ",";
    last += 900;
    windows += window(last);
  }
  TempDir dir;
  const auto path = dir.write("rollout-telemetry.json", head + windows + tail);
  SignatureDatabase store(dir.path());

  // A new window at last+900 would push the file past its limit, so the write is refused before
  // the file is touched.
  EXPECT_EQ(error_message(store.record_rollout_observation("r", 1, RolloutOutcome::EligibleAttempt, clock_at_unix(last + 900))),
            "Rollout telemetry state exceeds its hard size limit");
  EXPECT_TRUE(read_file(path) == head + windows + tail);  // unchanged
  // Counting into a window that exists still fits.
  EXPECT_TRUE(store.record_rollout_observation("r", 1, RolloutOutcome::EligibleAttempt, clock_at_unix(last)));
  EXPECT_LE(fs::file_size(path), 262'144u);
}

}  // namespace
