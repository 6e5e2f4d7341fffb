#include "heuristics/ransomware.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/text.hpp"
#include "heuristics/analyzer.hpp"
#include "base/utf8.hpp"

namespace kelvanor::heuristics::ransomware {
namespace {

using common::types::DetectionMethod;
using common::types::Severity;
using common::types::SystemTime;
using common::types::Threat;
using common::types::ThreatCategory;

// Compared with a text that keeps only letters and digits, so the two keywords that are
// usually written with an underscore ("how_to", "your_files") are kept without it: written
// as such they could never match.
constexpr std::array<std::string_view, 15> kNoteKeywords = {
    "readme",  "decrypt", "help", "locked",  "ransom",       "howtodecrypt", "restore", "recover",
    "yourdata", "encrypt", "info", "warning", "instructions", "howto",        "yourfiles",
};

// Notes are usually dropped as text or web pages; for these a keyword anywhere in the path
// (a folder named "Help") counts, for any other file only one in its own name.
constexpr std::array<std::string_view, 4> kNoteExtensions = {"html", "htm", "txt", "hta"};

// How many of the newest records the ransom-note rule looks at.
constexpr size_t kNoteLookback = 10;

// Room reserved at creation; the history grows beyond it up to `max_changes`.
constexpr size_t kInitialCapacity = 100;

// Letters (the Alphabetic property) and numbers (general categories Nd, Nl, No) of any script.
bool is_letter_or_digit(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The text lower-cased with only its letters and digits kept; none when it is not UTF-8.
std::optional<std::string> folded_letters_and_digits(std::string_view text) {
  if (!platform::utf8::is_valid(text)) return std::nullopt;
  const std::string lower = common::text::to_lower_unicode(text);
  std::string kept;
  kept.reserve(lower.size());
  size_t i = 0;
  while (i < lower.size()) {
    const size_t start = i;
    const auto c = platform::utf8::next_code_point(lower, i);
    if (c && is_letter_or_digit(*c)) kept.append(lower, start, i - start);
  }
  return kept;
}

bool contains_note_keyword(std::string_view folded) {
  return std::any_of(kNoteKeywords.begin(), kNoteKeywords.end(),
                     [&](std::string_view keyword) { return folded.find(keyword) != std::string_view::npos; });
}

// The last component without its extension (the whole component when it has none).
std::optional<std::string_view> file_stem(std::string_view path) {
  const auto name = common::text::path_file_name(path);
  if (!name) return std::nullopt;
  const size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

// `now` moved back by a window; none when that lies before the clock's range, so that every
// record counts.
std::optional<SystemTime> window_start(SystemTime now, uint64_t window_secs) {
  constexpr uint64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / SystemTime::kTicksPerSecond;
  if (window_secs > kMaxSeconds) return std::nullopt;
  return common::clock::add_seconds(now, -static_cast<int64_t>(window_secs));
}

bool within(const FileChange& change, const std::optional<SystemTime>& start) {
  return !start || change.timestamp >= *start;
}

}  // namespace

bool looks_like_ransom_note(std::string_view path) {
  if (const auto stem = file_stem(path)) {
    const auto folded = folded_letters_and_digits(*stem);
    if (folded && contains_note_keyword(*folded)) return true;
  }
  const auto extension = common::text::path_extension_lower(path);
  if (!extension || std::find(kNoteExtensions.begin(), kNoteExtensions.end(), *extension) == kNoteExtensions.end()) {
    return false;
  }
  const auto folded = folded_letters_and_digits(path);
  return folded && contains_note_keyword(*folded);
}

RansomwareDetector::RansomwareDetector() : RansomwareDetector(RansomwareConfig{}, common::clock::system_clock()) {}

RansomwareDetector::RansomwareDetector(RansomwareConfig config, common::clock::Clock clock)
    : config_(config), clock_(std::move(clock)) {
  changes_.reserve(kInitialCapacity);
}

RansomwareDetector RansomwareDetector::with_config(RansomwareConfig config, common::clock::Clock clock) {
  return RansomwareDetector(config, std::move(clock));
}

std::optional<Threat> RansomwareDetector::record_file_rename(std::string_view old_path, std::string_view new_path) {
  const SystemTime now = clock_();
  FileChange change;
  change.path = std::string(new_path);
  change.old_extension = common::text::path_extension_lower(old_path);
  change.new_extension = common::text::path_extension_lower(new_path);
  change.timestamp = now;
  change.is_rename = true;
  changes_.push_back(std::move(change));
  prune_window();

  if (auto threat = rename_burst(now)) return threat;
  if (auto threat = extension_changes(now)) return threat;
  return ransom_note();
}

std::optional<Threat> RansomwareDetector::record_file_write(std::string_view path, std::span<const uint8_t> content) {
  const double entropy = analyzer::normalized_entropy(content);
  const SystemTime now = clock_();
  FileChange change;
  change.entropy = entropy;
  change.path = std::string(path);
  change.timestamp = now;
  changes_.push_back(std::move(change));
  prune_window();

  const auto start = window_start(now, config_.history_window_secs);
  const auto count = static_cast<uint64_t>(std::count_if(changes_.begin(), changes_.end(), [&](const FileChange& c) {
    return !c.is_rename && within(c, start) && c.entropy.value_or(0.0) > config_.entropy_threshold;
  }));
  if (count >= config_.high_entropy_writes) {
    return make_threat("Ransomware.HighEntropyWrite", fmt::format("high_entropy:{}_writes", count));
  }
  // A note written here is found by the note rule at the next rename.
  return std::nullopt;
}

Result<void> RansomwareDetector::record_process_activity(uint32_t pid) {
  const SystemTime now = clock_();
  auto [entry, inserted] = processes_.try_emplace(pid, ProcessActivity{pid, now, now, 0});
  if (!inserted) entry->second.last_seen = now;
  const auto newest = std::find_if(changes_.rbegin(), changes_.rend(), [](const FileChange& c) { return c.pid == 0; });
  if (newest != changes_.rend()) {
    newest->pid = pid;
    if (!newest->is_rename) ++entry->second.files_written;
  }
  return ok();
}

void RansomwareDetector::prune_window() {
  if (const auto start = window_start(clock_(), config_.history_window_secs)) {
    std::erase_if(changes_, [&](const FileChange& c) { return c.timestamp < *start; });
  }
  if (changes_.size() > config_.max_changes) {
    changes_.erase(changes_.begin(), changes_.end() - static_cast<std::ptrdiff_t>(config_.max_changes));
  }
}

void RansomwareDetector::reset() {
  changes_.clear();
  processes_.clear();
}

std::optional<Threat> RansomwareDetector::rename_burst(SystemTime now) const {
  const auto start = window_start(now, config_.rename_window_secs);
  const auto count = static_cast<uint64_t>(std::count_if(
      changes_.begin(), changes_.end(), [&](const FileChange& c) { return c.is_rename && within(c, start); }));
  if (count < config_.rename_threshold) return std::nullopt;
  return make_threat("Ransomware.MassEncryption", fmt::format("mass_rename:{}_files", count));
}

std::optional<Threat> RansomwareDetector::extension_changes(SystemTime now) const {
  const auto start = window_start(now, config_.history_window_secs);
  uint64_t count = 0;
  // Distinct (old, new) pairs in order of first appearance; an absent old extension is its
  // own pair even though it prints like an empty one.
  std::vector<std::pair<std::optional<std::string>, std::string>> pairs;
  for (const auto& c : changes_) {
    if (!c.is_rename || !within(c, start) || !c.new_extension || c.old_extension == c.new_extension) continue;
    ++count;
    std::pair<std::optional<std::string>, std::string> pair{c.old_extension, *c.new_extension};
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair));
  }
  if (count < config_.extension_change_threshold) return std::nullopt;
  std::string listed;
  for (const auto& [from, to] : pairs) {
    if (!listed.empty()) listed += ',';
    listed += fmt::format(".{}\u2192.{}", from.value_or(""), to);
  }
  return make_threat("Ransomware.MassEncryption", fmt::format("ext_change:{}_files[{}]", count, listed));
}

std::optional<Threat> RansomwareDetector::ransom_note() const {
  const size_t look = std::min(changes_.size(), kNoteLookback);
  for (auto it = changes_.rbegin(); it != changes_.rbegin() + static_cast<std::ptrdiff_t>(look); ++it) {
    if (looks_like_ransom_note(it->path)) return make_threat("Ransomware.RansomNote", it->path);
  }
  return std::nullopt;
}

Threat RansomwareDetector::make_threat(std::string_view name, std::string file_path) const {
  const SystemTime at = clock_();
  Threat threat;
  threat.id = "KELV.RANSOM." + analyzer::threat_time_code(at);
  threat.name = std::string(name);
  threat.category = ThreatCategory::Ransomware;
  threat.severity = Severity::Critical;
  threat.file_path = std::move(file_path);
  threat.detected_by = DetectionMethod::Behavioral;
  threat.detected_at = at;
  return threat;
}

}  // namespace kelvanor::heuristics::ransomware
