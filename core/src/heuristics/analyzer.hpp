#pragma once
// The static heuristic file analyzer: the last stage of the detection chain. It adds up
// independent indicators (byte entropy, packer and malformed-header markers of Windows
// executables, script keywords, Office macro keywords) over one in-memory file and turns a
// high enough score into at most one threat. It never touches the file system, never fails
// and holds no mutable state, so one analyzer serves any number of threads at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"

namespace kelvanor::heuristics::analyzer {

struct HeuristicAnalyzer {
  // Threshold on the byte entropy divided by 8 (0..1); the entropy indicator fires only above it.
  double entropy_threshold = 0.85;
  // Total score at or above which a threat is raised; executables with markers bypass it.
  uint32_t score_threshold = 60;
  // The level this analyzer was built for (1 to 3); informational only.
  uint8_t sensitivity = 2;

  // The preset of a heuristic sensitivity level: none for 0 (heuristics off); 1 -> (0.90, 80),
  // 2 -> (0.85, 60), 3 -> (0.75, 40). A level above 3 gets the most sensitive preset.
  static std::optional<HeuristicAnalyzer> from_sensitivity(uint8_t level);
  // The same presets from the engine configuration's level: Off=0, Low=1, Medium=2, High=3.
  static std::optional<HeuristicAnalyzer> from_level(common::types::HeuristicLevel level);

  // Empty, or exactly one threat. `sha256` is the lowercase hexadecimal digest of `content`
  // and is copied into a scored threat. Declared fallible like the other detection stages,
  // but no input makes it fail.
  Result<std::vector<common::types::Threat>> analyze_file(const std::filesystem::path& path,
                                                          std::span<const uint8_t> content,
                                                          std::string_view sha256) const;
};

// Shannon entropy of the bytes in bits per byte, divided by 8 (0 to 1); 0 for no bytes.
double normalized_entropy(std::span<const uint8_t> content);

// The time part of a behavioural or heuristic threat's identifier: microseconds from
// 1970-01-01 to `at` in lowercase hexadecimal without leading zeros; "0" before 1970.
std::string threat_time_code(common::types::SystemTime at);

// The text of a script's bytes as UTF-8: UTF-16 when a byte-order mark or the pattern of zero
// bytes says so and the units decode, else UTF-8 with invalid sequences replaced by U+FFFD.
std::string script_source_text(std::span<const uint8_t> bytes);

// script_source_text(bytes) up to (not including) its first line feed, without decoding the
// rest: the reading is still chosen over the whole content.
std::string script_source_first_line(std::span<const uint8_t> bytes);

// Whether the first line of the script text is an interpreter line: after leading U+FEFF and
// white space it starts with "#!", and a white-space separated word of the rest, lower-cased
// in ASCII, contains one of "sh", "bash", "zsh", "dash", "fish", "python", "ruby", "node",
// "php", "perl", "pwsh", "powershell".
bool has_interpreter_line(std::span<const uint8_t> content);

// Whether the path's extension (text::path_extension), lower-cased in ASCII, is one of the
// script extensions "ps1", "vbs", "js", "bat", "cmd", "py", "sh", "zsh", "rb", "php", "lua",
// "wsf", "hta". An extension that is not valid UTF-8 is none of them.
bool has_script_extension(std::string_view path);

// The bytes read as UTF-16 in the given order, as UTF-8; none for an odd length or an
// unpaired surrogate.
std::optional<std::string> decode_utf16_source(std::span<const uint8_t> bytes, bool little_endian);

}  // namespace kelvanor::heuristics::analyzer
