#pragma once
// What a person reads of a disk analysis: a self-contained Russian HTML page and a CSV of
// the candidates, for a local report or for a redacted export (disk_analyzer/privacy.hpp).
//
// Threat model: every text in a report comes from the file system or from a document that
// may have been edited (file names can hold "<script>", quotes, "&lt;"; an evidence reason or
// an issue message can hold anything). On the page each such text passes escape_html, so no
// value can add markup, and the page holds no script, image, link or outside resource. In
// the CSV each field passes escape_csv_cell: a value that a spreadsheet would run as a
// formula ("=", "+", "-", "@" after leading white space and byte-order marks) is prefixed
// with an apostrophe, then quoted as CSV needs. Byte counts, scores and enumeration labels
// are produced here and inserted as they are.
//
// Rendering is pure: no file, clock, environment or thread, and no error result. Any number
// of pages may be rendered at once. The page is built in one buffer with no line breaks of
// its own (the only line breaks are those inside report values).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "disk_analyzer/models.hpp"
#include "disk_analyzer/privacy.hpp"

namespace kelvanor::disk_analyzer::report {

inline constexpr std::string_view kLocalCandidateCsvType = "kelvanor.disk-analysis.local-candidate-csv";
inline constexpr std::string_view kRedactedCandidateCsvType = "kelvanor.disk-analysis.redacted-candidate-csv";

// The tally of one caution class over a report's candidates; counters saturate.
struct CandidateActionSummary {
  models::ActionClass action_class = models::ActionClass::AutoSafe;
  uint64_t count = 0;
  uint64_t recommended_count = 0;
  uint64_t allocated_bytes = 0;

  bool operator==(const CandidateActionSummary&) const = default;
};

// The four tallies (auto_safe, review, advanced_review, protected), built one candidate at a
// time: over a report's list, or over candidates that are read and then dropped (the worker's
// result when no output keeps them). Every output of one analysis counts the classes this one
// way, so none of them depends on the candidates being kept for another.
class CandidateActionTally {
 public:
  void add(const models::DiskCandidate& candidate);
  const std::array<CandidateActionSummary, 4>& summaries() const { return summaries_; }

 private:
  std::array<CandidateActionSummary, 4> summaries_ = {{{models::ActionClass::AutoSafe},
                                                       {models::ActionClass::Review},
                                                       {models::ActionClass::AdvancedReview},
                                                       {models::ActionClass::Protected}}};
};

// ---- Page ----------------------------------------------------------------------------------

std::string render_html(const models::AnalysisReport& report);
// The export's report with a warning that it is redacted and a closing paragraph that says
// it is meant for viewing or support only.
std::string render_redacted_html(const privacy::RedactedAnalysisExport& exported);
// The whole page; a privacy block (only its presence matters) marks a redacted export.
std::string render_html_document(const models::AnalysisReport& report,
                                 const privacy::RedactedExportPrivacy* privacy = nullptr);

// "&", "<", ">", the double quote and the apostrophe become entities, the ampersand first so
// that no entity is escaped twice; nothing else changes.
std::string escape_html(std::string_view text);
// Appends one summary card; title and value are escaped.
void summary_card(std::string& out, std::string_view title, std::string_view value);
// A budget limit in decimal, or "без лимита" when absent or zero (zero sets no limit).
std::string format_limit(std::optional<uint64_t> limit);
// The Russian title of an issue code (exact match), or the title for any other cause.
std::string_view issue_code_title_ru(std::string_view code);
// Exactly four tallies: auto_safe, review, advanced_review, protected.
std::array<CandidateActionSummary, 4> candidate_action_summaries(const models::AnalysisReport& report);
// Six sentences on how the analysis ran, from its configuration.
std::array<std::string_view, 6> analysis_method_descriptions(const models::AnalysisReport& report);
// Appends the candidate's table row.
void render_candidate(std::string& out, const models::DiskCandidate& candidate);

// Bytes below 1024 as "512 Б"; larger counts in КБ, МБ, ГБ or ТБ (1024-based, no unit above
// ТБ) with one decimal, correctly rounded: "1.5 КБ", "2048.0 ТБ".
std::string format_size(uint64_t bytes);
// The Russian labels shared by the page and the CSV.
std::string_view category_label(models::DiskCategory category);
std::string_view action_class_label(models::ActionClass action_class);

// ---- Candidates CSV ------------------------------------------------------------------------
// UTF-8 with a byte-order mark, a header of 17 columns, one line per candidate in report
// order, every line ending in a line feed. Every line repeats the document type, that the
// file is no cleanup input, and the report's session, time and status, so a line copied
// elsewhere still says where it came from.

std::string render_candidates_csv(const models::AnalysisReport& report);
std::string render_redacted_candidates_csv(const privacy::RedactedAnalysisExport& exported);
std::string render_candidates_csv_document(const models::AnalysisReport& report, std::string_view document_type);
// The formula guard, then quoting when the field holds a double quote, comma, CR or LF.
std::string escape_csv_cell(std::string_view value);

}  // namespace kelvanor::disk_analyzer::report
