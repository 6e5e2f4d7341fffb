/*
 * Runs the scan command: parses its options, picks a target when none is given, scans either a
 * directory or a single regular file, optionally quarantines infected results, and reports the
 * outcome. The outcome can go out as a text summary, a compact JSON line, a pretty report file, or
 * a report file plus one of the others. The counting helpers feed both the JSON frame and the text
 * summary, so the two show the same totals. The report starts as a frame with an empty results
 * array: the report-file path fills that array in memory, while the JSON-only path streams each
 * result into the frame's text. Quarantine runs before any report is written, and a missing target
 * emits a path_not_found document before the command fails.
 */
#include "main/scan_command.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_writer.hpp"
#include "common/log.hpp"
#include "base/text.hpp"
#include "common/types_json.hpp"
#include "main/commands.hpp"
#include "main/options.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/time.hpp"
#include "base/utf8.hpp"
#include "quarantine/manager.hpp"
#include "scanner/filescanner.hpp"

namespace kelvanor_core {
namespace {

namespace files = kelvanor::platform::files;
using kelvanor::common::types::ScanResult;
using kelvanor::platform::utf8::path_to_utf8_lossy;
using kelvanor::common::text::escape_controls;

// Clamps at the uint64 maximum instead of wrapping. The check runs before the addition, so the sum
// itself never overflows: with a = max - 1 and b = 5, a is greater than max - 5, so the result is
// max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Current time as RFC 3339 text with the shortest fraction. Both the full report and the
// path-not-found document take their generated_at from here.
std::string generated_at() {
  return kelvanor::platform::time::format_rfc3339(kelvanor::platform::time::now(),
                                                  kelvanor::platform::time::Fraction::Shortest);
}

// Archive counters summed over one scan's results, shared by the JSON frame and the text summary.
struct ArchiveTotals {
  uint64_t archives = 0;
  uint64_t entries = 0;
  uint64_t non_regular = 0;
};

// Only results that carry an archive_inspection count. Each adds one archive plus its inspected
// and skipped entry counts, all saturating: two archives with 10 and 4 entries give archives 2 and
// entries 14.
ArchiveTotals archive_totals(const std::vector<ScanResult>& results) {
  ArchiveTotals totals;
  for (const auto& result : results) {
    if (!result.archive_inspection) continue;
    totals.archives = saturating_add(totals.archives, 1);
    totals.entries = saturating_add(totals.entries, result.archive_inspection->entries_inspected);
    totals.non_regular = saturating_add(totals.non_regular, result.archive_inspection->non_regular_entries_skipped);
  }
  return totals;
}

// Counts results flagged infected, not threats. A result with three threats adds one here.
uint64_t infected_count(const std::vector<ScanResult>& results) {
  uint64_t infected = 0;
  for (const auto& result : results) infected += result.is_infected ? 1 : 0;
  return infected;
}

// Sum of each result's own scan time, saturating, rather than a timer around the whole scan.
uint64_t total_time_ms(const std::vector<ScanResult>& results) {
  uint64_t total = 0;
  for (const auto& result : results) total = saturating_add(total, result.scan_time_ms);
  return total;
}

// The outcome the report and the summary are built from.
struct ScanOutcome {
  std::vector<ScanResult> results;
  std::vector<std::string> errors;
  // Stays all zero for a single-file scan, since only the directory branch fills it.
  ScanCoverage coverage;
};

// Positional aggregate initialisation: this order must match ScanCoverage's field order. All
// fields are uint64_t, so a mismatch would put counters in the wrong members without any compile
// error.
ScanCoverage coverage_of(const kelvanor::scanner::filescanner::DirectoryScanReport& report) {
  return {report.unsupported_extension_files,       report.symbolic_links_not_followed,
          report.shebang_scripts_included,          report.executable_magic_files_included,
          report.zip_container_magic_files_included, report.tar_container_magic_files_included,
          report.gzip_container_magic_files_included};
}

// Writes the report file first, then the JSON line. A failed file write returns before anything is
// printed, and with neither option set nothing is emitted.
Result<void> emit_document(std::FILE* out, const ThreatScanOptions& options, const nlohmann::json& document) {
  if (options.report_output) {
    if (auto written = write_scan_report_atomic(*options.report_output, document); !written) return written.error();
  }
  if (options.json) return print_json_value(out, document);
  return kelvanor::ok();
}

// Only --report-output carries a value rule: it must not be blank and may not be repeated, with
// its own message.
constexpr OptionSpec kScanOptions[] = {
    {"--json"},
    {"--quick"},
    {"--all-files"},
    {"--quarantine"},
    {"--report-output", Value::NotBlank, Repeat::Refuse, "--report-output requires a file path"},
};

// At most one positional, the target path; a second path is refused with too_many_positionals
// rather than both being scanned.
constexpr OptionRules kScanRules{
    .options = kScanOptions,
    .max_positionals = 1,
    .unknown_option = "unknown scan option: {}",
    .repeated = "{} can be supplied only once",
    .too_many_positionals = "scan accepts only one file or directory path",
};

}  // namespace

// Each flag becomes a boolean by its presence. The path stays unset when no positional is given,
// and run_scan_command then uses default_threat_scan_path.
Result<ThreatScanOptions> parse_threat_scan_options(Args args) {
  auto parsed = parse_options(args, kScanRules);
  if (!parsed) return parsed.error();
  ThreatScanOptions options;
  options.json = parsed->has("--json");
  options.quick = parsed->has("--quick");
  options.all_files = parsed->has("--all-files");
  options.quarantine = parsed->has("--quarantine");
  if (auto output = parsed->value("--report-output")) options.report_output = std::filesystem::path(*output);
  if (!parsed->positionals().empty()) options.path = parsed->positionals().front();
  return options;
}

std::string default_threat_scan_path(bool quick) {
  namespace paths = kelvanor::platform::paths;
  // Quick scan uses the home folder's Downloads if a link-following stat succeeds on it.
  // Otherwise, including when no home directory is known, it uses the temporary directory.
  if (quick) {
    if (const auto home = paths::home_directory()) {
      const std::filesystem::path downloads = *home / "Downloads";
      if (files::stat_follow(downloads)) return path_to_utf8_lossy(downloads);
    }
    return path_to_utf8_lossy(paths::temp_directory());
  }
  // Full scan uses HOME, then USERPROFILE; the first one set and valid UTF-8 is returned as typed.
  // With neither, it uses the current directory ".".
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const auto candidate = paths::environment_variable(name);
    if (candidate && kelvanor::platform::utf8::is_valid(*candidate)) return *candidate;
  }
  return ".";
}

std::pair<uint64_t, uint64_t> quarantine_detected_results(const std::filesystem::path& data_dir,
                                                          const std::vector<ScanResult>& results) {
  // One store under data_dir/quarantine serves the whole pass. Clean results are skipped, and a
  // failed move is counted and logged without stopping the remaining ones.
  kelvanor::quarantine::manager::Quarantine store(data_dir / "quarantine");
  uint64_t moved = 0, failed = 0;
  for (const auto& result : results) {
    if (!result.is_infected) continue;
    if (auto item = store.quarantine_file(result)) {
      ++moved;
    } else {
      ++failed;
      kelvanor::common::log::warn("kelvanor_core", "Could not quarantine {}: {}", result.file_path,
                                  item.error().display());
    }
  }
  return {moved, failed};
}

Result<nlohmann::json> build_scan_results_json(const std::vector<ScanResult>& results, bool is_complete,
                                               const std::vector<std::string>& scan_errors,
                                               const ScanCoverage& coverage, bool all_files) {
  // A result that cannot be converted becomes a Parse error before the frame is built. Otherwise
  // the frame's empty results array is replaced by the converted list.
  auto result_values = kelvanor::common::types::to_json_value(results);
  if (!result_values) return KelvanorError::Parse(result_values.error().to_string());
  nlohmann::json report = scan_report_frame(results, is_complete, scan_errors, coverage, all_files);
  report["results"] = std::move(*result_values);
  return report;
}

nlohmann::json scan_report_frame(const std::vector<ScanResult>& results, bool is_complete,
                                 const std::vector<std::string>& scan_errors, const ScanCoverage& coverage,
                                 bool all_files) {
  // Every count here is derived from results, so a text summary printed from the same results
  // shows the same numbers; only the coverage counters come from the caller.
  const ArchiveTotals archives = archive_totals(results);
  const uint64_t files_scanned = results.size();
  const uint64_t threats_found = infected_count(results);

  // nlohmann's default object keeps its keys sorted, so the order of the assignments below does
  // not change the dumped order.
  nlohmann::json report = nlohmann::json::object();
  report["archive_inspection"] = {{"archives_inspected", archives.archives},
                                  {"entries_inspected", archives.entries},
                                  {"non_regular_entries_skipped", archives.non_regular}};
  // Clamped at zero: 10 files with 3 threats give 7.
  report["clean_files"] = files_scanned > threats_found ? files_scanned - threats_found : 0;
  report["duration_ms"] = total_time_ms(results);
  report["files_scanned"] = files_scanned;
  report["generated_at"] = generated_at();
  report["is_complete"] = is_complete;
  // Placeholder that build_scan_results_json replaces and print_scan_results_json splices into. It
  // must stay an empty array for the "results":[] search to match.
  report["results"] = nlohmann::json::array();
  // skipped_files is the saturating sum of the two exclusions: 3 unsupported files and 2 links
  // give 5.
  report["scan_coverage"] = {
      {"all_regular_files", all_files},
      {"executable_magic_files_included", coverage.executable_magic_files_included},
      {"gzip_container_magic_files_included", coverage.gzip_container_magic_files_included},
      {"shebang_scripts_included", coverage.shebang_scripts_included},
      {"skipped_files", saturating_add(coverage.unsupported_extension_files, coverage.symbolic_links_not_followed)},
      {"symbolic_links_not_followed", coverage.symbolic_links_not_followed},
      {"tar_container_magic_files_included", coverage.tar_container_magic_files_included},
      {"unsupported_extension_files", coverage.unsupported_extension_files},
      {"zip_container_magic_files_included", coverage.zip_container_magic_files_included}};
  report["scan_errors"] = scan_errors;
  report["schema_version"] = "1.0";
  report["threats_found"] = threats_found;
  report["type"] = "threat_scan_report";
  return report;
}

Result<void> print_scan_results_json(std::FILE* out, const std::vector<ScanResult>& results, bool is_complete,
                                     const std::vector<std::string>& scan_errors, const ScanCoverage& coverage,
                                     bool all_files) {
  namespace json = kelvanor::common::json;
  // The frame's compact text with its empty results array, the results written into it one
  // at a time: the same line as the whole document gives, without holding every result's
  // tree and text at once. A quote that is not part of a string's text always stands for
  // structure, so the first "results":[] is the member itself.
  const std::string frame =
      json::dump(scan_report_frame(results, is_complete, scan_errors, coverage, all_files), json::Style::Compact);
  constexpr std::string_view kEmptyResults = "\"results\":[]";
  // The frame always holds this member, so the search finds it. With sorted keys it sits between
  // "is_complete" and "scan_coverage".
  const size_t at = frame.find(kEmptyResults);
  // Index of the closing bracket. If "results":[] starts at 100, the member is 12 bytes long, so
  // inside is 111, and the first write covers bytes 0 to 110, ending with the opening bracket.
  const size_t inside = at + kEmptyResults.size() - 1;
  std::fwrite(frame.data(), 1, inside, out);
  // Commas go only between results, so one result gives [{...}] and none leaves [] as in the
  // frame.
  for (size_t i = 0; i < results.size(); ++i) {
    auto value = kelvanor::common::types::to_json_value(results[i]);
    if (!value) return KelvanorError::Parse(value.error().to_string());
    if (i) std::fputc(',', out);
    const std::string text = json::dump(*value, json::Style::Compact);
    std::fwrite(text.data(), 1, text.size(), out);
  }
  // Writes the rest of the frame from the closing bracket on, then the same newline that
  // print_json_value ends with.
  fmt::print(out, "{}\n", std::string_view(frame).substr(inside));
  return kelvanor::ok();
}

// Same type and schema_version as a full report, but with an error key in place of counts and
// results. The path goes through to_lossy before it enters the document.
nlohmann::json build_path_not_found_json(const std::string& target) {
  return {{"error", "path_not_found"},
          {"generated_at", generated_at()},
          {"path", kelvanor::platform::utf8::to_lossy(target)},
          {"schema_version", "1.0"},
          {"type", "threat_scan_report"}};
}

Result<void> write_scan_report_atomic(const std::filesystem::path& output, const nlohmann::json& document) {
  // A path ending in a separator such as "out/" has no filename and is refused, as are "." and
  // "..".
  if (!output.has_filename() || output.filename() == "." || output.filename() == "..") {
    return KelvanorError::Config("scan report output must name a file");
  }
  // An existing output must be a regular file; a link or special file is never replaced.
  if (auto existing = files::stat_no_follow(output)) {
    if (!existing->is_regular()) return KelvanorError::Config("scan report output must not be a symlink or special file");
  } else if (!files::is_not_found(existing.error())) {
    return existing.error();
  }
  // A bare "report.json" has no parent and uses "."; "out/r.json" creates "out" first if it does
  // not exist.
  const std::filesystem::path parent = output.has_parent_path() ? output.parent_path() : std::filesystem::path(".");
  if (auto created = files::create_directories(parent); !created) return created.error();

  const auto nanos = kelvanor::platform::time::now().unix_nanos();
  files::ReplaceOptions replace;
  // The temporary name's unique part joins the process id and the current Unix nanoseconds, using
  // 0 when the clock gives none.
  replace.unique = fmt::format("{}.{}", kelvanor::platform::paths::process_id(), nanos.value_or(0));
  replace.mode = 0644;
  // Pretty text with a final newline, unlike the compact line on standard output.
  std::string text = kelvanor::common::json::dump(document, kelvanor::common::json::Style::Pretty);
  text.push_back('\n');
  // The temporary file is renamed over the output in one step: the old report stays in place
  // until the new one is complete and flushed.
  return files::durable_replace(parent / output.filename(), text, replace);
}

// Compact dump plus newline; print_scan_results_json produces the same bytes without building the
// full tree.
Result<void> print_json_value(std::FILE* out, const nlohmann::json& document) {
  fmt::print(out, "{}\n", kelvanor::common::json::dump(document, kelvanor::common::json::Style::Compact));
  return kelvanor::ok();
}

// Paths, errors and threat names go through escape_controls, so control characters in file names
// are printed escaped rather than acted on by the terminal.
void print_scan_results(std::FILE* out, const std::vector<ScanResult>& results,
                        const std::vector<std::string>& scan_errors, const ScanCoverage& coverage, bool all_files) {
  const uint64_t infected = infected_count(results);
  fmt::print(out, "\n📊 Scan Summary:\n");
  fmt::print(out, "   Total files: {}\n", results.size());
  // Cannot underflow: infected counts each result at most once, so it never exceeds
  // results.size().
  fmt::print(out, "   Clean:       {}\n", results.size() - infected);
  fmt::print(out, "   Infected:    {}\n", infected);
  fmt::print(out, "   Total time:  {}ms\n\n", total_time_ms(results));
  if (all_files) {
    fmt::print(out, "   Scope:       all regular files (supported archive entries are inspected in memory; archives are not "
               "extracted)\n\n");
  }
  if (!scan_errors.empty()) {
    fmt::print(out, "⚠️  Scan incomplete: {} path(s) were not scanned\n", scan_errors.size());
    // At most five errors are listed: with 8 errors, five lines follow, then "… and 3 more".
    for (size_t i = 0; i < scan_errors.size() && i < 5; ++i) {
      fmt::print(out, "   • {}\n", escape_controls(scan_errors[i]));
    }
    if (scan_errors.size() > 5) fmt::print(out, "   • … and {} more\n", scan_errors.size() - 5);
    fmt::print(out, "\n");
  }
  // The coverage note appears only when at least one unsupported file or link was left out.
  const uint64_t excluded = saturating_add(coverage.unsupported_extension_files, coverage.symbolic_links_not_followed);
  if (excluded != 0) {
    fmt::print(out, "ℹ️  Coverage: {} file(s) with unsupported extensions and {} symbolic link(s) were not scanned.\n",
               coverage.unsupported_extension_files, coverage.symbolic_links_not_followed);
    fmt::print(out, "   A clean result does not cover those excluded items.\n\n");
  }
  // Shown when any content-identified counter is non-zero; all of them stay zero for a single-file
  // scan.
  if (coverage.shebang_scripts_included || coverage.executable_magic_files_included ||
      coverage.zip_container_magic_files_included || coverage.tar_container_magic_files_included ||
      coverage.gzip_container_magic_files_included) {
    fmt::print(out, "ℹ️  Content-identified scope: {} shebang script(s), {} executable-magic file(s), {} ZIP-magic, {} "
               "TAR-magic, and {} GZIP-magic container(s) were included.\n",
               coverage.shebang_scripts_included, coverage.executable_magic_files_included,
               coverage.zip_container_magic_files_included, coverage.tar_container_magic_files_included,
               coverage.gzip_container_magic_files_included);
    fmt::print(out, "   This used a bounded no-follow prefix check.\n\n");
  }
  const ArchiveTotals archives = archive_totals(results);
  if (archives.archives != 0) {
    fmt::print(out, "ℹ️  Archive inspection: {} archive(s), {} content item(s) inspected; {} non-regular entry(s) were not "
               "scanned.\n",
               archives.archives, archives.entries, archives.non_regular);
    fmt::print(out, "   Nested archives are not expanded.\n\n");
  }
  // Lists every threat of each infected result; threats on a result not flagged infected are not
  // shown.
  if (infected != 0) {
    fmt::print(out, "⚠️  Threats Found:\n");
    for (const auto& result : results) {
      if (!result.is_infected) continue;
      for (const auto& threat : result.threats) {
        fmt::print(out, "   🔴 {} — {} ({})\n", escape_controls(threat.name), escape_controls(threat.file_path),
                   kelvanor::common::types::to_string(threat.severity));
      }
    }
  }
}

// Order: parse options, choose the target, warn on an empty signature set, scan, quarantine, then
// emit the report or summary.
Result<void> run_scan_command(CommandContext& context) {
  std::FILE* out = context.out;
  auto parsed = parse_threat_scan_options(context.args);
  if (!parsed) return parsed.error();
  const ThreatScanOptions& options = *parsed;
  // An explicit path wins; otherwise --quick picks between the two default targets.
  const std::string target = options.path ? *options.path : default_threat_scan_path(options.quick);
  const std::string shown = escape_controls(target);

  // A copy of the executable that found no signature set must not let a clean result pass
  // for a checked one.
  if (context.store->signature_count() == 0) {
    // Flushing standard output first keeps anything already buffered there ahead of this warning
    // when both streams reach one terminal.
    std::fflush(out);
    fmt::print(context.err, "no signature set was found; only heuristics and rules ran\n");
  }
  kelvanor::scanner::filescanner::Scanner scanner(context.store->db,
                                                 kelvanor::common::types::KelvanorConfig::default_config());
  ScanOutcome outcome;
  // Follows links, so a link to a directory is scanned as a directory. A failed stat falls through
  // to the not-found branch.
  const auto kind = files::stat_follow(target);
  if (kind && kind->kind == files::FileKind::Directory) {
    if (!options.json) fmt::print(out, "📁 Scanning directory: {}\n", shown);
    auto report = scanner.scan_directory_with_depth(target, options.all_files);
    outcome.coverage = coverage_of(report);
    outcome.results = std::move(report.results);
    outcome.errors = std::move(report.errors);
  } else if (kind && kind->is_regular()) {
    if (!options.json) fmt::print(out, "📄 Scanning file: {}\n", shown);
    auto scanned = scanner.scan_file_outcome(target);
    // No result means the file could not be scanned at all. Its error ends the command, with
    // nothing printed after the "Scanning file" line.
    if (!scanned.result) return std::move(*scanned.error);
    outcome.results.push_back(std::move(*scanned.result));
    // An infected file whose archive could not be inspected: the finding is reported (and
    // quarantined on request), and the scan is incomplete, as in a folder.
    if (scanned.error) {
      outcome.errors.push_back(fmt::format("{}: {}", kelvanor::platform::utf8::to_lossy(target), scanned.error->display()));
    }
  } else {
    // Emits the path-not-found document to the report file and/or standard output before failing;
    // a failed emit returns its own error instead.
    if (auto emitted = emit_document(out, options, build_path_not_found_json(target)); !emitted) return emitted.error();
    if (!options.json) fmt::print(out, "❌ Path not found: {}\n", shown);
    // Nothing was scanned, so the command fails after its outcome is printed: a script must
    // not read a mistyped path as a clean result.
    if (kind) return KelvanorError::Scan(fmt::format("not a file or folder: {}", target));
    // A stat error other than not-found is returned unchanged; not-found becomes target_not_found.
    return files::is_not_found(kind.error()) ? target_not_found(target) : kind.error();
  }

  if (options.quarantine) {
    // Runs before any report is written. A failed move returns the Quarantine error, so no report
    // file, JSON line or summary is produced in that case.
    const auto [moved, failed] = quarantine_detected_results(context.data_dir, outcome.results);
    if (!options.json) fmt::print(out, "📦 Quarantine result: {} moved, {} left in place\n", moved, failed);
    if (failed > 0) return KelvanorError::Quarantine(fmt::format("{} detected file(s) could not be quarantined", failed));
  }

  // The whole document is built only for the report file (and then the line is printed from
  // that very document, one generation time for both); standard output alone gets it written
  // result by result.
  if (options.report_output) {
    // is_complete is true only when no path or archive error was recorded.
    auto document = build_scan_results_json(outcome.results, outcome.errors.empty(), outcome.errors,
                                            outcome.coverage, options.all_files);
    if (!document) return document.error();
    if (auto emitted = emit_document(out, options, *document); !emitted) return emitted.error();
    // With a report file, text mode still prints the summary after the file is written, from the
    // same results.
    if (!options.json) print_scan_results(out, outcome.results, outcome.errors, outcome.coverage, options.all_files);
    return kelvanor::ok();
  }
  // JSON with no report file streams the line result by result.
  if (options.json) {
    return print_scan_results_json(out, outcome.results, outcome.errors.empty(), outcome.errors, outcome.coverage,
                                   options.all_files);
  }
  // Without a document the text says the same, and fails the same: a result that a
  // document cannot represent (a threat dated before 1970) is the command's error.
  for (const auto& result : outcome.results) {
    // A threat is representable when its detection time has Unix seconds. Only results with a
    // threat that fails this check are converted, so text mode returns the same Parse error the
    // document paths would.
    const bool representable = std::all_of(result.threats.begin(), result.threats.end(),
                                           [](const auto& threat) { return threat.detected_at.unix_secs().has_value(); });
    if (representable) continue;
    if (auto value = kelvanor::common::types::to_json_value(result); !value) {
      return KelvanorError::Parse(value.error().to_string());
    }
  }
  print_scan_results(out, outcome.results, outcome.errors, outcome.coverage, options.all_files);
  return kelvanor::ok();
}

}  // namespace kelvanor_core
