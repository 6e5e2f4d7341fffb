#pragma once
// Helpers for the file scanner tests: signature entries built in code, a store with the
// built-in test entry, and comparisons that ignore the clock.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "common/types.hpp"
#include "scanner/filescanner.hpp"
#include "signatures/database.hpp"
#include "support/test_support.hpp"

namespace kelvanor::scanner::filescanner::test {

using common::types::KelvanorConfig;
using common::types::ScanResult;
using common::types::SignatureEntry;
using common::types::Threat;
using signatures::database::SignatureDatabase;

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

inline std::string sha256(std::string_view text) { return common::digest::sha256_hex(text); }
inline std::string md5(std::string_view text) { return common::digest::md5_hex(text); }

inline SignatureEntry base_entry(std::string id) {
  SignatureEntry e;
  e.name = "Test." + id;
  e.id = std::move(id);
  e.category = common::types::ThreatCategory::Trojan;
  e.severity = common::types::Severity::High;
  e.version = 1;
  e.added_at = common::types::SystemTime::unix_epoch();
  return e;
}

inline SignatureEntry hash_entry(std::string id, std::string_view content) {
  auto e = base_entry(std::move(id));
  e.hash = sha256(content);
  return e;
}

inline SignatureEntry md5_entry(std::string id, std::string_view content) {
  auto e = base_entry(std::move(id));
  e.md5 = md5(content);
  return e;
}

inline SignatureEntry pattern_entry(std::string id, std::string_view pattern, std::optional<uint64_t> min = {},
                                    std::optional<uint64_t> max = {}) {
  auto e = base_entry(std::move(id));
  e.pattern = std::vector<uint8_t>(pattern.begin(), pattern.end());
  e.file_size_min = min;
  e.file_size_max = max;
  return e;
}

// A rule named `rule_name` that holds when the text occurs.
inline SignatureEntry rule_entry(std::string id, std::string_view rule_name, std::string_view text,
                                 std::optional<uint64_t> min = {}, std::optional<uint64_t> max = {}) {
  auto e = base_entry(std::move(id));
  e.yara_rule = "rule " + std::string(rule_name) + " {\n  strings:\n    $a = \"" + std::string(text) +
                "\"\n  condition:\n    $a\n}";
  e.file_size_min = min;
  e.file_size_max = max;
  return e;
}

inline std::shared_ptr<SignatureDatabase> store_with(const std::vector<SignatureEntry>& entries,
                                                     bool with_defaults = true) {
  auto db = SignatureDatabase::create("unused-store-path");
  if (with_defaults) {
    EXPECT_TRUE(db->load_defaults());
  }
  for (const auto& e : entries) {
    auto added = db->add(e);
    EXPECT_TRUE(added) << e.id << ": " << (added ? "" : added.error().display());
  }
  return db;
}

inline KelvanorConfig config_with(common::types::HeuristicLevel level) {
  KelvanorConfig config;
  config.heuristic_level = level;
  return config;
}

// The clock-dependent parts zeroed, so that two scans of the same files compare equal.
inline ScanResult without_clock(ScanResult result) {
  result.scan_time_ms = 0;
  for (auto& t : result.threats) t.detected_at = {};
  return result;
}

inline DirectoryScanReport without_clock(DirectoryScanReport report) {
  for (auto& r : report.results) r = without_clock(std::move(r));
  return report;
}

inline std::string error_display(const KelvanorError& e) { return e.display(); }

inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace kelvanor::scanner::filescanner::test
