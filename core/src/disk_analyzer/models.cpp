/*
 * Command-line words for depth, goal and category are turned into enumerations by folding ASCII
 * letters and scanning a table. Enumerations are given names for people, and candidate identifiers
 * are made by hashing the path with the size and time, or with the group id, keeping the first 16
 * bytes of SHA-256 as hex.
 */
#include "disk_analyzer/models.hpp"

#include <span>

#include "base/ascii.hpp"
#include "common/digest.hpp"

namespace kelvanor::disk_analyzer::models {

namespace {

// One table row: an accepted word and the value it stands for.
template <class E>
struct WordEntry {
  std::string_view word;
  E value;
};

// Folds A to Z only: a Cyrillic capital stays as it is, so "Быстрый" matches nothing.
std::string fold_ascii(std::string_view word) { return common::ascii::to_lower(word); }

// A linear scan over the table; the first row whose word equals the folded input, byte for byte,
// gives the result.
template <class E>
std::optional<E> match_word(std::string_view word, std::span<const WordEntry<E>> table) {
  // An empty word gives nothing, even though no table lists an empty word.
  if (word.empty()) return std::nullopt;
  const std::string folded = fold_ascii(word);
  for (const auto& entry : table) {
    if (entry.word == folded) return entry.value;
  }
  return std::nullopt;
}

using D = AnalysisDepth;
// Every word is stored in lower case, because only the input is folded. Several words map to one
// value, e.g. "fast" and "quick" both give Quick.
constexpr WordEntry<D> kDepthWords[] = {
    {"quick", D::Quick},
    {"fast", D::Quick},
    {"быстрый", D::Quick},
    {"standard", D::Standard},
    {"normal", D::Standard},
    {"стандартный", D::Standard},
    {"full", D::Full},
    {"deep", D::Full},
    {"полный", D::Full},
};

using G = AnalysisGoal;
// "report", "audit" and "report_only" all give ReportOnly, and the JSON names are among the
// accepted words.
constexpr WordEntry<G> kGoalWords[] = {
    {"report_only", G::ReportOnly},
    {"report", G::ReportOnly},
    {"audit", G::ReportOnly},
    {"safe", G::Safe},
    {"безопасный", G::Safe},
    {"balanced", G::Balanced},
    {"optimal", G::Balanced},
    {"оптимальный", G::Balanced},
    {"maximum", G::Maximum},
    {"max", G::Maximum},
    {"aggressive", G::Maximum},
    {"максимальный", G::Maximum},
    {"targeted", G::Targeted},
    {"target", G::Targeted},
    {"точечный", G::Targeted},
};

using C = DiskCategory;
// The JSON names come first so every name a document can carry parses back.
constexpr WordEntry<C> kCategoryWords[] = {
    {"cache", C::Cache},
    {"temporary", C::Temporary},
    {"log", C::Log},
    {"crash_report", C::CrashReport},
    {"trash", C::Trash},
    {"installer", C::Installer},
    {"download", C::Download},
    {"large_file", C::LargeFile},
    {"old_file", C::OldFile},
    {"duplicate", C::Duplicate},
    {"app_leftover", C::AppLeftover},
    {"developer_artifact", C::DeveloperArtifact},
    {"backup", C::Backup},
    {"system_managed", C::SystemManaged},
    {"temp", C::Temporary},
    {"logs", C::Log},
    {"crash", C::CrashReport},
    {"installers", C::Installer},
    {"downloads", C::Download},
    {"large", C::LargeFile},
    {"old", C::OldFile},
    {"duplicates", C::Duplicate},
    {"leftovers", C::AppLeftover},
    {"developer", C::DeveloperArtifact},
    {"dev", C::DeveloperArtifact},
    {"backups", C::Backup},
    {"system", C::SystemManaged},
};

// Least significant byte first, e.g. 1 gives 01 followed by seven 00 bytes.
void append_le64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The first 16 bytes of the digest as 32 lowercase hexadecimal characters.
std::string truncated_sha256_hex(std::string_view message) {
  // SHA-256 is taken over the raw bytes of the message.
  const auto bytes = common::digest::sha256(
      std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  return common::digest::hex_encode(std::span(bytes.data(), 16));
}

}  // namespace

// Indexed by the enumeration's value, so the names must stay in declaration order.
std::string_view display_name(AnalysisDepth v) {
  static constexpr std::array<std::string_view, 3> kNames = {"Quick", "Standard", "Full"};
  return kNames[static_cast<size_t>(v)];
}

std::string_view display_name(AnalysisGoal v) {
  static constexpr std::array<std::string_view, 5> kNames = {"ReportOnly", "Safe", "Balanced", "Maximum",
                                                             "Targeted"};
  return kNames[static_cast<size_t>(v)];
}

std::string_view display_name(AnalysisStatus v) {
  static constexpr std::array<std::string_view, 4> kNames = {"Complete", "Partial", "Cancelled", "Failed"};
  return kNames[static_cast<size_t>(v)];
}

// Each parser passes its table to match_word, which reads it as a span.
std::optional<AnalysisDepth> parse_analysis_depth(std::string_view word) { return match_word<AnalysisDepth>(word, kDepthWords); }
std::optional<AnalysisGoal> parse_analysis_goal(std::string_view word) { return match_word<AnalysisGoal>(word, kGoalWords); }
std::optional<DiskCategory> parse_disk_category(std::string_view word) { return match_word<DiskCategory>(word, kCategoryWords); }

// The message is the path bytes, then 8 bytes of size, then 8 bytes of time. An absent time is
// hashed as 0, e.g. path "a", size 1, no time gives a 17-byte message: "a", 01, then fifteen 00
// bytes.
std::string candidate_id(std::string_view path, uint64_t size, std::optional<uint64_t> modified_at_unix) {
  std::string message(path);
  append_le64(message, size);
  append_le64(message, modified_at_unix.value_or(0));
  return truncated_sha256_hex(message);
}

// The two texts are joined end to end, with nothing between them, before hashing.
std::string duplicate_candidate_id(std::string_view path, std::string_view duplicate_group_id) {
  std::string message(path);
  message.append(duplicate_group_id);
  return truncated_sha256_hex(message);
}

}  // namespace kelvanor::disk_analyzer::models
