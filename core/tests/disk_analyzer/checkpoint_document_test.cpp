// The checkpoint document: its seal over the canonical stream, its file form, the seven
// validation checks in their order, and reading through the bounded input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "common/digest.hpp"
#include "common/json_input.hpp"
#include "common/json_writer.hpp"
#include "disk_analyzer/checkpoint_fixtures.hpp"
#include "disk_analyzer/checkpoint_json.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = kelvanor::common::json;
namespace files = kelvanor::platform::files;
using namespace kelvanor::disk_analyzer::checkpoint;
using kelvanor::KelvanorError;
using kelvanor::testing::read_file;
using kelvanor::testing::TempDir;
using kelvanor::testing::disk::sample_checkpoint;
using kelvanor::testing::disk::sample_inventory;
using kelvanor::testing::disk::write_document;
using Phase = CheckpointPhase;

constexpr std::string_view kSealFailed = "Configuration error: disk analysis checkpoint integrity check failed";

// Recomputes the seal after a test has edited the document, so that validation treats the edit as
// intended rather than as a broken seal. It dereferences the result, so the edited document must
// still be sealable, which means all of its text must be valid UTF-8.
void reseal(AnalysisCheckpoint& d) { d.integrity_sha256 = *calculate_integrity(d); }

// Turns the validation result into one string: empty when the document passes, otherwise the
// error's display text. Tests can then compare it against "" or show it as the failure message.
std::string validation_error(const AnalysisCheckpoint& d) {
  auto valid = validate_document(d);
  return valid ? std::string() : valid.error().display();
}

// The seal recomputed from a file's text alone: its members in the document's order, an
// absent payload as null, the seal left out, written by the generic tree writer.
std::string seal_of_file_text(const std::string& text) {
  // The insertion-ordered tree keeps the members in the order the file wrote them, and copying
  // them into the rebuilt stream keeps that order.
  const auto file = nlohmann::ordered_json::parse(text);
  nlohmann::ordered_json stream = nlohmann::ordered_json::object();
  // The seal is the member the file writes last, and the loop stops one short of the end to leave
  // it out. Every earlier field name is copied over in field_names order, whatever order the file
  // text used.
  const auto& keys = json::field_names<AnalysisCheckpoint>();
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    const std::string key(keys[i]);
    // A payload the file leaves out becomes an explicit null, because the canonical stream always
    // lists inventory and final_report.
    stream[key] = file.contains(key) ? file[key] : nlohmann::ordered_json();
  }
  // The stream is written by the generic JSON writer and then hashed. If this equals the stored
  // seal, the seal is plain compact JSON of those members.
  return kelvanor::common::digest::sha256_hex(json::dump(stream));
}

TEST(CheckpointSeal, IsTheDigestOfTheCanonicalStream) {
  AnalysisCheckpoint d;
  d.checkpoint_id = "9b2e6f0a-1c3d-4e5f-8a7b-6c5d4e3f2a1b";
  d.session_id = "3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  d.created_at = d.updated_at = d.started_at = "2026-08-01T10:15:30.250+00:00";
  d.config.paths = {"C:\\Users\\Анна\t\"x\"/\x1f"};
  // The seal member is left out of what it covers, so this text has no effect; the expected stream
  // has no integrity_sha256 member.
  d.integrity_sha256 = "ignored by the seal";
  // Every payload key present as null, nothing after the closing brace, escapes only where
  // JSON needs them.
  const std::string stream =
      R"({"schema_version":"1.0","document_type":"kelvanor.disk-analysis.checkpoint",)"
      R"("checkpoint_id":"9b2e6f0a-1c3d-4e5f-8a7b-6c5d4e3f2a1b","phase":"prepared",)"
      R"("session_id":"3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f","created_at":"2026-08-01T10:15:30.250+00:00",)"
      R"("updated_at":"2026-08-01T10:15:30.250+00:00","started_at":"2026-08-01T10:15:30.250+00:00",)"
      R"("active_elapsed_ms":0,"engine_version":"0.1.0",)"
      R"("rule_set":{"id":"kelvanor.disk-analysis","version":"2026.08.1","platform":"windows"},"platform":"windows",)"
      R"("config":{"schema_version":"1.5","depth":"standard","goal":"balanced",)"
      R"("paths":["C:\\Users\\Анна\t\"x\"/\u001f"],"excluded_paths":[],"stay_on_filesystem":true,)"
      R"("include_hidden":true,"min_temp_age_days":2,"min_log_age_days":14,"old_file_age_days":365,)"
      R"("large_file_bytes":1073741824,"duplicate_min_bytes":1048576,"progress_interval_entries":250,)"
      R"("top_directories_limit":20,"targeted_categories":[],)"
      R"("resource_budget":{"max_files":null,"max_duration_seconds":null,"max_duplicate_hash_bytes":null}},)"
      R"("last_progress":null,"inventory":null,"final_report":null})";
  // Only the identifiers, times and one path are set. The schema, engine, rule set and config
  // values in the expected stream all come from the document's defaults, so this also pins those
  // defaults into the seal.
  const auto seal = calculate_integrity(d);
  ASSERT_TRUE(seal) << seal.error().display();
  EXPECT_EQ(*seal, kelvanor::common::digest::sha256_hex(stream));
}

// For each phase the fixture seals and writes a document, and the seal is then rebuilt from the
// file's text alone. This shows the file carries exactly what the seal covers, including the
// payloads that the file omits.
TEST(CheckpointSeal, AgreesWithTheFileInEveryPhase) {
  TempDir dir;
  for (const Phase phase : {Phase::Prepared, Phase::InventoryComplete, Phase::Complete}) {
    // Labels any failure with the phase it happened in.
    SCOPED_TRACE(json_name(phase));
    const AnalysisCheckpoint d = sample_checkpoint(phase);
    // Each phase gets its own file name, since write_document creates a new file each time.
    const fs::path file = dir / std::string(json_name(phase));
    write_document(file, d);
    EXPECT_EQ(seal_of_file_text(read_file(file)), d.integrity_sha256);
  }
}

// calculate_integrity checks the text before it hashes. A path that is not valid UTF-8 yields a
// Parse error, so no seal exists and the store has nothing to write.
TEST(CheckpointSeal, RefusesTextThatIsNotUtf8BeforeAnyFileIsTouched) {
  AnalysisCheckpoint d = sample_checkpoint(Phase::InventoryComplete);
  // The bytes 0xff and 0xfe can never appear in UTF-8, so this path is invalid wherever these
  // bytes stand.
  d.inventory->file_records[0].path = "/data/\xff\xfe.bin";
  const auto seal = calculate_integrity(d);
  ASSERT_FALSE(seal);
  EXPECT_EQ(seal.error().kind(), KelvanorError::Kind::Parse);
  EXPECT_EQ(seal.error().display(), "Parse error: path contains invalid UTF-8 characters");

  // Any other text is refused as well rather than stored with replaced bytes.
  d = sample_checkpoint();
  // A lone UTF-8 lead byte with no continuation byte is also refused. The check covers config
  // paths as well as inventory records.
  d.config.paths = {"/data/\xc3"};
  ASSERT_FALSE(calculate_integrity(d));
}

// The prepared fixture carries progress but no payload. So the file holds last_progress as an
// object and leaves inventory and final_report out entirely, whereas the sealed stream lists them
// as null.
TEST(CheckpointFile, WritesTheCompactFormWithPayloadsOnlyWhenPresent) {
  TempDir dir;
  const AnalysisCheckpoint prepared = sample_checkpoint(Phase::Prepared);
  write_document(dir / "prepared.json", prepared);
  const std::string text = read_file(dir / "prepared.json");
  // The seal is the last member, and the line ends with exactly one newline. The newline count of
  // one shows that the compact form has no line breaks inside it.
  EXPECT_TRUE(text.ends_with(R"(,"integrity_sha256":")" + prepared.integrity_sha256 + "\"}\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find(R"("last_progress":{)"), std::string::npos);
  EXPECT_EQ(text.find(R"("inventory":)"), std::string::npos);
  EXPECT_EQ(text.find(R"("final_report":)"), std::string::npos);

  // Without progress, last_progress is still written, as null, just before the seal, rather than
  // being left out like the empty payloads.
  AnalysisCheckpoint bare = prepared;
  bare.last_progress.reset();
  reseal(bare);
  write_document(dir / "bare.json", bare);
  EXPECT_NE(read_file(dir / "bare.json").find(R"("last_progress":null,"integrity_sha256")"), std::string::npos);

  // A round trip for all four shapes: each document reads back equal to what was written and then
  // passes validation.
  for (const auto& d : {prepared, bare, sample_checkpoint(Phase::InventoryComplete), sample_checkpoint(Phase::Complete)}) {
    // Naming each file by its seal gives every document its own new file.
    const fs::path file = dir / ("round-" + d.integrity_sha256);
    write_document(file, d);
    const auto read = read_checkpoint_file(file);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, d);
    EXPECT_TRUE(validate_document(*read)) << validation_error(*read);
  }
}

// write_checkpoint_file takes a byte limit. A file of exactly that size is accepted, and the same
// document under a limit one byte smaller is refused.
TEST(CheckpointFile, SizeLimitHoldsAtTheByteAndClosesTheFile) {
  // The writer's limit must equal the limit the bounded reader uses for this document kind, so
  // that anything written can also be read back.
  EXPECT_EQ(kCheckpointMaxBytes, kelvanor::common::json_input::kDiskAnalysisCheckpoint.max_bytes);
  TempDir dir;
  const AnalysisCheckpoint d = sample_checkpoint(Phase::InventoryComplete);
  write_document(dir / "size.json", d);
  // Writing the document once with the default limit gives its exact byte count, which the two
  // writes below use as their limit.
  const uint64_t size = fs::file_size(dir / "size.json");

  auto exact = files::create_new(dir / "exact.json");
  ASSERT_TRUE(exact);
  // With the limit equal to the size, the write passes: the check refuses only a size greater than
  // the limit.
  EXPECT_TRUE(write_checkpoint_file(std::move(*exact), d, size));

  auto over = files::create_new(dir / "over.json");
  ASSERT_TRUE(over);
  // The descriptor number is saved before the owning handle is moved into the call, so the test
  // can later check that it was closed.
  const int fd = over->get();
  const auto refused = write_checkpoint_file(std::move(*over), d, size - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KelvanorError::Kind::Config);
  EXPECT_EQ(refused.error().display(),
            fmt::format("Configuration error: disk analysis checkpoint exceeds the {} byte limit", size - 1));
  // F_GETFD returns -1 on a descriptor that is not open, which shows that the refusal still closed
  // the file.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the file must be closed";
  // The whole file was written before the check; what becomes of it is the caller's choice.
  EXPECT_EQ(fs::file_size(dir / "over.json"), size);
}

TEST(CheckpointFile, WriteFailuresNameTheirCause) {
  TempDir dir;
  const AnalysisCheckpoint d = sample_checkpoint();
  // A descriptor that cannot be written fails while the JSON text goes out: Parse.
  const int fd = ::open((dir / "read-only.json").c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The read-only descriptor makes the very first write fail, so the error comes straight from the
  // serializing step.
  const auto failed = write_checkpoint_file(files::UniqueFd(fd), d);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), KelvanorError::Kind::Parse);
  // The display text carries the system message and errno 9.
  EXPECT_EQ(failed.error().display(), "Parse error: Bad file descriptor (os error 9)");
}

// ---- Validation ------------------------------------------------------------------------------

struct ValidationCase {
  std::string name;
  Phase phase;
  // Applied to a freshly sealed fixture of the case's phase before validation runs.
  std::function<void(AnalysisCheckpoint&)> change;
  std::optional<std::string> error;  // the display text, or none when the document passes
  // A case with reseal false keeps the fixture's original seal. Its edit is then caught either by
  // the seal check or by a check that runs earlier.
  bool reseal = true;                // so that only the changed check can fail
};

// gtest prints a case through this, so a failing case is shown by its name rather than by the raw
// bytes of a struct that holds a std::function.
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

// Each instance runs one ValidationCase from the list below.
class CheckpointValidation : public ::testing::TestWithParam<ValidationCase> {};

// Builds the fixture, applies the change, reseals if the case asks, and validates. A passing case
// must return success; any other case must fail with "Configuration error: " followed by its text.
TEST_P(CheckpointValidation, ChecksInOrder) {
  const ValidationCase& c = GetParam();
  AnalysisCheckpoint d = sample_checkpoint(c.phase);
  c.change(d);
  if (c.reseal) reseal(d);
  // This copy is taken after resealing, so the comparison below can show that validate_document
  // leaves the document as it was.
  const AnalysisCheckpoint before = d;
  const auto valid = validate_document(d);
  // The compare runs before the pass or fail branch, so every case checks that the document is
  // unchanged.
  EXPECT_EQ(d, before) << "validation changes nothing";
  if (!c.error) {
    EXPECT_TRUE(valid) << valid.error().display();
    return;
  }
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().display(), "Configuration error: " + *c.error);
}

// These are the ends of the error texts, without the "Configuration error: " prefix that the test
// adds. kPrepared, kInventory and kCompleted are the three texts of one payload check, chosen by
// phase. With them counted as one check, the seven checks go from schema to seal.
const std::string kSchema = "unsupported disk analysis checkpoint schema or document type";
const std::string kBuild = "checkpoint engine, rule-set, or platform is incompatible with this build";
const std::string kIds = "checkpoint identifiers or timestamps are invalid";
const std::string kPrepared = "prepared checkpoint contains an invalid phase payload";
const std::string kInventory = "inventory checkpoint payload is missing or inconsistent";
const std::string kCompleted = "completed checkpoint payload is missing or inconsistent";
const std::string kProgress = "checkpoint progress metadata is inconsistent";
const std::string kEnvelope = "completed checkpoint report is inconsistent with its envelope";
const std::string kSeal = "disk analysis checkpoint integrity check failed";

using C = AnalysisCheckpoint;
// clang-format off
INSTANTIATE_TEST_SUITE_P(Checks, CheckpointValidation, ::testing::Values(
    ValidationCase{"SchemaVersion", Phase::Prepared, [](C& d) { d.schema_version = "1.1"; }, kSchema},
    ValidationCase{"DocumentType", Phase::Prepared, [](C& d) { d.document_type = "kelvanor.disk-analysis.Checkpoint"; }, kSchema},
    // The first check wins over every later one.
    ValidationCase{"SchemaBeforeBuild", Phase::Prepared, [](C& d) { d.schema_version = "1.1"; d.platform = "linux"; }, kSchema},
    ValidationCase{"EngineVersion", Phase::Prepared, [](C& d) { d.engine_version = "0.1.1"; }, kBuild},
    ValidationCase{"RuleSetVersion", Phase::Complete, [](C& d) { d.rule_set.version = "2026.07.1"; d.final_report->rule_set = d.rule_set; }, kBuild},
    ValidationCase{"Platform", Phase::Prepared, [](C& d) { d.platform = "Windows"; }, kBuild},
    // Another build's rule set is refused before its seal is looked at.
    ValidationCase{"BuildBeforeSeal", Phase::Prepared, [](C& d) { d.rule_set.id = "other"; }, kBuild, false},
    ValidationCase{"CheckpointId", Phase::Prepared, [](C& d) { d.checkpoint_id = "9b2e6f0a-1c3d-4e5f-8a7b"; }, kIds},
    ValidationCase{"SessionId", Phase::InventoryComplete, [](C& d) { d.session_id = ""; }, kIds},
    ValidationCase{"CreatedAt", Phase::Prepared, [](C& d) { d.created_at = "2026-08-01 10:15"; }, kIds},
    ValidationCase{"UpdatedAt", Phase::Prepared, [](C& d) { d.updated_at = "2026-02-30T10:15:30Z"; }, kIds},
    ValidationCase{"StartedAt", Phase::Prepared, [](C& d) { d.started_at = "yesterday"; }, kIds},
    ValidationCase{"OtherUuidFormsAndOffsets", Phase::Prepared, [](C& d) {
      // A braced, upper-case UUID whose version digit is 1 passes. The identifier check takes
      // other UUID spellings too, not only the lowercase version-4 form that create writes.
      d.checkpoint_id = "{9B2E6F0A-1C3D-1E5F-8A7B-6C5D4E3F2A1B}";
      // A one-digit fraction of a second and a +02:00 offset are both accepted. The timestamp must
      // be a real date-time, but neither UTC nor a fixed precision is required.
      d.updated_at = "2026-08-01T12:16:01.5+02:00";
    }, std::nullopt},
    ValidationCase{"UrnSession", Phase::Prepared, [](C& d) {
      // The urn:uuid: prefix with 32 hex digits and no hyphens is one more accepted spelling.
      d.session_id = "urn:uuid:3f0c1d2e4b5a4c6d8e7f9a0b1c2d3e4f";
      // The progress event has to repeat the envelope's session text exactly, so it changes
      // together with it. Otherwise the progress check would fail instead of the case passing.
      d.last_progress->session_id = d.session_id;
    }, std::nullopt},
    ValidationCase{"PreparedWithInventory", Phase::Prepared, [](C& d) { d.inventory = sample_inventory(); }, kPrepared},
    ValidationCase{"PreparedWithReport", Phase::Prepared, [](C& d) { d.final_report = kelvanor::testing::disk::sample_report(); }, kPrepared},
    ValidationCase{"InventoryMissing", Phase::InventoryComplete, [](C& d) { d.inventory.reset(); }, kInventory},
    ValidationCase{"InventoryWithReport", Phase::InventoryComplete, [](C& d) { d.final_report = kelvanor::testing::disk::sample_report(); }, kInventory},
    ValidationCase{"ReportMissing", Phase::Complete, [](C& d) { d.final_report.reset(); }, kCompleted},
    ValidationCase{"CompleteWithInventory", Phase::Complete, [](C& d) { d.inventory = sample_inventory(); }, kCompleted},
    ValidationCase{"ProgressAtTheActiveTime", Phase::Prepared, [](C& d) { d.last_progress->elapsed_ms = d.active_elapsed_ms; }, std::nullopt},
    ValidationCase{"ProgressAfterTheActiveTime", Phase::Prepared, [](C& d) { d.last_progress->elapsed_ms = d.active_elapsed_ms + 1; }, kProgress},
    ValidationCase{"ProgressOfAnotherSession", Phase::Prepared, [](C& d) { d.last_progress->session_id[0] = '4'; }, kProgress},
    ValidationCase{"ProgressSchema", Phase::Prepared, [](C& d) { d.last_progress->schema_version = "1.4"; }, kProgress},
    ValidationCase{"ProgressEventName", Phase::Prepared, [](C& d) { d.last_progress->event = "disk_analysis_Progress"; }, kProgress},
    // Validation allows progress in any phase; only the store keeps it to "prepared".
    ValidationCase{"ProgressBesideTheInventory", Phase::InventoryComplete, [](C& d) {
      // The inventory fixture has no progress, so a fresh event is added. Its session is matched
      // to the envelope so that only the phase is unusual.
      d.last_progress = kelvanor::testing::disk::sample_event();
      d.last_progress->session_id = d.session_id;
      // Zero is at or below any active time, so it meets the bound shown by
      // ProgressAtTheActiveTime and ProgressAfterTheActiveTime.
      d.last_progress->elapsed_ms = 0;
    }, std::nullopt},
    ValidationCase{"ReportDuration", Phase::Complete, [](C& d) { d.final_report->duration_ms += 1; }, kEnvelope},
    ValidationCase{"ReportSession", Phase::Complete, [](C& d) { d.final_report->session_id = "other"; }, kEnvelope},
    ValidationCase{"ReportSchema", Phase::Complete, [](C& d) { d.final_report->schema_version = "1.4"; }, kEnvelope},
    ValidationCase{"ReportEngine", Phase::Complete, [](C& d) { d.final_report->engine_version = "0.0.9"; }, kEnvelope},
    ValidationCase{"ReportRuleSet", Phase::Complete, [](C& d) { d.final_report->rule_set.platform = "linux"; }, kEnvelope},
    ValidationCase{"ReportPlatform", Phase::Complete, [](C& d) { d.final_report->platform = "linux"; }, kEnvelope},
    ValidationCase{"ReportConfig", Phase::Complete, [](C& d) { d.final_report->config.progress_interval_entries = 1; }, kEnvelope},
    ValidationCase{"OneByteCountOfTheInventory", Phase::InventoryComplete, [](C& d) { d.inventory->file_records[1].logical_bytes += 1; }, kSeal, false},
    ValidationCase{"OneCharacterOfAPath", Phase::InventoryComplete, [](C& d) { d.inventory->file_records[0].path = "/data/Анна/report \"final\".docX"; }, kSeal, false},
    ValidationCase{"UpperCaseSeal", Phase::Complete, [](C& d) {
      // The stored seal is compared as exact text. An upper-case spelling of the right digest is
      // therefore refused.
      kelvanor::common::ascii::upper_in_place(d.integrity_sha256);
    }, kSeal, false},
    ValidationCase{"EmptySeal", Phase::Prepared, [](C& d) { d.integrity_sha256.clear(); }, kSeal, false}),
    [](const ::testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });
// clang-format on

TEST(CheckpointSeal, AFailureToComputeItIsTheValidationError) {
  AnalysisCheckpoint d = sample_checkpoint(Phase::InventoryComplete);
  d.inventory->file_records[0].path = "/data/\xff";
  // The seal cannot be computed here. Validation returns that Parse error itself instead of a
  // Configuration error about a seal mismatch.
  const auto valid = validate_document(d);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().kind(), KelvanorError::Kind::Parse);
}

// ---- Reading ---------------------------------------------------------------------------------

std::string checkpoint_read_error(const fs::path& path) {
  // Reads and then validates, returning the first error text from either stage, or "" when the
  // file both reads and validates.
  auto read = read_checkpoint_file(path);
  if (read) return validation_error(*read);
  return read.error().display();
}

TEST(CheckpointReading, KeyOrderAndWhiteSpaceDoNotTakePartInTheSeal) {
  TempDir dir;
  for (const Phase phase : {Phase::Prepared, Phase::InventoryComplete, Phase::Complete}) {
    const AnalysisCheckpoint d = sample_checkpoint(phase);
    write_document(dir / "c.json", d);
    // Reversed member order at the top and pretty printed.
    const auto file = nlohmann::ordered_json::parse(read_file(dir / "c.json"));
    nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
    std::vector<std::string> keys;
    for (const auto& [key, value] : file.items()) keys.push_back(key);
    std::ranges::reverse(keys);
    for (const auto& key : keys) reversed[key] = file[key];
    // dump(3) indents by three spaces, and two newlines follow. The read still equals the original
    // and its seal still verifies, because the seal is taken over the canonical stream rebuilt
    // from the fields, not over the bytes of the file.
    const fs::path moved = dir.write(std::string("moved-") + std::string(json_name(phase)), reversed.dump(3) + "\n\n");
    const auto read = read_checkpoint_file(moved);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, d);
    EXPECT_EQ(validation_error(*read), "");
    // Removed so that the next phase can create c.json again.
    fs::remove(dir / "c.json");
  }
}

TEST(CheckpointReading, PayloadKeysMayBeNullOrMissing) {
  TempDir dir;
  // A prepared document with "inventory": null reads it as absent and passes.
  AnalysisCheckpoint prepared = sample_checkpoint();
  write_document(dir / "p.json", prepared);
  std::string text = read_file(dir / "p.json");
  // Explicit null payload keys go just before the seal member. The stored seal still matches,
  // because the canonical stream lists these payloads as null anyway.
  text.insert(text.find(R"(,"integrity_sha256")"), R"(,"inventory":null,"final_report":null)");
  EXPECT_EQ(checkpoint_read_error(dir.write("null.json", text)), "");

  // Empty largest-folder rows and a count of 0 may be left out of the inventory.
  AnalysisCheckpoint inv = sample_checkpoint(Phase::InventoryComplete);
  // The rows are emptied and the document resealed first, so its seal matches an empty list and a
  // count of zero, which the reader falls back to once the keys are dropped.
  inv.inventory->top_directories.clear();
  inv.inventory->top_directories_total_count = 0;
  reseal(inv);
  write_document(dir / "i.json", inv);
  auto tree = nlohmann::ordered_json::parse(read_file(dir / "i.json"));
  // With both keys removed from the file, the document still reads and validates, so these fall
  // back to an empty list and zero.
  tree["inventory"].erase("top_directories");
  tree["inventory"].erase("top_directories_total_count");
  EXPECT_EQ(checkpoint_read_error(dir.write("rows.json", tree.dump())), "");
}

TEST(CheckpointReading, RefusesWhatIsNotACheckpointFile) {
  TempDir dir;
  const AnalysisCheckpoint d = sample_checkpoint(Phase::InventoryComplete);
  write_document(dir / "c.json", d);
  const auto tree = nlohmann::ordered_json::parse(read_file(dir / "c.json"));
  // Each case edits a copy of the same valid tree and writes it over case.json, so no case sees an
  // earlier case's edit.
  auto with = [&](const std::function<void(nlohmann::ordered_json&)>& change) {
    auto copy = tree;
    change(copy);
    return dir.write("case.json", copy.dump());
  };
  // The strict reader's messages share this prefix and end with a position, so the checks below
  // compare only how a message starts.
  const std::string invalid = "Parse error: invalid disk analysis checkpoint JSON: ";

  // Phase names are exact lowercase snake case, and the message lists the three accepted ones.
  EXPECT_TRUE(checkpoint_read_error(with([](auto& t) { t["phase"] = "inventory"; }))
                  .starts_with(invalid + "unknown variant `inventory`, expected one of `prepared`, "
                                         "`inventory_complete`, `complete` at line 1 column "));
  EXPECT_TRUE(checkpoint_read_error(with([](auto& t) { t["extra"] = 1; })).starts_with(invalid + "unknown field `extra`"));
  // Unknown fields are refused inside a payload too, not only at the top level.
  EXPECT_TRUE(checkpoint_read_error(with([](auto& t) { t["inventory"]["cursor"] = 1; })).starts_with(invalid + "unknown field `cursor`"));
  EXPECT_TRUE(checkpoint_read_error(with([](auto& t) { t.erase("integrity_sha256"); }))
                  .starts_with(invalid + "missing field `integrity_sha256`"));
  EXPECT_TRUE(checkpoint_read_error(with([](auto& t) { t["inventory"].erase("file_records"); }))
                  .starts_with(invalid + "missing field `file_records`"));
  // A negative value does not fit the unsigned millisecond count, so the reader refuses it.
  EXPECT_TRUE(checkpoint_read_error(with([](auto& t) { t["active_elapsed_ms"] = -1; })).starts_with(invalid + "invalid value"));
  {
    std::string text = tree.dump();
    // Inserting text right after the opening brace adds a second phase member, which no edit of a
    // tree can produce. Duplicates are refused rather than the last one winning.
    text.insert(1, R"("phase":"complete",)");
    EXPECT_TRUE(checkpoint_read_error(dir.write("twice.json", text)).starts_with(invalid + "duplicate field `phase`"));
  }
  // A second JSON value after the document is trailing text, even when only white space separates
  // the two.
  EXPECT_TRUE(checkpoint_read_error(dir.write("tail.json", tree.dump() + "\n{}")).starts_with(invalid + "trailing characters"));
  // Sixty-five nested arrays go one past the depth limit of 64, and the reader names the depth
  // limit rather than a field error.
  EXPECT_EQ(checkpoint_read_error(dir.write("deep.json", std::string(65, '[') + std::string(65, ']'))),
            "Parse error: disk analysis checkpoint JSON nesting exceeds the depth limit of 64");

  // Folders and links are refused by name; a missing file is the system's error.
  fs::create_directory(dir / "folder.json");
  // A folder is refused with its own path in the message, not with an error from trying to read
  // it.
  EXPECT_EQ(checkpoint_read_error(dir / "folder.json"),
            "Parse error: disk analysis checkpoint must be a regular non-symbolic-link file: " +
                (dir / "folder.json").string());
  // The link points at a valid checkpoint and is still refused: the reader does not follow links.
  fs::create_symlink(dir / "c.json", dir / "link.json");
  EXPECT_EQ(checkpoint_read_error(dir / "link.json"),
            "Parse error: disk analysis checkpoint must be a regular non-symbolic-link file: " +
                (dir / "link.json").string());
  // A missing file keeps the system's IO error, unlike the Parse errors above.
  EXPECT_EQ(checkpoint_read_error(dir / "missing.json"), "IO error: No such file or directory (os error 2)");

  // A file over the limit is refused before it is opened (a sparse file costs nothing).
  const fs::path huge = dir / "huge.json";
  dir.write("huge.json", "{");
  // truncate grows the one-byte file to one byte past the limit without writing any data. The
  // message gives the size it saw, so the file is refused before its content is read.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kCheckpointMaxBytes + 1)), 0);
  EXPECT_EQ(checkpoint_read_error(huge), "Parse error: disk analysis checkpoint exceeds the 536870912 byte limit (observed at "
                              "least 536870913 bytes)");
}

TEST(CheckpointControlJson, TravelsAsModeAndPath) {
  const CheckpointControl control{CheckpointMode::Resume, "/data/analysis.checkpoint.json"};
  // Members are written mode first, then path. On input the order of the keys does not matter.
  EXPECT_EQ(*json::to_compact(control), R"({"mode":"resume","path":"/data/analysis.checkpoint.json"})");
  EXPECT_EQ(*json::from_text<CheckpointControl>(R"({"path":"/x","mode":"create"})"),
            (CheckpointControl{CheckpointMode::Create, "/x"}));
  const auto unknown = json::from_text<CheckpointControl>(R"({"mode":"Resume","path":"/x"})");
  ASSERT_FALSE(unknown);
  // Mode names are lowercase only. Column 16 is the end of {"mode":"Resume", which is 16
  // characters long.
  EXPECT_EQ(unknown.error().to_string(), "unknown variant `Resume`, expected `create` or `resume` at line 1 column 16");
  // The path is required, so a control with only a mode fails to read.
  EXPECT_FALSE(json::from_text<CheckpointControl>(R"({"mode":"create"})"));
}

}  // namespace
