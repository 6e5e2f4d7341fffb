#include "heuristics/analyzer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace kelvanor::heuristics::analyzer {
namespace {

using common::types::DetectionMethod;
using common::types::HeuristicLevel;
using common::types::Severity;
using common::types::SystemTime;
using common::types::Threat;
using common::types::ThreatCategory;

constexpr uint32_t kEntropyPoints = 30;
// The total from which a scored threat is High; no further points change it.
constexpr uint32_t kHighSeverityScore = 71;
constexpr uint32_t kPackerSectionPoints = 35;
constexpr uint32_t kBadPeOffsetPoints = 20;

// Searched anywhere in the file, byte-exact: packers leave these names in section headers,
// but also in stubs and resources, so the whole content is searched.
constexpr std::array<std::string_view, 8> kPackerSections = {
    ".UPX0", ".UPX1", ".UPX2", ".packed", ".themida", ".vmp", ".aspack", ".shrink",
};

constexpr std::array<std::string_view, 13> kScriptExtensions = {
    "ps1", "vbs", "js", "bat", "cmd", "py", "sh", "zsh", "rb", "php", "lua", "wsf", "hta",
};

constexpr std::array<std::string_view, 12> kInterpreters = {
    "sh", "bash", "zsh", "dash", "fish", "python", "ruby", "node", "php", "perl", "pwsh", "powershell",
};

constexpr std::array<std::string_view, 9> kDynamicExecution = {
    "invoke-expression", "iex(", "eval(", "exec(", "bash -c", "sh -c", "cmd /c", "wscript.shell",
    "[scriptblock]::create",
};
constexpr std::array<std::string_view, 2> kDecodeCalls = {"frombase64string", "base64.b64decode"};
constexpr std::array<std::string_view, 2> kUrlSchemes = {"http://", "https://"};
constexpr std::array<std::string_view, 5> kDownloaders = {"download", "invoke-webrequest", "urlopen", "wget", "curl"};
constexpr std::array<std::string_view, 4> kPersistence = {"currentversion\\run", "crontab", "launchctl load",
                                                          "schtasks /create"};

constexpr std::array<std::string_view, 5> kMacroAutoStart = {"autoopen", "document_open", "workbook_open",
                                                             "presentation_open", "auto_open"};
constexpr std::array<std::string_view, 5> kMacroExecution = {"shell(", "wscript.shell", "powershell", "cmd.exe",
                                                             "createobject(\"wscript.shell"};
constexpr std::array<std::string_view, 5> kMacroDownload = {"urldownloadtofile", "xmlhttp", "winhttp",
                                                            "msxml2.xmlhttp", "bitsadmin"};

constexpr size_t kMinBase64Run = 80;

// ---- text helpers ---------------------------------------------------------------------

std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

using common::ascii::to_lower;

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// ---- script text helpers -------------------------------------------------------------

// Counts the two-byte units (from the start, over an even length) whose second byte is zero
// and those whose first byte is zero, eight bytes at a time.
void count_zero_halves(std::span<const uint8_t> bytes, size_t& zero_second, size_t& zero_first) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kEvenLanes = 0x00FF00FF00FF00FFULL;  // bytes 0, 2, 4, 6 of a word
  const size_t n = bytes.size();
  size_t i = 0;
  zero_second = 0;
  zero_first = 0;
  // Per-byte counters of zero bytes, flushed before any lane can pass 255.
  const auto flush = [&](uint64_t lanes) {
    // Little-endian load: byte i + k sits in lane k, so even lanes hold first bytes of units.
    const uint64_t even = lanes & kEvenLanes;
    const uint64_t odd = (lanes >> 8) & kEvenLanes;
    zero_first += static_cast<size_t>((even * 0x0001000100010001ULL) >> 48);
    zero_second += static_cast<size_t>((odd * 0x0001000100010001ULL) >> 48);
  };
  while (i + 8 <= n) {
    uint64_t lanes = 0;
    for (int round = 0; round < 255 && i + 8 <= n; ++round, i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, bytes.data() + i, 8);
      // 0x80 in every byte of w that is zero, exactly (no carry between bytes).
      const uint64_t zero = ~(((w & kLow7) + kLow7) | w | kLow7);
      lanes += (zero >> 7) & kOnes;
    }
    flush(lanes);
  }
  for (; i + 2 <= n; i += 2) {
    if (bytes[i + 1] == 0) ++zero_second;
    if (bytes[i] == 0) ++zero_first;
  }
}

// Whether the bytes are an even number of UTF-16 units in the given order without an unpaired
// surrogate: exactly when decode_utf16_source succeeds.
bool is_valid_utf16(std::span<const uint8_t> bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) return false;
  const auto unit_at = [&](size_t i) -> uint32_t {
    return little_endian ? (bytes[i] | bytes[i + 1] << 8) : (bytes[i] << 8 | bytes[i + 1]);
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const uint32_t unit = unit_at(i);
    if (unit < 0xD800 || unit > 0xDFFF) continue;
    if (unit >= 0xDC00) return false;
    if (i + 2 >= bytes.size()) return false;
    const uint32_t trail = unit_at(i + 2);
    if (trail < 0xDC00 || trail > 0xDFFF) return false;
    i += 2;
  }
  return true;
}

// How script_source_text reads a content: UTF-8 with replacement, or UTF-16 in one order
// from `start` (after a byte-order mark).
struct Reading {
  enum class Kind { Utf8, Utf16Le, Utf16Be };
  Kind kind = Kind::Utf8;
  size_t start = 0;
};

// The reading script_source_text chooses; the whole content decides it.
Reading choose_reading(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    const bool little_endian = bytes[0] == 0xFF;
    if (is_valid_utf16(bytes.subspan(2), little_endian)) {
      return {little_endian ? Reading::Kind::Utf16Le : Reading::Kind::Utf16Be, 2};
    }
  } else if (n >= 4 && n % 2 == 0) {
    size_t zero_second = 0, zero_first = 0;
    count_zero_halves(bytes, zero_second, zero_first);
    const size_t units = n / 2;
    if (2 * zero_second >= units && is_valid_utf16(bytes, true)) return {Reading::Kind::Utf16Le, 0};
    if (2 * zero_first >= units && is_valid_utf16(bytes, false)) return {Reading::Kind::Utf16Be, 0};
  }
  return {};
}

// The next character of the reading at byte index `i`, moving `i` past it; none at the end.
// A UTF-16 reading is valid throughout, so its surrogates come in pairs.
std::optional<char32_t> next_character(std::span<const uint8_t> bytes, Reading::Kind kind, size_t& i) {
  if (kind == Reading::Kind::Utf8) {
    if (i >= bytes.size()) return std::nullopt;
    return platform::utf8::next_code_point(as_chars(bytes), i).value_or(U'\uFFFD');
  }
  if (i + 2 > bytes.size()) return std::nullopt;
  const bool le = kind == Reading::Kind::Utf16Le;
  const auto unit_at = [&](size_t at) -> char32_t {
    return le ? (bytes[at] | bytes[at + 1] << 8) : (bytes[at] << 8 | bytes[at + 1]);
  };
  char32_t cp = unit_at(i);
  i += 2;
  if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 <= bytes.size()) {
    cp = 0x10000 + ((cp - 0xD800) << 10) + (unit_at(i) - 0xDC00);
    i += 2;
  }
  return cp;
}

// The reading's text up to (not including) its first line feed.
std::string first_line(std::span<const uint8_t> bytes, const Reading& reading) {
  const auto rest = bytes.subspan(reading.start);
  if (reading.kind == Reading::Kind::Utf8) {
    // A line feed never belongs to an invalid sequence, so the bytes before the first one
    // read as the first line of the whole reading.
    const std::string_view text = as_chars(rest);
    return platform::utf8::to_lossy(text.substr(0, text.find('\n')));
  }
  const bool le = reading.kind == Reading::Kind::Utf16Le;
  const uint8_t low = le ? 0 : 1;
  size_t end = 0;
  while (end + 2 <= rest.size() && !(rest[end + low] == 0x0A && rest[end + 1 - low] == 0)) end += 2;
  // A line feed is no surrogate, so the units before it are valid on their own.
  return decode_utf16_source(rest.first(end), le).value_or(std::string());
}

// Whether the first line, after leading U+FEFF and then white space, starts with "#!": read
// character by character, so a file that does not start so costs no decoding.
bool first_line_starts_with_hash_bang(std::span<const uint8_t> bytes, const Reading& reading) {
  size_t i = reading.start;
  auto c = next_character(bytes, reading.kind, i);
  while (c == U'\uFEFF') c = next_character(bytes, reading.kind, i);
  // A line feed ends the line, which then holds nothing after trimming.
  while (c && *c != U'\n' && common::text::is_unicode_white_space(*c)) c = next_character(bytes, reading.kind, i);
  if (c != U'#') return false;
  return next_character(bytes, reading.kind, i) == U'!';
}

// ---- indicators -----------------------------------------------------------------------

// Shannon entropy in bits per byte of `length` bytes with these value counts, divided by 8.
double entropy_of_counts(const std::array<uint64_t, 256>& counts, size_t length) {
  const double total = static_cast<double>(length);
  double entropy = 0.0;
  for (const uint64_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / total;
    entropy -= p * std::log2(p);
  }
  return entropy / 8.0;
}

}  // namespace

// Shannon entropy in bits per byte, divided by 8.
double normalized_entropy(std::span<const uint8_t> content) {
  // Eight tables side by side, fed from one 8-byte load: runs of one byte value (zero padding)
  // would otherwise make each increment wait for the previous one. 32-bit counters keep the
  // tables in the first-level cache; they are flushed before they could overflow.
  std::array<uint64_t, 256> counts{};
  const size_t n = content.size();
  if (n < 4096) {
    // Small contents: setting up and adding the tables would cost more than counting.
    for (const uint8_t b : content) ++counts[b];
    return entropy_of_counts(counts, n);
  }
  std::array<std::array<uint32_t, 256>, 8> partial{};
  const auto flush = [&] {
    for (size_t v = 0; v < 256; ++v) {
      uint64_t sum = 0;
      for (auto& table : partial) {
        sum += table[v];
        table[v] = 0;
      }
      counts[v] += sum;
    }
  };
  constexpr size_t kFlushEvery = size_t{1} << 31;  // bytes; each table then sees at most 2^28 of them
  size_t i = 0;
  while (i + 8 <= n) {
    const size_t stop = std::min(n, i + kFlushEvery);
    for (; i + 8 <= stop; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, content.data() + i, 8);
      ++partial[0][w & 0xFF];
      ++partial[1][(w >> 8) & 0xFF];
      ++partial[2][(w >> 16) & 0xFF];
      ++partial[3][(w >> 24) & 0xFF];
      ++partial[4][(w >> 32) & 0xFF];
      ++partial[5][(w >> 40) & 0xFF];
      ++partial[6][(w >> 48) & 0xFF];
      ++partial[7][w >> 56];
    }
    flush();
  }
  for (; i < n; ++i) ++counts[content[i]];
  return entropy_of_counts(counts, n);
}

std::string threat_time_code(SystemTime at) {
  const auto secs = at.unix_secs();
  if (!secs) return "0";
  return fmt::format("{:x}", *secs * 1'000'000u + at.unix_subsec_nanos() / 1'000u);
}

namespace {

Threat make_threat(std::string id_prefix, std::string name, Severity severity, const std::filesystem::path& path,
                   std::string hash, SystemTime at) {
  Threat threat;
  threat.id = std::move(id_prefix) + threat_time_code(at);
  threat.name = std::move(name);
  threat.category = ThreatCategory::Suspicious;
  threat.severity = severity;
  threat.file_path = platform::utf8::to_lossy(path.native());
  threat.hash = std::move(hash);
  threat.detected_by = DetectionMethod::Heuristic;
  threat.detected_at = at;
  return threat;
}

// Packer section names and an impossible PE header offset. Only files that start with "MZ"
// and hold at least one more byte come here. Only the header field at offset 60 is read,
// and only when the file is far longer than that.
std::optional<Threat> examine_executable(const std::filesystem::path& path, std::span<const uint8_t> content) {
  const SystemTime at = SystemTime::now();
  const std::string_view bytes = as_chars(content);
  uint32_t score = 0;
  std::vector<std::string> findings;
  for (std::string_view section : kPackerSections) {
    if (bytes.find(section) != std::string_view::npos) {
      score += kPackerSectionPoints;
      findings.push_back(fmt::format("Suspicious PE section: \"{}\"", section));
    }
  }
  constexpr size_t kPeOffsetField = 0x3C;
  if (content.size() > 1024) {
    const uint32_t pe_offset = static_cast<uint32_t>(content[kPeOffsetField]) |
                               static_cast<uint32_t>(content[kPeOffsetField + 1]) << 8 |
                               static_cast<uint32_t>(content[kPeOffsetField + 2]) << 16 |
                               static_cast<uint32_t>(content[kPeOffsetField + 3]) << 24;
    if (pe_offset < 0x40) {
      score += kBadPeOffsetPoints;
      findings.emplace_back("Invalid PE signature offset");
    }
  }
  if (score == 0) return std::nullopt;
  const Severity severity = score >= 51 ? Severity::High : Severity::Medium;
  return make_threat("KELV.HEUR.PE.", "Heuristic.PE." + findings.front(), severity, path, "", at);
}

bool is_script(std::string_view path, std::span<const uint8_t> content) {
  return has_script_extension(path) || has_interpreter_line(content);
}

// A maximal run of Base64 alphabet characters, at least 80 long and a multiple of 4.
bool has_base64_run(std::string_view text) {
  const auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  };
  size_t run = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && in_alphabet(text[i])) {
      ++run;
      continue;
    }
    if (run >= kMinBase64Run && run % 4 == 0) return true;
    run = 0;
  }
  return false;
}

struct Scored {
  uint32_t score = 0;
  std::vector<std::string_view> findings;

  void add(uint32_t points, std::string_view finding) {
    score += points;
    findings.push_back(finding);
  }
};

Scored score_script(std::span<const uint8_t> content) {
  // One copy of the text besides the content: it is lowered in place. The Base64 run test
  // reads the lowered copy too, which finds the same runs: folding A to Z keeps every
  // character inside or outside the alphabet.
  std::string lower = script_source_text(content);
  common::ascii::lower_in_place(lower);
  Scored result;

  bool encoded_command = lower.find("-encodedcommand") != std::string::npos || lower.find("-enc ") != std::string::npos;
  // Word by word without a list of words: a script of millions of short words must not cost
  // a list entry for each.
  for (size_t pos = 0; !encoded_command;) {
    const auto word = common::text::next_unicode_white_space_word(lower, pos);
    if (!word) break;
    encoded_command = *word == "-e";
  }
  if (encoded_command) result.add(35, "EncodedCommand");

  const bool dynamic_execution = contains_any(lower, kDynamicExecution);
  if (dynamic_execution) result.add(20, "DynamicExecution");

  if (has_base64_run(lower) || contains_any(lower, kDecodeCalls)) result.add(25, "EncodedPayload");

  const bool remote_download = contains_any(lower, kUrlSchemes) && contains_any(lower, kDownloaders);
  if (remote_download) result.add(20, "RemoteDownload");
  if (remote_download && dynamic_execution) result.add(25, "DownloadAndExecute");

  if (contains_any(lower, kPersistence)) result.add(15, "Persistence");
  return result;
}

Scored score_macro(std::span<const uint8_t> content) {
  std::string lower = platform::utf8::to_lossy(as_chars(content));
  common::ascii::lower_in_place(lower);
  const bool auto_start = contains_any(lower, kMacroAutoStart);
  const bool execution = contains_any(lower, kMacroExecution);
  const bool download = contains_any(lower, kMacroDownload);
  Scored result;
  if (auto_start && execution) result.add(60, "AutoStartExecution");
  if (auto_start && download) result.add(45, "AutoStartDownload");
  if (execution && download) result.add(35, "ExecutionAndDownload");
  return result;
}

Severity scored_severity(uint32_t total) {
  if (total >= kHighSeverityScore) return Severity::High;
  if (total >= 51) return Severity::Medium;
  return Severity::Low;
}

}  // namespace

std::optional<HeuristicAnalyzer> HeuristicAnalyzer::from_sensitivity(uint8_t level) {
  switch (level) {
    case 0:
      return std::nullopt;
    case 1:
      return HeuristicAnalyzer{0.90, 80, 1};
    case 2:
      return HeuristicAnalyzer{0.85, 60, 2};
    default:
      return HeuristicAnalyzer{0.75, 40, 3};
  }
}

std::optional<HeuristicAnalyzer> HeuristicAnalyzer::from_level(HeuristicLevel level) {
  switch (level) {
    case HeuristicLevel::Off:
      return from_sensitivity(0);
    case HeuristicLevel::Low:
      return from_sensitivity(1);
    case HeuristicLevel::Medium:
      return from_sensitivity(2);
    case HeuristicLevel::High:
      return from_sensitivity(3);
  }
  return from_sensitivity(2);
}

Result<std::vector<Threat>> HeuristicAnalyzer::analyze_file(const std::filesystem::path& path,
                                                            std::span<const uint8_t> content,
                                                            std::string_view sha256) const {
  std::vector<Threat> threats;
  if (content.empty()) return threats;
  const SystemTime started = SystemTime::now();

  // An executable with markers is judged on them alone; one without goes on like any file.
  if (content.size() >= 3 && content[0] == 'M' && content[1] == 'Z') {
    if (auto threat = examine_executable(path, content)) {
      threats.push_back(std::move(*threat));
      return threats;
    }
  }

  const std::string_view path_text = path.native();
  Scored script;
  if (is_script(path_text, content)) script = score_script(content);
  Scored macro;
  // "vbaproject.bin" is ASCII, so a name that is not valid UTF-8 never matches.
  if (const auto name = common::text::path_file_name(path_text);
      name && common::ascii::equal_ignoring_case(*name, "vbaproject.bin")) {
    macro = score_macro(content);
  }

  // The entropy adds 30 points or none. It is counted only when those points can change the
  // verdict or its severity: for most files (no script or macro findings) they never reach
  // the threshold, and a pass over every byte would change nothing.
  const uint32_t findings_score = script.score + macro.score;
  uint32_t entropy_score = 0;
  if (findings_score + kEntropyPoints >= score_threshold && findings_score < kHighSeverityScore) {
    entropy_score = normalized_entropy(content) > entropy_threshold ? kEntropyPoints : 0;
  }
  const uint32_t total = entropy_score + findings_score;
  if (total < score_threshold) return threats;

  std::string name;
  if (!script.findings.empty()) {
    name = fmt::format("Heuristic.Script.{}", script.findings.front());
  } else if (!macro.findings.empty()) {
    name = fmt::format("Heuristic.OfficeMacro.{}", macro.findings.front());
  } else {
    name = "Heuristic.Suspicious";
  }
  threats.push_back(
      make_threat("KELV.HEUR.", std::move(name), scored_severity(total), path, std::string(sha256), started));
  return threats;
}

std::optional<std::string> decode_utf16_source(std::span<const uint8_t> bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  const auto unit_at = [&](size_t i) -> char32_t {
    return little_endian ? (bytes[i] | bytes[i + 1] << 8) : (bytes[i] << 8 | bytes[i + 1]);
  };
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); i += 2) {
    char32_t cp = unit_at(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;  // trail without lead
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      const char32_t trail = unit_at(i + 2);
      if (trail < 0xDC00 || trail > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (trail - 0xDC00);
      i += 2;
    }
    platform::utf8::append_code_point(out, cp);
  }
  return out;
}

std::string script_source_first_line(std::span<const uint8_t> bytes) {
  return first_line(bytes, choose_reading(bytes));
}

bool has_interpreter_line(std::span<const uint8_t> content) {
  // Choosing the reading costs a pass over the whole content. Most files start with a byte
  // that no reading turns into blank space or "#": when no reading the content could get
  // starts its first line with "#!", the chosen one does not either.
  const bool byte_order_mark = content.size() >= 2 && ((content[0] == 0xFF && content[1] == 0xFE) ||
                                                       (content[0] == 0xFE && content[1] == 0xFF));
  const size_t utf16_start = byte_order_mark ? 2 : 0;
  const bool possible = first_line_starts_with_hash_bang(content, {Reading::Kind::Utf8, 0}) ||
                        first_line_starts_with_hash_bang(content, {Reading::Kind::Utf16Le, utf16_start}) ||
                        first_line_starts_with_hash_bang(content, {Reading::Kind::Utf16Be, utf16_start});
  if (!possible) return false;
  const Reading reading = choose_reading(content);
  if (!first_line_starts_with_hash_bang(content, reading)) return false;
  const std::string line_text = first_line(content, reading);
  std::string_view line = line_text;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  line = common::text::trim_unicode_white_space(line);
  if (!line.starts_with("#!")) return false;
  const std::string command = to_lower(line.substr(2));
  size_t pos = 0;
  while (const auto word = common::text::next_unicode_white_space_word(command, pos)) {
    if (contains_any(*word, kInterpreters)) return true;
  }
  return false;
}

std::string script_source_text(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    if (auto text = decode_utf16_source(bytes.subspan(2), bytes[0] == 0xFF)) return std::move(*text);
  } else if (n >= 4 && n % 2 == 0) {
    // ASCII text in UTF-16 has a zero in one byte of most units.
    const size_t units = n / 2;
    size_t zero_second = 0, zero_first = 0;
    for (size_t i = 0; i < n; i += 2) {
      if (bytes[i + 1] == 0) ++zero_second;
      if (bytes[i] == 0) ++zero_first;
    }
    if (2 * zero_second >= units) {
      if (auto text = decode_utf16_source(bytes, true)) return std::move(*text);
    }
    if (2 * zero_first >= units) {
      if (auto text = decode_utf16_source(bytes, false)) return std::move(*text);
    }
  }
  return platform::utf8::to_lossy(as_chars(bytes));
}

bool has_script_extension(std::string_view path) {
  const auto ext = common::text::path_extension_lower(path);
  return ext && std::find(kScriptExtensions.begin(), kScriptExtensions.end(), *ext) != kScriptExtensions.end();
}

}  // namespace kelvanor::heuristics::analyzer
