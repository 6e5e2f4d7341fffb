/*
 * Turns the words after "disk analyze" into DiskAnalyzeOptions in three stages.
 * parse_command_options first checks every word against kAnalyzeOptions, which supplies the value
 * validators, the refusal texts, the checkpoint choice and help. Each occurrence is then applied
 * in word order, so a later single-valued option replaces an earlier one and repeatable ones
 * accumulate. The result is refused when a resume checkpoint stands beside any scope or profile
 * word, when two reports share a comparable path, or when a report or marker lands on the
 * checkpoint or its ".previous" backup.
 */
#include "main/disk_options.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "main/disk_output.hpp"
#include "main/options.hpp"
#include "main/subcommands.hpp"
#include "base/utf8.hpp"

namespace kelvanor_core {

namespace {

namespace fs = std::filesystem;
namespace models = kelvanor::disk_analyzer::models;
namespace checkpoint = kelvanor::disk_analyzer::checkpoint;

// Multipliers for the "-mb" and "-gb" options: 2^20 and 2^30 bytes.
constexpr uint64_t kMebibyte = 1'048'576;
constexpr uint64_t kGibibyte = 1'073'741'824;
constexpr std::string_view kDefaultCheckpointName = "analysis.checkpoint.json";
// Both checkpoint specs carry this same text as their exclusive group, so they are treated as one
// choice.
constexpr std::string_view kCheckpointChoice = "choose exactly one of --checkpoint or --resume-checkpoint";

// These validators only decide whether a value is accepted. apply later dereferences the same
// parse results without checking, relying on these having accepted the value first.
bool is_number(std::string_view value) { return parse_decimal(value).has_value(); }
bool is_absolute(std::string_view value) { return fs::path(value).is_absolute(); }
bool is_depth(std::string_view value) { return models::parse_analysis_depth(value).has_value(); }
bool is_goal(std::string_view value) { return models::parse_analysis_goal(value).has_value(); }
bool is_category(std::string_view value) { return models::parse_disk_category(value).has_value(); }
// Exactly three values pass. apply treats every value except "human" as JSON, and only
// "redacted-json" as redacted.
bool is_format(std::string_view value) { return value == "human" || value == "json" || value == "redacted-json"; }
bool is_event_stream(std::string_view value) { return value == "ndjson" || value == "redacted-ndjson"; }

// A required value that passes only when parse_decimal reads it, refused with the given text,
// where "{}" takes the value.
constexpr OptionSpec number(std::string_view name, std::string_view refusal) {
  return {.name = name, .value = Value::Required, .accepts = is_number, .invalid_value = refusal};
}
// A required value with no validator. --path and --exclude-path pass Append so every occurrence is
// kept.
constexpr OptionSpec path(std::string_view name, Repeat repeat = Repeat::LastWins) {
  return {.name = name, .value = Value::Required, .repeat = repeat};
}

// The two entries with only a name are flags without a value, and the occurrence loop handles them
// itself, not apply.
constexpr OptionSpec kAnalyzeOptions[] = {
    {.name = "--depth", .value = Value::Required, .accepts = is_depth, .invalid_value = "invalid disk analysis depth: {}"},
    {.name = "--goal", .value = Value::Required, .accepts = is_goal, .invalid_value = "invalid disk analysis goal: {}"},
    path("--path", Repeat::Append),
    path("--exclude-path", Repeat::Append),
    {.name = "--category",
     .value = Value::Required,
     .repeat = Repeat::Append,
     .accepts = is_category,
     .invalid_value = "invalid disk category: {}"},
    {.name = "--cancel-file",
     .value = Value::Required,
     .accepts = is_absolute,
     .invalid_value = "--cancel-file must be an absolute path"},
    {.name = "--pause-file",
     .value = Value::Required,
     .accepts = is_absolute,
     .invalid_value = "--pause-file must be an absolute path"},
    {.name = "--checkpoint",
     .value = Value::Required,
     .accepts = is_absolute,
     .invalid_value = "--checkpoint must be an absolute path",
     .exclusive = kCheckpointChoice},
    {.name = "--resume-checkpoint",
     .value = Value::Required,
     .accepts = is_absolute,
     .invalid_value = "--resume-checkpoint must be an absolute path",
     .exclusive = kCheckpointChoice},
    {.name = "--format", .value = Value::Required, .accepts = is_format, .invalid_value = "invalid disk output format: {}"},
    {.name = "--events",
     .value = Value::Required,
     .accepts = is_event_stream,
     .invalid_value = "unsupported event stream format: {}"},
    path("--report"),
    path("--html-report"),
    path("--csv-report"),
    path("--redacted-report"),
    path("--redacted-html-report"),
    path("--redacted-csv-report"),
    number("--large-file-mb", "invalid --large-file-mb value: {}"),
    number("--duplicate-min-mb", "invalid --duplicate-min-mb value: {}"),
    number("--duplicate-min-bytes", "invalid --duplicate-min-bytes value: {}"),
    number("--old-days", "invalid --old-days value: {}"),
    number("--top-directories-limit", "invalid --top-directories-limit value: {}"),
    number("--max-files", "invalid --max-files value: {}"),
    number("--max-seconds", "invalid --max-seconds value: {}"),
    number("--max-hash-gb", "invalid --max-hash-gb value: {}"),
    number("--max-hash-bytes", "invalid --max-hash-bytes value: {}"),
    number("--progress-every", "invalid --progress-every value: {}"),
    {.name = "--exclude-hidden"},
    {.name = "--cross-filesystems"},
};

// Bare words come back as occurrences with an empty name, which apply adds to config.paths.
constexpr OptionRules kAnalyzeRules{
    .options = kAnalyzeOptions,
    .max_positionals = std::numeric_limits<size_t>::max(),  // bare words are scope paths
    .unknown_option = "unknown disk analysis option: {}",
    .help = true,
};

// The options that change what or how the analysis examines; a resumed checkpoint brings its
// own sealed configuration, so none of them may stand beside it. A bare word is a scope path.
constexpr std::string_view kOutputOnlyOptions[] = {
    "--cancel-file", "--pause-file", "--checkpoint", "--resume-checkpoint", "--format", "--events",
    "--report", "--html-report", "--csv-report", "--redacted-report", "--redacted-html-report",
    "--redacted-csv-report"};

// True for every name not in kOutputOnlyOptions, including a bare word's empty name, the two flags
// and --progress-every. For example, "--depth" gives true and "--report" gives false.
bool changes_scope_or_profile(std::string_view name) {
  return std::find(std::begin(kOutputOnlyOptions), std::end(kOutputOnlyOptions), name) == std::end(kOutputOnlyOptions);
}

constexpr std::string_view kUsage =
    "Usage: kelvanor-core disk analyze [options]\n"
    "  --depth quick|standard|full\n"
    "  --goal report|safe|balanced|maximum|targeted\n"
    "  --path PATH                 Repeatable; defaults to profile scope\n"
    "  --exclude-path PATH         Repeatable existing subtree inside scope\n"
    "  --cancel-file FILE          Cooperative cancellation marker for desktop clients\n"
    "  --pause-file FILE           Pause while the marker exists; remove it to resume\n"
    "  --checkpoint FILE           Create an integrity-sealed durable checkpoint\n"
    "  --resume-checkpoint FILE    Resume its safe phase boundary and stored config\n"
    "  --category CATEGORY        Repeatable for targeted goal\n"
    "  --format human|json|redacted-json\n"
    "  --events ndjson|redacted-ndjson  Stream progress to stdout\n"
    "  --report FILE               Save the full JSON report\n"
    "  --html-report FILE          Save a self-contained HTML report\n"
    "  --csv-report FILE           Save the full local candidate table for spreadsheets\n"
    "  --redacted-report FILE      Save a shareable, non-actionable JSON export\n"
    "  --redacted-html-report FILE Save a shareable, non-actionable HTML export\n"
    "  --redacted-csv-report FILE  Save a shareable, non-actionable CSV table\n"
    "  --large-file-mb N\n"
    "  --duplicate-min-mb N\n"
    "  --duplicate-min-bytes N      Advanced/testing override\n"
    "  --old-days N\n"
    "  --top-directories-limit N  1..1000; default 20\n"
    "  --max-files N               0 disables the file limit\n"
    "  --max-seconds N             0 disables the time limit\n"
    "  --max-hash-gb N             Duplicate hashing read budget; 0 = unlimited\n"
    "  --max-hash-bytes N          Advanced/testing override\n"
    "  --exclude-hidden\n"
    "  --cross-filesystems\n";

// Clamps to the largest uint64_t instead of wrapping. For factor 2^20, the largest unclamped value
// is 2^44 - 1, so --large-file-mb 17592186044416 (2^44) yields the maximum rather than 0.
uint64_t saturating_multiply(uint64_t value, uint64_t factor) {
  return value > std::numeric_limits<uint64_t>::max() / factor ? std::numeric_limits<uint64_t>::max()
                                                                : value * factor;
}

// Applies one accepted option, in the order the words came.
void apply(DiskAnalyzeOptions& options, std::string_view name, const std::string& value) {
  // Writes go into options.config for analysis settings and into options itself for outputs and
  // markers.
  models::AnalysisConfig& config = options.config;
  // Dereferences without a check; numeric options reach here only after is_number accepted their
  // value.
  auto count = [&] { return *parse_decimal(value); };
  // An empty name is a bare word, which is handled the same as --path.
  if (name.empty() || name == "--path") {
    config.paths.push_back(value);
  } else if (name == "--exclude-path") {
    config.excluded_paths.push_back(value);
  } else if (name == "--depth") {
    config.depth = *models::parse_analysis_depth(value);
  } else if (name == "--goal") {
    config.goal = *models::parse_analysis_goal(value);
  } else if (name == "--category") {
    const models::DiskCategory category = *models::parse_disk_category(value);
    auto& categories = config.targeted_categories;
    // Repeats are dropped and first-seen order is kept, so "--category X --category X" stores X
    // once.
    if (std::find(categories.begin(), categories.end(), category) == categories.end()) categories.push_back(category);
  } else if (name == "--cancel-file") {
    options.cancel_file = value;
  } else if (name == "--pause-file") {
    options.pause_file = value;
  } else if (name == "--checkpoint" || name == "--resume-checkpoint") {
    // The mode follows the option's name and the path is its value; whichever of the two came
    // later overwrites the field.
    options.checkpoint = checkpoint::CheckpointControl{
        name == "--checkpoint" ? checkpoint::CheckpointMode::Create : checkpoint::CheckpointMode::Resume, value};
  } else if (name == "--format") {
    // Both "json" and "redacted-json" set json, so "--format redacted-json --format json" ends
    // with json and redacted both true.
    options.json = value != "human";
    options.redacted = options.redacted || value == "redacted-json";
  } else if (name == "--events") {
    // Only "ndjson" and "redacted-ndjson" pass is_event_stream, so any other value here is the
    // redacted stream.
    options.events = value == "ndjson" ? DiskEventStream::Ndjson : DiskEventStream::RedactedNdjson;
  } else if (name == "--report") {
    options.report = value;
  } else if (name == "--html-report") {
    options.html_report = value;
  } else if (name == "--csv-report") {
    options.csv_report = value;
  } else if (name == "--redacted-report") {
    options.redacted_report = value;
  } else if (name == "--redacted-html-report") {
    options.redacted_html_report = value;
  } else if (name == "--redacted-csv-report") {
    options.redacted_csv_report = value;
  } else if (name == "--large-file-mb") {
    // Converts MiB to bytes with clamping; for example, 5 becomes 5,242,880.
    config.large_file_bytes = saturating_multiply(count(), kMebibyte);
  } else if (name == "--duplicate-min-mb") {
    // --duplicate-min-mb and --duplicate-min-bytes write the same field, so the later word wins.
    config.duplicate_min_bytes = saturating_multiply(count(), kMebibyte);
  } else if (name == "--duplicate-min-bytes") {
    config.duplicate_min_bytes = count();
  } else if (name == "--old-days") {
    config.old_file_age_days = count();
  } else if (name == "--top-directories-limit") {
    config.top_directories_limit = count();
  } else if (name == "--max-files") {
    config.resource_budget.max_files = count();
  } else if (name == "--max-seconds") {
    config.resource_budget.max_duration_seconds = count();
  } else if (name == "--max-hash-gb") {
    // GiB to bytes, clamped. 0 stays 0 and --max-hash-bytes, if it comes later, overrides.
    config.resource_budget.max_duplicate_hash_bytes = saturating_multiply(count(), kGibibyte);
  } else if (name == "--max-hash-bytes") {
    config.resource_budget.max_duplicate_hash_bytes = count();
  } else if (name == "--progress-every") {
    config.progress_interval_entries = count();
  }
}

// path points at one optional field of the options being parsed, so a list of these must not
// outlive them. An empty optional means that output was not asked for.
struct LabelledPath {
  std::string_view label;
  const std::optional<std::string>* path;
};

// The final name the backup is named after: the checkpoint's own name, or the default name
// when its name is not UTF-8 (as the checkpoint store names its backup).
std::string checkpoint_file_name(const fs::path& checkpoint) {
  // Takes the last component only; the parent folder is compared separately by the caller.
  const std::string name = checkpoint.filename().string();
  return kelvanor::platform::utf8::is_valid(name) ? name : std::string(kDefaultCheckpointName);
}

// Compares each requested output with every earlier one. A clash names the later label first:
// "--report a --html-report a" gives "HTML report and JSON report output paths must be different".
// A resolution error stops the check at once.
Result<void> check_distinct_outputs(const std::vector<LabelledPath>& outputs) {
  std::vector<std::pair<std::string_view, fs::path>> accepted;
  for (const auto& [label, path] : outputs) {
    if (!*path) continue;
    auto comparable = resolve_path_for_comparison(**path);
    if (!comparable) return comparable.error();
    for (const auto& [earlier_label, earlier] : accepted) {
      if (*comparable == earlier) {
        return KelvanorError::Config(fmt::format("{} and {} output paths must be different", label, earlier_label));
      }
    }
    accepted.emplace_back(label, std::move(*comparable));
  }
  return kelvanor::ok();
}

// An entry collides when its comparable path equals the checkpoint's, or when it sits in the same
// folder under the checkpoint's backup name. For example, checkpoint /w/run.json and report
// /w/run.json.previous collide.
Result<void> check_checkpoint_storage(const std::string& checkpoint_path, const std::vector<LabelledPath>& entries) {
  for (const auto& [label, path] : entries) {
    if (!*path) continue;
    // Resolved only when an entry is present, so nothing is resolved when no entry is set.
    auto checkpoint = resolve_path_for_comparison(checkpoint_path);
    if (!checkpoint) return checkpoint.error();
    auto entry = resolve_path_for_comparison(**path);
    if (!entry) return entry.error();
    bool collides = *entry == *checkpoint;
    // The backup test runs only when both paths have a parent and the paths are not already equal.
    if (!collides && checkpoint->has_parent_path() && entry->has_parent_path() &&
        checkpoint->parent_path() == entry->parent_path()) {
      const std::string entry_name = entry->filename().string();
      // A non-UTF-8 entry name never matches, and a non-UTF-8 checkpoint name is compared as
      // kDefaultCheckpointName plus ".previous".
      collides = kelvanor::platform::utf8::is_valid(entry_name) &&
                 entry_name == checkpoint_file_name(*checkpoint) + ".previous";
    }
    if (collides) return KelvanorError::Config(fmt::format("checkpoint storage and {} paths must be different", label));
  }
  return kelvanor::ok();
}

}  // namespace

// Help, unknown options and rejected values all end at parse_command_options before any word is
// applied.
Result<DiskAnalyzeOptions> parse_disk_analyze_options(Args args, std::FILE* err) {
  auto parsed = parse_command_options(args, kAnalyzeRules, err, kUsage);
  if (!parsed) return parsed.error();

  DiskAnalyzeOptions options;
  // Set by any occurrence that is not output-only, bare words included, and kept once set.
  bool scope_or_profile = false;
  for (const auto& [name, value] : parsed->occurrences()) {
    scope_or_profile = scope_or_profile || changes_scope_or_profile(name);
    // Only the two flags arrive without a value; each turns its config default off.
    if (value) {
      apply(options, name, *value);
    } else if (name == "--exclude-hidden") {
      options.config.include_hidden = false;
    } else if (name == "--cross-filesystems") {
      options.config.stay_on_filesystem = false;
    }
  }

  // Checked after every word, so the refusal does not depend on where --resume-checkpoint appears.
  if (options.checkpoint && options.checkpoint->mode == checkpoint::CheckpointMode::Resume && scope_or_profile) {
    return KelvanorError::Config(
        "analysis scope/profile options cannot be combined with --resume-checkpoint; the sealed checkpoint config is "
        "authoritative");
  }

  const std::vector<LabelledPath> outputs = {
      {"JSON report", &options.report},
      {"HTML report", &options.html_report},
      {"CSV report", &options.csv_report},
      {"redacted JSON report", &options.redacted_report},
      {"redacted HTML report", &options.redacted_html_report},
      {"redacted CSV report", &options.redacted_csv_report},
  };
  // Outputs must be distinct whether or not a checkpoint is given.
  if (auto distinct = check_distinct_outputs(outputs); !distinct) return distinct.error();

  if (options.checkpoint) {
    // The markers are checked only against the checkpoint, not against the reports or each other.
    std::vector<LabelledPath> entries = outputs;
    entries.push_back({"cancellation marker", &options.cancel_file});
    entries.push_back({"pause marker", &options.pause_file});
    if (auto apart = check_checkpoint_storage(options.checkpoint->path, entries); !apart) return apart.error();
  }
  return options;
}

}  // namespace kelvanor_core
