/*
 * Tests a behavioural ransomware detector through a Harness whose injected clock reads the
 * harness's own `now`, so each test moves time by hand between calls and every window edge can be
 * hit to the tick. Helpers make renames that keep or change an extension, and byte buffers of
 * known entropy. The tests pin the thresholds and windows for rename bursts, extension changes and
 * high-entropy writes, ransom-note names, the fields of a raised threat, trimming of the record
 * history by count and age, reset, and how process activity claims recorded events.
 */
#include "heuristics/ransomware.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using kelvanor::common::types::DetectionMethod;
using kelvanor::common::types::Severity;
using kelvanor::common::types::SystemTime;
using kelvanor::common::types::Threat;
using kelvanor::common::types::ThreatCategory;
using kelvanor::heuristics::ransomware::looks_like_ransom_note;
using kelvanor::heuristics::ransomware::RansomwareConfig;
using kelvanor::heuristics::ransomware::RansomwareDetector;

constexpr int64_t kSecond = SystemTime::kTicksPerSecond;

// A detector on a clock that the test moves by hand.
struct Harness {
  // A fixed start keeps threat ids and window arithmetic repeatable; tests that need an exact id
  // overwrite `now` themselves.
  SystemTime now = *SystemTime::from_unix(1'700'000'000, 0);
  RansomwareDetector detector;

  // The clock lambda captures `this`, so a change to `now` is seen by the detector on its next
  // call without telling it.
  explicit Harness(RansomwareConfig config = {})
      : detector(RansomwareDetector::with_config(config, [this] { return now; })) {}

  void advance_ticks(int64_t ticks) { now.ticks_since_1601 += ticks; }
  // Seconds are turned into ticks by truncation, so advance(2.5) moves exactly 2.5 * kSecond ticks
  // and four such steps make exactly 10 s.
  void advance(double seconds) { advance_ticks(static_cast<int64_t>(seconds * kSecond)); }

  // A rename that keeps the extension and names no note.
  std::optional<Threat> plain_rename(int n) {
    // Both names end in ".dat" and neither stem is a note keyword, so only the rename-burst rule
    // can fire.
    return detector.record_file_rename("/data/f" + std::to_string(n) + ".dat", "/data/g" + std::to_string(n) + ".dat");
  }
  std::optional<Threat> encrypting_rename(int n, std::string_view from = "docx") {
    const std::string base = "/data/file" + std::to_string(n) + ".";
    // Appending ".enc" changes the extension from `from` to "enc", which feeds both the burst and
    // the extension-change counts.
    return detector.record_file_rename(base + std::string(from), base + std::string(from) + ".enc");
  }
};

// Returning "(none)" instead of dereferencing lets EXPECT_EQ print a readable value when no threat
// was raised.
std::string name_of(const std::optional<Threat>& threat) { return threat ? threat->name : "(none)"; }
std::string evidence_of(const std::optional<Threat>& threat) { return threat ? threat->file_path : "(none)"; }

// Each byte keeps the low 8 bits of one 32-bit generator output; a fixed seed gives the same 4096
// near-uniform bytes on every run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Every one of the first `values` byte values equally often: entropy log2(values) / 8 exactly.
std::vector<uint8_t> uniform_bytes(size_t values) {
  std::vector<uint8_t> out;
  // Four rounds give four copies of each value: for 128 values that is 512 bytes, each value with
  // probability 1/128, so 7 bits per byte and 0.875 normalised.
  for (int round = 0; round < 4; ++round) {
    for (size_t v = 0; v < values; ++v) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

// Renames fall at 0, 1, 2, 3 and 4 s, all inside the default window; the count is not reset after
// raising, so the sixth reports 6 files.
TEST(RansomwareRenameBurst, FifthRenameInsideTheWindowRaisesAndEveryFurtherOneAgain) {
  Harness h;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(h.plain_rename(i)) << "rename " << i;
    h.advance(1);
  }
  auto fifth = h.plain_rename(5);
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->name, "Ransomware.MassEncryption");
  EXPECT_EQ(fifth->file_path, "mass_rename:5_files");
  h.advance(1);
  EXPECT_EQ(evidence_of(h.plain_rename(6)), "mass_rename:6_files");
}

TEST(RansomwareRenameBurst, WindowEdgeCountsTheRenameExactlyTenSecondsOld) {
  // Five renames whose first lies exactly 10 s (or 10 s and one tick) before the fifth.
  struct Case {
    int64_t extra_ticks;
    bool raises;
  };
  // The first rename is at 0 s and the fifth at 10 s; one extra tick makes the first 10 s and one
  // tick old, leaving four in the window, too few to raise.
  for (const Case c : {Case{0, true}, Case{1, false}}) {
    Harness h;
    for (int i = 1; i <= 4; ++i) {
      EXPECT_FALSE(h.plain_rename(i));
      h.advance(2.5);
    }
    h.advance_ticks(c.extra_ticks);
    EXPECT_EQ(h.plain_rename(5).has_value(), c.raises) << "extra ticks " << c.extra_ticks;
  }
}

// Ten renames 5 s apart span 45 s, inside one minute; the evidence names the pair with a U+2192
// arrow.
TEST(RansomwareExtensionChange, TenthChangingRenameFiveSecondsApartRaises) {
  Harness h;
  for (int i = 1; i <= 9; ++i) {
    EXPECT_FALSE(h.encrypting_rename(i)) << "rename " << i;
    h.advance(5);
  }
  auto tenth = h.encrypting_rename(10);
  ASSERT_TRUE(tenth);
  EXPECT_EQ(tenth->name, "Ransomware.MassEncryption");
  EXPECT_EQ(tenth->file_path, "ext_change:10_files[.docx\u2192.enc]");
}

// Ten renames 7 s apart span 63 s, so no minute ever holds ten; five span 28 s, so the 10 s burst
// rule never fires either.
TEST(RansomwareExtensionChange, SevenSecondsApartNeverBringsTenIntoOneMinute) {
  Harness h;
  for (int i = 1; i <= 40; ++i) {
    EXPECT_FALSE(h.encrypting_rename(i)) << "rename " << i;
    h.advance(7);
  }
}

TEST(RansomwareExtensionChange, PairsListedInOrderOfFirstAppearanceAndCountIsRenames) {
  // Raising the rename threshold leaves only the extension-change rule able to fire.
  RansomwareConfig config;
  config.extension_change_threshold = 4;
  config.rename_threshold = 100;
  Harness h(config);
  EXPECT_FALSE(h.encrypting_rename(1, "docx"));
  EXPECT_FALSE(h.encrypting_rename(2, "pdf"));
  EXPECT_FALSE(h.encrypting_rename(3, "docx"));
  // The count is four renames although "docx" appears twice; each pair is listed once, and
  // "Makefile" with no extension shows as ".".
  EXPECT_EQ(evidence_of(h.detector.record_file_rename("/data/Makefile", "/data/Makefile.enc")),
            "ext_change:4_files[.docx\u2192.enc,.pdf\u2192.enc,.\u2192.enc]");
}

TEST(RansomwareExtensionChange, WhatCountsAsAChange) {
  struct Case {
    const char* from;
    const char* to;
    bool counts;
  };
  const Case cases[] = {
      {"/d/a.docx", "/d/a.docx.enc", true},
      {"/d/README", "/d/README.locked", true},  // no extension before: a change
      {"/d/.profile", "/d/.profile.x", true},  // a leading dot is no extension
      {"/d/a.docx", "/d/a", false},            // the extension dropped
      {"/d/a.docx", "/d/b.docx", false},       // kept
      {"/d/a.DOCX", "/d/a.docx", false},       // kept, other case
      {"/d/a.ÄRGER", "/d/a.ärger", false},     // kept, other case beyond ASCII
      {"/d/a.docx", "/d/a.", true},            // an empty extension is present
  };
  RansomwareConfig config;
  // A threshold of 1 makes a single counting rename raise, so each case shows on its own whether
  // the rename counts.
  config.extension_change_threshold = 1;
  config.rename_threshold = 100;
  for (const auto& c : cases) {
    Harness h(config);
    const auto threat = h.detector.record_file_rename(c.from, c.to);
    EXPECT_EQ(name_of(threat) == "Ransomware.MassEncryption", c.counts) << c.from << " -> " << c.to;
  }
}

TEST(RansomwareNote, NamesThatCountAsNotes) {
  struct Case {
    const char* path;
    bool note;
  };
  const Case cases[] = {
      {"/docs/read_me.pdf", true},          // only letters and digits are compared
      {"/docs/READ-ME", true},              // capitals, no extension
      {"/docs/HOW_TO_DECRYPT.bin", true},
      {"/docs/Your-Files.jpg", true},       // stored with an underscore, compared without
      {"/Help/notes.txt", true},            // a folder keyword counts for a text file
      {"/Help/notes.HTA", true},
      {"/Help/notes.pdf", false},           // ... and for no other
      {"/docs/holiday.jpg", false},
      {"/docs/re.adme", false},             // the extension is not part of the stem
      {"/docs/\xffreadme.pdf", false},      // a name that is not text is no name
      {"/docs/ＲＥＡＤＭＥ.pdf", false},     // full-width letters stay other letters
      {"/docs/РАНСОМ.txt", false},
      {"/docs/ReadMe\xcc\x81.doc", true},   // a combining mark is dropped like punctuation
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_ransom_note(c.path), c.note) << c.path;
}

// Records are the note write plus i renames: the note is among the ten newest for i up to 9, and
// the tenth rename makes it the eleventh.
TEST(RansomwareNote, RaisedForTheTenNewestRecordsOnly) {
  RansomwareConfig config;
  config.rename_threshold = 1000;
  config.extension_change_threshold = 1000;
  Harness h(config);
  // The note arrives by a write; the next rename finds it.
  EXPECT_FALSE(h.detector.record_file_write("/docs/DECRYPT_FILES.html", std::vector<uint8_t>{'h', 'i'}));
  for (int i = 1; i <= 9; ++i) {
    const auto threat = h.plain_rename(i);
    ASSERT_TRUE(threat) << "rename " << i;
    EXPECT_EQ(threat->name, "Ransomware.RansomNote");
    EXPECT_EQ(threat->file_path, "/docs/DECRYPT_FILES.html");
  }
  EXPECT_FALSE(h.plain_rename(10)) << "ten newer records push the note out";
}

TEST(RansomwareNote, MassEncryptionIsReportedFirst) {
  Harness h;
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(h.plain_rename(i));
  // This rename also goes to a note name, yet the mass-rename threat is the one returned.
  EXPECT_EQ(evidence_of(h.detector.record_file_rename("/d/x.dat", "/d/README.dat")), "mass_rename:5_files");
}

TEST(RansomwareThreat, FieldsOfARaisedThreat) {
  RansomwareConfig config;
  // A threshold of 1 makes the first rename raise, so every field of a threat can be checked.
  config.rename_threshold = 1;
  Harness h(config);
  h.now = *SystemTime::from_unix(1, 5'000);  // 1 s and 5 µs: 1000005 = 0xf4245
  const auto threat = h.plain_rename(1);
  ASSERT_TRUE(threat);
  EXPECT_EQ(threat->id, "KELV.RANSOM.f4245");
  EXPECT_EQ(threat->category, ThreatCategory::Ransomware);
  EXPECT_EQ(threat->severity, Severity::Critical);
  EXPECT_EQ(threat->detected_by, DetectionMethod::Behavioral);
  EXPECT_EQ(threat->detected_at, h.now);
  EXPECT_EQ(threat->hash, "");
  EXPECT_FALSE(threat->action_taken);
}

// The "x" text and the empty write stay below the entropy threshold; random writes at 0, 30 and 60
// s are three within a minute, so a minute-old write still counts.
TEST(RansomwareHighEntropy, ThirdRandomWriteWithinAMinuteRaises) {
  Harness h;
  EXPECT_FALSE(h.detector.record_file_write("/d/a", random_bytes(4096, 1)));
  const std::string text(4096, 'x');
  EXPECT_FALSE(h.detector.record_file_write("/d/t", std::vector<uint8_t>(text.begin(), text.end())));
  EXPECT_FALSE(h.detector.record_file_write("/d/e", {}));
  h.advance(30);
  EXPECT_FALSE(h.detector.record_file_write("/d/b", random_bytes(4096, 2)));
  h.advance(30);
  const auto third = h.detector.record_file_write("/d/c", random_bytes(4096, 3));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->name, "Ransomware.HighEntropyWrite");
  EXPECT_EQ(third->file_path, "high_entropy:3_writes");
  // Records keep their arrival order a, t, e, b, c, so index 2 is the empty write.
  ASSERT_TRUE(h.detector.changes()[2].entropy);
  EXPECT_EQ(*h.detector.changes()[2].entropy, 0.0) << "an empty write has entropy 0";
}

TEST(RansomwareHighEntropy, ThresholdIsStrict) {
  // 128 equally frequent byte values: exactly 7 bits per byte, 0.875 normalised.
  struct Case {
    double threshold;
    bool counts;
  };
  // An entropy of exactly 0.875 against a threshold of 0.875 does not count: the entropy must
  // exceed it.
  for (const Case c : {Case{0.875, false}, Case{0.874, true}}) {
    RansomwareConfig config;
    config.entropy_threshold = c.threshold;
    config.high_entropy_writes = 1;
    Harness h(config);
    EXPECT_EQ(h.detector.record_file_write("/d/x", uniform_bytes(128)).has_value(), c.counts) << c.threshold;
  }
}

TEST(RansomwareHistory, KeepsTheNewestThousandRecords) {
  RansomwareConfig config;
  config.rename_threshold = 100'000;
  config.extension_change_threshold = 100'000;
  Harness h(config);
  // 1001 renames one tick apart stay inside every time window, so only the 1000-record cap drops
  // anything: the oldest, g0.
  for (int i = 0; i <= 1000; ++i) {
    h.plain_rename(i);
    h.advance_ticks(1);
  }
  ASSERT_EQ(h.detector.changes().size(), 1000u);
  EXPECT_EQ(h.detector.changes().front().path, "/data/g1.dat");
  EXPECT_EQ(h.detector.changes().back().path, "/data/g1000.dat");
}

TEST(RansomwareHistory, RecordsOlderThanAMinuteGoAtTheNextEvent) {
  struct Case {
    int64_t extra_ticks;
    size_t kept;
  };
  // After exactly 60 s the first record is kept (2 records); after 60 s and one tick it goes when
  // the second rename arrives (1 record).
  for (const Case c : {Case{0, 2}, Case{1, 1}}) {
    Harness h;
    h.plain_rename(1);
    h.advance(60);
    h.advance_ticks(c.extra_ticks);
    ASSERT_EQ(h.detector.changes().size(), 1u) << "nothing is dropped between events";
    h.plain_rename(2);
    EXPECT_EQ(h.detector.changes().size(), c.kept) << "extra ticks " << c.extra_ticks;
  }
}

TEST(RansomwareHistory, ResetStartsCountingAfreshAndKeepsTheTunables) {
  RansomwareConfig config;
  config.rename_threshold = 3;
  Harness h(config);
  h.plain_rename(1);
  h.plain_rename(2);
  ASSERT_TRUE(h.detector.record_process_activity(7));
  // Reset clears both records and processes but keeps the config, so the next three renames start
  // a new count and the third reports 3 files.
  h.detector.reset();
  EXPECT_TRUE(h.detector.changes().empty());
  EXPECT_TRUE(h.detector.processes().empty());
  EXPECT_EQ(h.detector.config().rename_threshold, 3u);
  EXPECT_FALSE(h.plain_rename(3));
  EXPECT_FALSE(h.plain_rename(4));
  EXPECT_EQ(evidence_of(h.plain_rename(5)), "mass_rename:3_files");
}

// Each activity call claims the newest record that has no pid yet; a claimed rename adds no write
// to the process's files_written.
TEST(RansomwareProcesses, ActivityClaimsTheNewestUnattributedEvent) {
  Harness h;
  const std::vector<uint8_t> content{'a'};
  h.detector.record_file_write("/d/1", content);
  h.detector.record_file_write("/d/2", content);
  h.plain_rename(3);
  const SystemTime first = h.now;

  ASSERT_TRUE(h.detector.record_process_activity(42));  // takes the rename: no write counted
  h.advance(1);
  ASSERT_TRUE(h.detector.record_process_activity(42));  // takes "/d/2"
  ASSERT_TRUE(h.detector.record_process_activity(9));   // takes "/d/1"
  // With every record already claimed, the call still succeeds and changes no record.
  ASSERT_TRUE(h.detector.record_process_activity(9));   // nothing left to take

  const auto& changes = h.detector.changes();
  EXPECT_EQ(changes[0].pid, 9u);
  EXPECT_EQ(changes[1].pid, 42u);
  EXPECT_EQ(changes[2].pid, 42u);
  const auto& p42 = h.detector.processes().at(42);
  EXPECT_EQ(p42.files_written, 1u);
  // first_seen stays at the first activity time, while last_seen moves to the later calls.
  EXPECT_EQ(p42.first_seen, first);
  EXPECT_EQ(p42.last_seen, h.now);
  EXPECT_EQ(h.detector.processes().at(9).files_written, 1u);
}

// A default-built detector uses its own clock; one rename is recorded but is far below every
// threshold.
TEST(RansomwareDemonstration, SingleRenameOnAFreshDetectorRaisesNothing) {
  RansomwareDetector detector;
  EXPECT_FALSE(detector.record_file_rename("test_file.docx", "./test_file.docx.enc"));
  EXPECT_EQ(detector.changes().size(), 1u);
}

}  // namespace
