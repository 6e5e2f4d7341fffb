/*
 * Tests for the heuristic analyzer, which scores files on script, macro, entropy and executable
 * indicators, and for the text decoding it relies on. analyze() runs analyze_file on a buffer of
 * exactly the content's size and checks that it succeeds and returns at most one threat. level()
 * builds the preset analyzers; threshold() builds one whose entropy indicator cannot fire, so only
 * indicator points count. The tests pin each indicator's points, the preset thresholds and
 * severities, entropy boundaries, and executable findings that skip scoring. They also check the
 * threat record and that the four decoding helpers agree with one another.
 */
#include "base/ascii.hpp"
#include "heuristics/analyzer.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using kelvanor::common::types::DetectionMethod;
using kelvanor::common::types::HeuristicLevel;
using kelvanor::common::types::Severity;
using kelvanor::common::types::SystemTime;
using kelvanor::common::types::Threat;
using kelvanor::common::types::ThreatCategory;
using kelvanor::heuristics::analyzer::decode_utf16_source;
using kelvanor::heuristics::analyzer::HeuristicAnalyzer;
using kelvanor::heuristics::analyzer::has_interpreter_line;
using kelvanor::heuristics::analyzer::script_source_first_line;
using kelvanor::heuristics::analyzer::script_source_text;

// Passed as the file hash. Script and macro threats carry it back; executable-marker threats have
// an empty hash instead.
constexpr std::string_view kSha = "0123abcd";

// Exactly as many bytes as the text, so that a read past the end is an ASan error.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A failed analyze_file result fails the test and yields an empty list, so callers that expect no
// threat cannot pass by accident without the failure being reported.
std::vector<Threat> analyze(const HeuristicAnalyzer& analyzer, std::string_view path, std::string_view content) {
  const std::vector<uint8_t> bytes = bytes_of(content);
  auto result = analyzer.analyze_file(std::string(path), bytes, kSha);
  EXPECT_TRUE(result.has_value());
  if (!result) return {};
  EXPECT_LE(result->size(), 1u);
  return *result;
}

// The optional is dereferenced without a check, so this is only called with levels that have a
// preset.
HeuristicAnalyzer level(uint8_t n) { return *HeuristicAnalyzer::from_sensitivity(n); }

// An analyzer whose entropy indicator never fires, to read off the exact script/macro total.
HeuristicAnalyzer threshold(uint32_t score) { return HeuristicAnalyzer{1.0, score, 3}; }

// No byte order mark is written. Callers prepend one when a case needs it.
std::string utf16(std::string_view ascii, bool little_endian) {
  std::string out;
  for (char c : ascii) {
    if (little_endian) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// Zero-filled with "MZ" at the start and pe_offset written little-endian into bytes 60 to 63; for
// example, 0x80 becomes 80 00 00 00. size must be at least 64.
std::string pe_header(size_t size, uint32_t pe_offset) {
  std::string file(size, '\0');
  file[0] = 'M';
  file[1] = 'Z';
  for (int i = 0; i < 4; ++i) file[60 + i] = static_cast<char>((pe_offset >> (8 * i)) & 0xFF);
  return file;
}

// `prefix` followed by padding so that exactly `distinct` byte values occur, each equally often:
// the entropy is then log2(distinct) bits per byte. Padding uses bytes that are neither
// white space nor Base64 characters, so it adds no script indicator.
std::string uniform_after(std::string_view prefix, size_t distinct) {
  std::map<uint8_t, size_t> counts;
  for (char c : prefix) ++counts[static_cast<uint8_t>(c)];
  std::vector<uint8_t> fill;
  // Padding comes in order: the high bytes 0x80 to 0xFF, then control bytes except 0x09 to 0x0D
  // (white space), then punctuation outside the Base64 alphabet.
  for (int b = 0x80; b <= 0xFF; ++b) fill.push_back(static_cast<uint8_t>(b));
  for (int b = 0x01; b <= 0x1F; ++b) {
    if (b < 0x09 || b > 0x0D) fill.push_back(static_cast<uint8_t>(b));
  }
  for (int b : {'!', '#', '$', '%', '&', '*', ',', '.', ';', '?', '@', '[', ']', '^', '_', '`', '{', '|', '}', '~'}) {
    fill.push_back(static_cast<uint8_t>(b));
  }
  for (int b = 0; b <= 0xFF; ++b) fill.push_back(static_cast<uint8_t>(b));  // the rest, only for 256
  for (uint8_t b : fill) {
    // emplace leaves the counts of bytes already in the prefix untouched, and the loop stops once
    // exactly `distinct` values are present.
    if (counts.size() >= distinct) break;
    counts.emplace(b, 0);
  }
  EXPECT_EQ(counts.size(), distinct) << "not enough padding values";
  // Each value is topped up to the largest count, at least 1. Example: prefix "aab" with distinct
  // 3 gives a:2, b:1, x:0, so per_value is 2. Round 0 adds x and round 1 adds b and x, giving two
  // of each value.
  size_t per_value = 1;
  for (const auto& [value, count] : counts) per_value = std::max(per_value, count);
  std::string out(prefix);
  for (size_t round = 0; round < per_value; ++round) {
    for (auto& [value, count] : counts) {
      if (count <= round) out += static_cast<char>(value);
    }
  }
  return out;
}

// Eighty Base64 characters. In the table below, runs of 80 and 84 score while runs of 79 and 82 do
// not.
const std::string kRun80(80, 'A');

// Every script and macro indicator with its exact points: the analyzer fires at a threshold
// equal to the total and stays silent one point above it.
TEST(HeuristicAnalyzerTest, ScriptAndMacroIndicatorsScoreExactly) {
  struct Case {
    std::string label, path, content;
    uint32_t total;
    std::string name;
  };
  // Combines the encoded-command option (35), a 100-character Base64 run (25) and iex (20), for a
  // total of 80.
  const std::string ps_payload = "-enc " + std::string(100, 'A') + " ; iex($x)";
  // Each row gives label, path, content, exact point total and expected threat name. A total of 0
  // means no threat even at threshold 1.
  const std::vector<Case> cases = {
      {"long encoded option", "a.ps1", "powershell -EncodedCommand ZQB", 35, "Heuristic.Script.EncodedCommand"},
      {"-enc and a blank", "a.ps1", "pwsh -enc abc", 35, "Heuristic.Script.EncodedCommand"},
      {"-e as a word", "a.ps1", "pwsh\u3000-E abc", 35, "Heuristic.Script.EncodedCommand"},
      {"-enc and a tab", "a.ps1", "pwsh -enc\tabc", 0, ""},
      {"-e inside a word", "a.ps1", "pwsh x-e abc", 0, ""},
      {"dynamic execution", "a.js", "eval(payload)", 20, "Heuristic.Script.DynamicExecution"},
      {"script block", "a.ps1", "[ScriptBlock]::Create($s)", 20, "Heuristic.Script.DynamicExecution"},
      {"base64 run of 80", "a.py", "x = '" + kRun80 + "'", 25, "Heuristic.Script.EncodedPayload"},
      {"base64 run of 79", "a.py", "x = '" + std::string(79, 'A') + "'", 0, ""},
      {"base64 run of 82", "a.py", "x = '" + std::string(82, 'A') + "'", 0, ""},
      {"base64 run of 84", "a.py", "x = '" + std::string(82, 'A') + "==", 25, "Heuristic.Script.EncodedPayload"},
      {"run cut by a dash", "a.py", std::string(40, 'A') + "-" + std::string(40, 'A'), 0, ""},
      {"decode call", "a.ps1", "[Convert]::FromBase64String($x)", 25, "Heuristic.Script.EncodedPayload"},
      {"remote download", "a.sh", "curl -o x http://example.test/a", 20, "Heuristic.Script.RemoteDownload"},
      {"address without downloader", "a.sh", "echo https://example.test", 0, ""},
      {"downloader without address", "a.sh", "wget example.test", 0, ""},
      {"download and execute", "a.sh", "curl https://example.test/x | sh -c cat", 65,
       "Heuristic.Script.DynamicExecution"},
      {"run key", "a.bat", "reg add HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run /v x", 15,
       "Heuristic.Script.Persistence"},
      {"encoded command, payload and iex", "a.ps1", ps_payload, 80, "Heuristic.Script.EncodedCommand"},
      {"upper-case extension", "dir/A.PS1", ps_payload, 80, "Heuristic.Script.EncodedCommand"},
      {"not a script", "a.txt", ps_payload, 0, ""},
      {"dot file has no extension", "dir/.sh", "eval(x)", 0, ""},
      {"extension not valid UTF-8", "a.p\xffs1", "eval(x)", 0, ""},
      {"file name not valid UTF-8", "\xff.ps1", "eval(x)", 20, "Heuristic.Script.DynamicExecution"},
      {"interpreter via env", "tool", "#!/usr/bin/env python3\nexec(code)\n", 20, "Heuristic.Script.DynamicExecution"},
      {"mark and blanks before #!", "tool", "\xEF\xBB\xBF\xEF\xBB\xBF \t#!/usr/bin/env node\r\neval(x)", 20,
       "Heuristic.Script.DynamicExecution"},
      {"unknown interpreter", "tool", "#!/usr/bin/awk -f\neval(x)", 0, ""},
      {"interpreter line not first", "tool", "\n#!/bin/bash\neval(x)", 0, ""},
      {"UTF-16LE with mark", "a.ps1", "\xFF\xFE" + utf16(ps_payload, true), 80, "Heuristic.Script.EncodedCommand"},
      {"UTF-16LE without mark", "a.ps1", utf16(ps_payload, true), 80, "Heuristic.Script.EncodedCommand"},
      {"UTF-16BE with mark", "a.ps1", "\xFE\xFF" + utf16(ps_payload, false), 80, "Heuristic.Script.EncodedCommand"},
      {"odd-length UTF-16 read as UTF-8", "a.ps1", "\xFF\xFE" + utf16(ps_payload, true) + "x", 0, ""},
      {"macro start and execution", "vbaProject.bin", "Sub Workbook_Open()\n Shell(\"x\")", 60,
       "Heuristic.OfficeMacro.AutoStartExecution"},
      {"macro, every pair", "dir/VBAPROJECT.BIN", "workbook_open cmd.exe xmlhttp", 140,
       "Heuristic.OfficeMacro.AutoStartExecution"},
      {"macro start and download", "vbaproject.bin", "AutoOpen URLDownloadToFile", 45,
       "Heuristic.OfficeMacro.AutoStartDownload"},
      {"macro execution and download", "vbaproject.bin", "CreateObject(\"WScript.Shell\") bitsadmin", 35,
       "Heuristic.OfficeMacro.ExecutionAndDownload"},
      {"macro keywords, one group", "vbaproject.bin", "autoopen document_open", 0, ""},
      {"other file name", "vbaproject.bin.txt", "workbook_open cmd.exe xmlhttp", 0, ""},
      {"macro text is not UTF-16 decoded", "vbaproject.bin", utf16("autoopen shell(", true), 0, ""},
      {"script and macro together", "vbaproject.bin", "#!/bin/sh\neval( autoopen cmd.exe", 80,
       "Heuristic.Script.DynamicExecution"},
      {"MZ file without markers is scored", "a.ps1", "MZ pwsh -enc x", 35, "Heuristic.Script.EncodedCommand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Threshold 1 catches any nonzero score, so an empty result proves the content scored nothing.
    if (c.total == 0) {
      EXPECT_TRUE(analyze(threshold(1), c.path, c.content).empty());
      continue;
    }
    // Firing at threshold `total` but not at total + 1 fixes the score at exactly `total`.
    const auto at = analyze(threshold(c.total), c.path, c.content);
    ASSERT_EQ(at.size(), 1u);
    EXPECT_EQ(at[0].name, c.name);
    // Scored threats use the KELV.HEUR. id prefix but never the PE one, which marks executable
    // findings.
    EXPECT_TRUE(at[0].id.starts_with("KELV.HEUR.") && !at[0].id.starts_with("KELV.HEUR.PE.")) << at[0].id;
    EXPECT_EQ(at[0].hash, kSha);
    EXPECT_TRUE(analyze(threshold(c.total + 1), c.path, c.content).empty());
  }
}

TEST(HeuristicAnalyzerTest, PresetsThresholdsAndSeverities) {
  struct Case {
    uint8_t level;
    std::string content;  // in a file "a.ps1"
    std::optional<Severity> severity;
  };
  // Presets 3, 2 and 1 have thresholds 40, 60 and 80, and the trailing numbers are the scores.
  // Across these rows, 40 and 50 give Low, 55 to 70 give Medium, and 75 and 80 give High.
  const std::vector<Case> cases = {
      {3, "pwsh -enc x", std::nullopt},                                        // 35
      {3, "[Convert]::FromBase64String(x); crontab -l", Severity::Low},        // 40, at the threshold
      {3, "pwsh -enc x; crontab -l", Severity::Low},                           // 50
      {3, "pwsh -enc x; iex(y)", Severity::Medium},                            // 55
      {2, "pwsh -enc x; iex(y)", std::nullopt},                                // 55
      {2, "pwsh -enc x; frombase64string(y)", Severity::Medium},               // 60, at the threshold
      {2, "pwsh -enc x; iex(y); crontab -l", Severity::Medium},                // 70
      {2, "pwsh -enc x; frombase64string(y); crontab -l", Severity::High},     // 75
      {1, "pwsh -enc x; frombase64string(y); crontab -l", std::nullopt},       // 75
      {1, "-enc " + std::string(100, 'A') + " ; iex($x)", Severity::High},     // 80, at the threshold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << int{c.level} << ": " << c.content);
    const auto threats = analyze(level(c.level), "a.ps1", c.content);
    ASSERT_EQ(threats.size(), c.severity ? 1u : 0u);
    if (c.severity) {
      EXPECT_EQ(threats[0].severity, *c.severity);
    }
  }
}

// Entropy adds 30 only strictly above the preset's threshold: log2(n)/8 for n equally
// frequent byte values crosses 0.75 after n = 64, 0.85 after 111 and 0.90 after 147.
TEST(HeuristicAnalyzerTest, EntropyIndicatorAtEachPresetBoundary) {
  struct Case {
    uint8_t level;
    std::string path, prefix;
    size_t distinct;
    std::optional<Severity> severity;
  };
  // For level 3, 64 values give exactly 6/8 = 0.75, which is not strictly above 0.75, so no
  // points. 65 values cross the threshold and add 30.
  const std::vector<Case> cases = {
      {3, "a.sh", "curl http://x\n", 64, std::nullopt},    // 20 + 0
      {3, "a.sh", "curl http://x\n", 65, Severity::Low},   // 20 + 30
      {2, "a.ps1", "pwsh -enc x\n", 111, std::nullopt},    // 35 + 0
      {2, "a.ps1", "pwsh -enc x\n", 112, Severity::Medium},  // 35 + 30
      {1, "a.ps1", "pwsh -enc x crontab\n", 147, std::nullopt},  // 50 + 0
      {1, "a.ps1", "pwsh -enc x crontab\n", 148, Severity::High},  // 50 + 30
      // Findings alone already reach the threshold: the entropy still decides the severity.
      {3, "a.ps1", "pwsh -enc x crontab\n", 64, Severity::Low},   // 50 + 0
      {3, "a.ps1", "pwsh -enc x crontab\n", 65, Severity::High},  // 50 + 30
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << int{c.level} << ", " << c.distinct << " values");
    // The prefix sets the known indicator score, and the padding sets the entropy.
    const auto threats = analyze(level(c.level), c.path, uniform_after(c.prefix, c.distinct));
    ASSERT_EQ(threats.size(), c.severity ? 1u : 0u);
    if (!c.severity) continue;
    EXPECT_EQ(threats[0].severity, *c.severity);
    // Entropy points never change the family of the name; it stays a script name.
    EXPECT_TRUE(threats[0].name.starts_with("Heuristic.Script.")) << threats[0].name;
  }
}

TEST(HeuristicAnalyzerTest, WithoutFindingsTheNameIsSuspicious) {
  // 256 equally frequent values give entropy 1.0, above 0.75, for exactly 30 points. Threshold 30
  // fires and 31 does not.
  const auto entropy_only = analyze(HeuristicAnalyzer{0.75, 30, 3}, "blob.bin", uniform_after("", 256));
  ASSERT_EQ(entropy_only.size(), 1u);
  EXPECT_EQ(entropy_only[0].name, "Heuristic.Suspicious");
  EXPECT_EQ(entropy_only[0].severity, Severity::Low);
  EXPECT_TRUE(analyze(HeuristicAnalyzer{0.75, 31, 3}, "blob.bin", uniform_after("", 256)).empty());

  // Threshold 0 flags a file with no indicator at all, still named Suspicious.
  const auto zero = analyze(threshold(0), "notes.txt", "hello");
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].name, "Heuristic.Suspicious");
}

TEST(HeuristicAnalyzerTest, CleanAndEmptyFilesRaiseNothing) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"hello.sh", "#!/bin/sh\necho hello\n"},
      {"notes.txt", "Meeting at ten; bring the slides.\n"},
      {"blob.bin", uniform_after("", 256)},
      {"vbaProject.bin", "Sub Workbook_Open()\n MsgBox \"hi\"\nEnd Sub"},
      {"setup.exe", pe_header(4096, 0x80) + "This program cannot be run in DOS mode"},
  };
  for (uint8_t n : {1, 2, 3}) {
    for (const auto& [path, content] : files) {
      SCOPED_TRACE(path);
      EXPECT_TRUE(analyze(level(n), path, content).empty());
    }
  }
  // Empty content is never judged, not even by an analyzer that flags everything.
  EXPECT_TRUE(analyze(threshold(0), "a.ps1", "").empty());
}

TEST(HeuristicAnalyzerTest, ExecutableMarkersBypassTheScoreThreshold) {
  struct Case {
    std::string label, content;
    std::string finding;  // empty: no threat
    Severity severity = Severity::Medium;
  };
  // The header's offset 0x38 is invalid and ".UPX0" sits at byte 200, so the file has two
  // findings.
  std::string packed = pe_header(1025, 0x38);
  packed.replace(200, 5, ".UPX0");
  // The name is built from the first finding. Across these rows, two or more findings give High
  // and one gives Medium. The offset is checked only in files over 1024 bytes, and values from
  // 0x40 upward pass even past the end.
  const std::vector<Case> cases = {
      {"bare MZ", "MZ", ""},
      {"MZ and one byte", std::string("MZ\0", 3), ""},
      {"two packers", "MZ..vmp...UPX1..", "Suspicious PE section: \".UPX1\"", Severity::High},
      {"one packer", "MZ.UPX1", "Suspicious PE section: \".UPX1\"", Severity::Medium},
      {"names are case-sensitive", "MZ.upx1.VMP", ""},
      {"no MZ, no executable check", "ZM.UPX1", ""},
      {"every packer name", "MZ.UPX0.UPX1.UPX2.packed.themida.vmp.aspack.shrink", "Suspicious PE section: \".UPX0\"",
       Severity::High},
      {"1024 bytes, offset not checked", pe_header(1024, 0x38), ""},
      {"1025 bytes, offset 0x38", pe_header(1025, 0x38), "Invalid PE signature offset", Severity::Medium},
      {"offset 0x3F", pe_header(1025, 0x3F), "Invalid PE signature offset", Severity::Medium},
      {"offset 0x40", pe_header(1025, 0x40), ""},
      {"offset 0x100", pe_header(1025, 0x100), ""},
      {"offset far past the end", pe_header(1025, 0xFFFFFFFF), ""},
      {"packer and bad offset", packed, "Suspicious PE section: \".UPX0\"", Severity::High},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Level 1 has the highest score threshold (80), yet marker findings still raise a threat.
    const auto threats = analyze(level(1), "file.bin", c.content);
    if (c.finding.empty()) {
      EXPECT_TRUE(threats.empty());
      continue;
    }
    ASSERT_EQ(threats.size(), 1u);
    EXPECT_EQ(threats[0].name, "Heuristic.PE." + c.finding);
    EXPECT_EQ(threats[0].severity, c.severity);
    EXPECT_TRUE(threats[0].id.starts_with("KELV.HEUR.PE.")) << threats[0].id;
    EXPECT_EQ(threats[0].hash, "");
  }

  // A packed executable that also reads like a script is judged on its markers alone.
  const auto both = analyze(level(3), "a.ps1", "MZ.themida -enc x iex(y) crontab");
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].name, "Heuristic.PE.Suspicious PE section: \".themida\"");
  EXPECT_EQ(both[0].severity, Severity::Medium);
}

TEST(HeuristicAnalyzerTest, ThreatRecordFields) {
  const SystemTime before = SystemTime::now();
  // The invalid byte in the path must come back as U+FFFD in file_path.
  const auto threats = analyze(threshold(20), "dir/\xff" "a.ps1", "eval(x)");
  const SystemTime after = SystemTime::now();
  ASSERT_EQ(threats.size(), 1u);
  const Threat& t = threats[0];
  EXPECT_EQ(t.file_path, "dir/\uFFFD" "a.ps1");
  EXPECT_EQ(t.category, ThreatCategory::Suspicious);
  EXPECT_EQ(t.detected_by, DetectionMethod::Heuristic);
  EXPECT_FALSE(t.action_taken.has_value());
  EXPECT_LE(before, t.detected_at);
  EXPECT_LE(t.detected_at, after);
  // The id ends in the microseconds since 1970 of detected_at, lowercase hexadecimal.
  const std::string code = t.id.substr(std::string("KELV.HEUR.").size());
  ASSERT_FALSE(code.empty());
  // No leading zero, so the hexadecimal text is the minimal spelling of the number.
  EXPECT_NE(code[0], '0');
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos) << code;
  // Rebuilds the microseconds from detected_at as whole seconds times one million plus nanoseconds
  // divided by 1000.
  const uint64_t micros = *t.detected_at.unix_secs() * 1'000'000 + t.detected_at.unix_subsec_nanos() / 1000;
  EXPECT_EQ(std::stoull(code, nullptr, 16), micros);
}

// Hostile executables and arbitrary bytes: never an error, never more than one threat, and no
// read outside the buffer (each buffer is exactly its size, so ASan sees any overread).
TEST(HeuristicAnalyzerTest, MalformedInputNeverFails) {
  // Files of 64 to 70 bytes put 0xFF bytes in the offset field, but they are under the 1024-byte
  // limit, so the offset is never checked.
  for (size_t size = 0; size <= 70; ++size) {
    std::string file(size, '\xFF');
    if (size >= 1) file[0] = 'M';
    if (size >= 2) file[1] = 'Z';
    EXPECT_TRUE(analyze(level(3), "x.exe", file).empty()) << size;
  }
  for (size_t size : {1023, 1024, 1025, 1026}) {
    // Offset 0 is invalid, but it is reported only once the file exceeds 1024 bytes.
    EXPECT_EQ(analyze(level(3), "x.exe", pe_header(size, 0)).size(), size > 1024 ? 1u : 0u) << size;
  }
  // Fixed seeds make the random inputs repeatable. Only analyze()'s own checks apply: no error and
  // at most one threat.
  std::mt19937 random(7);
  const std::vector<std::string> paths = {"x.exe", "x.ps1", "vbaProject.bin", "tool", "x.sh"};
  for (int i = 0; i < 300; ++i) {
    std::string file(random() % 2048, '\0');
    for (char& c : file) c = static_cast<char>(random() & 0xFF);
    if (i % 2 == 0 && file.size() >= 2) file.replace(0, 2, "MZ");
    if (i % 3 == 0 && file.size() >= 2) file.replace(0, 2, "\xFF\xFE");
    analyze(level(3), paths[i % paths.size()], file);
  }
}

TEST(ScriptSourceTextTest, DecodingRules) {
  struct Case {
    std::string label, bytes, text;
  };
  // A mark FF FE or FE FF selects UTF-16 and is dropped. Without a mark, even-length input of at
  // least 4 bytes whose units have zero bytes in half the places is read as UTF-16. A failed
  // UTF-16 decode falls back to UTF-8, where invalid bytes become U+FFFD and a UTF-8 mark is kept.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"one invalid byte", "\xFF", "\uFFFD"},
      {"mark only", "\xFF\xFE", ""},
      {"little-endian mark", "\xFF\xFE" "a\0b\0"s, "ab"},
      {"big-endian mark", "\xFE\xFF" "\0a\0b"s, "ab"},
      {"mark with odd rest is UTF-8", "\xFF\xFE" "a", "\uFFFD\uFFFD" "a"},
      {"zero second bytes", std::string("a\0b\0", 4), "ab"},
      {"zero first bytes", std::string("\0a\0b", 4), "ab"},
      {"half the units zero is enough", std::string("a\0bc", 4), "a\u6362"},
      {"unpaired surrogate falls back", "a\0\x3D\xD8"s, "a\0=\uFFFD"s},
      {"two bytes never UTF-16", std::string("a\0", 2), std::string("a\0", 2)},
      {"odd length never UTF-16", std::string("a\0b\0c", 5), std::string("a\0b\0c", 5)},
      {"UTF-8 mark kept", "\xEF\xBB\xBFx", "\uFEFFx"},
      {"truncated sequence", "a\xE2\x82", "a\uFFFD"},
      {"surrogate in UTF-8", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(script_source_text(bytes_of(c.bytes)), c.text);
  }
}

// The first line is taken without decoding the rest, but the reading must still be the one
// chosen over the whole content: a line feed late in the file, zero bytes after the first
// line and a surrogate far away all change it.
TEST(ScriptSourceTextTest, FirstLineAgreesWithWholeText) {
  // The reference decodes everything and cuts at the first line feed. An empty line or no line
  // feed yields the whole text or nothing.
  const auto expected = [](const std::string& bytes) {
    const std::string text = script_source_text(bytes_of(bytes));
    return text.substr(0, text.find('\n'));
  };
  std::vector<std::string> inputs = {
      "", "\n", "#!/bin/sh\r\nrest", "\xFF\xFE" "#\0!\0s\0h\0\n\0x\0"s, "\xFE\xFF" "\0#\0!\0\n\0x"s,
      "\xFF\xFE" "#\0!\0" "\x3D\xD8"s, "#\0!\0s\0h\0\n\0x\0"s, "#\0!\0s\0h\0\n\0x\0\x00\xDE"s,
      "\0#\0!\0\n\0a"s, "#!/bin/sh\n" + std::string(64, '\0'), "a\xE2\x82\nb", "\xEF\xBB\xBF#!x"};
  std::mt19937 random(7);
  // The alphabet is weighted toward zero bytes and also holds line breaks, marks, surrogate-range
  // bytes and a truncated UTF-8 sequence, which are the inputs that flip the encoding choice.
  const std::string alphabet("\0\0\0\n\r#!ab\xD8\xDC\xFF\xFE\xE2\x82 "s);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(random() % 40, '\0');
    for (char& c : bytes) c = alphabet[random() % alphabet.size()];
    inputs.push_back(bytes);
  }
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_EQ(script_source_first_line(bytes_of(bytes)), expected(bytes));
  }
}

// The interpreter-line test reads characters one by one until it knows; it must agree with
// trimming the whole first line.
TEST(ScriptSourceTextTest, InterpreterLineAgreesWithTheFirstLine) {
  // Reference check: take the decoded first line, strip leading U+FEFF marks and Unicode white
  // space, require "#!", then look for "sh" or "node" in the lowercased rest.
  const auto expected = [](const std::string& bytes) {
    const std::string text = script_source_text(bytes_of(bytes));
    std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    while (line.starts_with("\uFEFF")) line.remove_prefix(3);
    line = kelvanor::common::text::trim_unicode_white_space(line);
    if (!line.starts_with("#!")) return false;
    std::string rest(line.substr(2));
    kelvanor::common::ascii::lower_in_place(rest);
    return rest.find("sh") != std::string::npos || rest.find("node") != std::string::npos;
  };
  std::vector<std::string> inputs = {"#!/bin/sh", " \t#!sh", "\xEF\xBB\xBF\xEF\xBB\xBF #!/usr/bin/env node",
                                     "\xEF\xBB\xBF \xEF\xBB\xBF#!sh", "\n#!/bin/sh", "\xE3\x80\x80#!sh",
                                     "\xFF\xFE \0#\0!\0s\0h\0"s, std::string(40, '\0')};
  std::mt19937 random(11);
  // The pieces mix marks, ideographic space, line breaks, zero bytes and a lone surrogate-range
  // byte with the words the check looks for.
  const std::vector<std::string> pieces = {"#", "!", "sh", "node", " ", "\t", "\n", "\r", "\xEF\xBB\xBF", "\0",
                                           "\xFF\xFE", "x", "\xE3\x80\x80", "\xD8"};
  for (int i = 0; i < 3000; ++i) {
    std::string bytes;
    for (size_t k = random() % 8; k > 0; --k) bytes += pieces[random() % pieces.size()];
    inputs.push_back(bytes);
  }
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_EQ(has_interpreter_line(bytes_of(bytes)), expected(bytes));
  }
}

TEST(ScriptSourceTextTest, Utf16DecodingIsStrict) {
  // A surrogate pair decodes to one code point in either byte order.
  EXPECT_EQ(decode_utf16_source(bytes_of("\x3D\xD8\x00\xDE"sv), true), "\U0001F600");
  EXPECT_EQ(decode_utf16_source(bytes_of("\xD8\x3D\xDE\x00"sv), false), "\U0001F600");
  EXPECT_EQ(decode_utf16_source(bytes_of(""), true), "");
  // An odd length, a lead surrogate without a trail, or a trail without a lead gives no value
  // rather than replacement characters.
  EXPECT_FALSE(decode_utf16_source(bytes_of("abc"), true));
  EXPECT_FALSE(decode_utf16_source(bytes_of("\x3D\xD8"), true));          // lead at the end
  EXPECT_FALSE(decode_utf16_source(bytes_of("\x3D\xD8" "a\0"sv), true));    // lead without trail
  EXPECT_FALSE(decode_utf16_source(bytes_of("\x00\xDE" "a\0"sv), true));    // trail without lead
}

TEST(HeuristicAnalyzerTest, PresetsByLevel) {
  // Level 0 and Off give no analyzer at all.
  EXPECT_FALSE(HeuristicAnalyzer::from_sensitivity(0));
  EXPECT_FALSE(HeuristicAnalyzer::from_level(HeuristicLevel::Off));
  struct Preset {
    HeuristicLevel level;
    uint8_t number;
    double entropy;
    uint32_t score;
  };
  for (const Preset& p : {Preset{HeuristicLevel::Low, 1, 0.90, 80}, Preset{HeuristicLevel::Medium, 2, 0.85, 60},
                          Preset{HeuristicLevel::High, 3, 0.75, 40}}) {
    // Both constructors must give identical settings for the same level.
    for (const auto& analyzer : {HeuristicAnalyzer::from_level(p.level), HeuristicAnalyzer::from_sensitivity(p.number)}) {
      ASSERT_TRUE(analyzer);
      EXPECT_EQ(analyzer->entropy_threshold, p.entropy);
      EXPECT_EQ(analyzer->score_threshold, p.score);
      EXPECT_EQ(analyzer->sensitivity, p.number);
    }
  }
  // A level above the scale gets the most sensitive preset rather than switching heuristics off.
  EXPECT_EQ(HeuristicAnalyzer::from_sensitivity(7)->score_threshold, 40u);
}

}  // namespace
