#pragma once
// Records and enumerations shared across the engine: scan results and threats, signature
// definitions, firewall rules and the engine configuration. Their JSON forms live in
// common/types_json.hpp so that users of the plain records do not pull in a JSON library.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvanor::common::types {

enum class ThreatCategory { Virus, Worm, Trojan, Ransomware, Spyware, Adware, Rootkit, NetworkThreat, Suspicious, Unknown };
enum class Severity { Info, Low, Medium, High, Critical };
enum class DetectionMethod { Signature, Heuristic, Behavioral, Cloud, Firewall };
enum class Action { Quarantined, Deleted, Blocked, Allowed, Ignored, Cleaned };
enum class ArchiveFormat { Zip, Tar, TarGzip, Gzip };
enum class Direction { Inbound, Outbound, Both };
enum class Protocol { Tcp, Udp, Both };
enum class RuleAction { Allow, Block, Log };
enum class HeuristicLevel { Off, Low, Medium, High };

// Variant names ("Virus", "Critical"...); "zip", "tar", "tar_gzip", "gzip" for ArchiveFormat.
// They are the JSON words of common/types_json.hpp, the one table of each enumeration.
std::string_view to_string(ThreatCategory v);
std::string_view to_string(Severity v);
std::string_view to_string(DetectionMethod v);
std::string_view to_string(Action v);
std::string_view to_string(ArchiveFormat v);
std::string_view to_string(Direction v);
std::string_view to_string(Protocol v);
std::string_view to_string(RuleAction v);
std::string_view to_string(HeuristicLevel v);

// A point in UTC at a resolution of 100 nanoseconds, counted from 1601-01-01.
struct SystemTime {
  int64_t ticks_since_1601 = 0;

  static constexpr int64_t kTicksPerSecond = 10'000'000;
  static constexpr int64_t kUnixEpochTicks = 116'444'736'000'000'000;  // 1970-01-01 in 1601 ticks

  static SystemTime now();
  static SystemTime unix_epoch() { return {kUnixEpochTicks}; }
  // Seconds and nanoseconds since 1970; whole seconds in `nanos` carry over, nanoseconds
  // below 100 are dropped; nullopt beyond the representable range.
  static std::optional<SystemTime> from_unix(uint64_t secs, uint32_t nanos);
  // Fails (nullopt) for a time before 1970.
  std::optional<uint64_t> unix_secs() const;
  uint32_t unix_subsec_nanos() const;

  auto operator<=>(const SystemTime&) const = default;
};

struct ArchiveInspection {
  ArchiveFormat format = ArchiveFormat::Zip;
  uint64_t entries_inspected = 0;
  uint64_t non_regular_entries_skipped = 0;

  bool operator==(const ArchiveInspection&) const = default;
};

struct Threat {
  std::string id;
  std::string name;
  ThreatCategory category = ThreatCategory::Unknown;
  Severity severity = Severity::Info;
  std::string file_path;
  std::string hash;
  DetectionMethod detected_by = DetectionMethod::Signature;
  SystemTime detected_at;
  std::optional<Action> action_taken;

  bool operator==(const Threat&) const = default;
};

struct ScanResult {
  std::string file_path;
  uint64_t file_size = 0;
  std::string hash;
  std::vector<Threat> threats;
  uint64_t scan_time_ms = 0;
  bool is_infected = false;
  std::optional<ArchiveInspection> archive_inspection;

  bool operator==(const ScanResult&) const = default;
};

struct SignatureEntry {
  std::string id;
  std::string name;
  ThreatCategory category = ThreatCategory::Unknown;
  Severity severity = Severity::Info;
  std::optional<std::string> hash;
  std::optional<std::string> md5;
  std::optional<std::string> yara_rule;
  std::optional<std::vector<uint8_t>> pattern;
  std::optional<uint64_t> file_size_min;
  std::optional<uint64_t> file_size_max;
  uint64_t version = 0;
  SystemTime added_at;

  bool operator==(const SignatureEntry&) const = default;
};

struct FirewallRule {
  std::string id;
  std::string name;
  bool enabled = true;
  Direction direction = Direction::Both;
  Protocol protocol = Protocol::Both;
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  std::string remote_addr;
  std::string app_path;
  RuleAction action = RuleAction::Allow;
  uint32_t priority = 0;
  SystemTime created_at;

  bool operator==(const FirewallRule&) const = default;
};

struct KelvanorConfig {
  std::string quarantine_dir = "/var/kelvanor/quarantine";
  std::string signatures_dir = "/var/kelvanor/signatures";
  HeuristicLevel heuristic_level = HeuristicLevel::Medium;
  // Carried for compatibility with stored configurations; nothing reads them.
  uint32_t max_scan_threads = 0;
  uint8_t reserved_flags = 0;

  static KelvanorConfig default_config() { return {}; }
};

}  // namespace kelvanor::common::types
