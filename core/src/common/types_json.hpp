#pragma once
// The JSON forms of the shared records: enumerations as their variant names, times as
// {"secs_since_epoch", "nanos_since_epoch"}, the compact form of a signature entry (part of
// signed and hashed bytes), its strict reader on both paths, and the generic sorted-key form
// of scan results, threats, archive summaries and firewall rules.

#include <array>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "common/types.hpp"

namespace kelvanor::common::types::json_detail {
// A time as written: whole seconds and nanoseconds since 1970.
struct EpochOffset {
  uint64_t secs_since_epoch = 0;
  uint32_t nanos_since_epoch = 0;
};
}  // namespace kelvanor::common::types::json_detail

namespace kelvanor::common::json {

template <>
struct Enum<types::ThreatCategory> {
  static constexpr std::string_view name = "ThreatCategory";
  static constexpr std::array<std::string_view, 10> words = {
      "Virus", "Worm", "Trojan", "Ransomware", "Spyware", "Adware", "Rootkit", "NetworkThreat", "Suspicious", "Unknown"};
};
template <>
struct Enum<types::Severity> {
  static constexpr std::string_view name = "Severity";
  static constexpr std::array<std::string_view, 5> words = {"Info", "Low", "Medium", "High", "Critical"};
};
template <>
struct Enum<types::DetectionMethod> {
  static constexpr std::string_view name = "DetectionMethod";
  static constexpr std::array<std::string_view, 5> words = {"Signature", "Heuristic", "Behavioral", "Cloud",
                                                            "Firewall"};
};
template <>
struct Enum<types::Action> {
  static constexpr std::string_view name = "Action";
  static constexpr std::array<std::string_view, 6> words = {"Quarantined", "Deleted", "Blocked",
                                                            "Allowed",     "Ignored", "Cleaned"};
};
template <>
struct Enum<types::ArchiveFormat> {
  static constexpr std::string_view name = "ArchiveFormat";
  static constexpr std::array<std::string_view, 4> words = {"zip", "tar", "tar_gzip", "gzip"};
};
template <>
struct Enum<types::Direction> {
  static constexpr std::string_view name = "Direction";
  static constexpr std::array<std::string_view, 3> words = {"Inbound", "Outbound", "Both"};
};
template <>
struct Enum<types::Protocol> {
  static constexpr std::string_view name = "Protocol";
  static constexpr std::array<std::string_view, 3> words = {"Tcp", "Udp", "Both"};
};
template <>
struct Enum<types::RuleAction> {
  static constexpr std::string_view name = "RuleAction";
  static constexpr std::array<std::string_view, 3> words = {"Allow", "Block", "Log"};
};
template <>
struct Enum<types::HeuristicLevel> {
  static constexpr std::string_view name = "HeuristicLevel";
  static constexpr std::array<std::string_view, 4> words = {"Off", "Low", "Medium", "High"};
};

template <>
struct Record<types::json_detail::EpochOffset> {
  using T = types::json_detail::EpochOffset;
  static constexpr std::string_view name = "SystemTime";
  static constexpr std::string_view length_expecting = "struct SystemTime";
  static constexpr auto fields = std::tuple{required("secs_since_epoch", &T::secs_since_epoch),
                                            required("nanos_since_epoch", &T::nanos_since_epoch)};
};

// A time: an object (or two-element array) of seconds and nanoseconds since 1970. Reading
// carries whole seconds out of the nanoseconds and drops what is below 100 ns; a time before
// 1970 cannot be written.
template <>
struct Codec<types::SystemTime> {
  static bool read(TextReader& r, types::SystemTime& out);
  static bool read(TreeReader& t, const nlohmann::json& n, types::SystemTime& out);
  static bool read(TreeReader& t, const nlohmann::ordered_json& n, types::SystemTime& out);
  static void write(Writer& w, const types::SystemTime& v);
  static bool to_tree(const types::SystemTime& v, nlohmann::json& out, std::string& error);
  static bool to_tree(const types::SystemTime& v, nlohmann::ordered_json& out, std::string& error);
};

template <>
struct Record<types::ArchiveInspection> {
  using T = types::ArchiveInspection;
  static constexpr std::string_view name = "ArchiveInspection";
  static constexpr auto fields = std::tuple{required("format", &T::format),
                                            required("entries_inspected", &T::entries_inspected),
                                            required("non_regular_entries_skipped", &T::non_regular_entries_skipped)};
};

template <>
struct Record<types::Threat> {
  using T = types::Threat;
  static constexpr std::string_view name = "Threat";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),           required("name", &T::name),
      required("category", &T::category), required("severity", &T::severity),
      required("file_path", &T::file_path), required("hash", &T::hash),
      required("detected_by", &T::detected_by), required("detected_at", &T::detected_at),
      optional("action_taken", &T::action_taken)};
};

template <>
struct Record<types::ScanResult> {
  using T = types::ScanResult;
  static constexpr std::string_view name = "ScanResult";
  static constexpr auto fields = std::tuple{
      required("file_path", &T::file_path),
      required("file_size", &T::file_size),
      required("hash", &T::hash),
      required("threats", &T::threats),
      required("scan_time_ms", &T::scan_time_ms),
      required("is_infected", &T::is_infected),
      optional("archive_inspection", &T::archive_inspection).omit_if_none()};
};

// Keys that are none of the twelve are skipped with their values.
template <>
struct Record<types::SignatureEntry> {
  using T = types::SignatureEntry;
  static constexpr std::string_view name = "SignatureEntry";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("name", &T::name),
      required("category", &T::category),
      required("severity", &T::severity),
      optional("hash", &T::hash),
      optional("md5", &T::md5),
      optional("yara_rule", &T::yara_rule),
      optional("pattern", &T::pattern),
      optional("file_size_min", &T::file_size_min),
      optional("file_size_max", &T::file_size_max),
      required("version", &T::version),
      required("added_at", &T::added_at)};
};

template <>
struct Record<types::FirewallRule> {
  using T = types::FirewallRule;
  static constexpr std::string_view name = "FirewallRule";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),           required("name", &T::name),
      required("enabled", &T::enabled), required("direction", &T::direction),
      required("protocol", &T::protocol), required("local_port", &T::local_port),
      required("remote_port", &T::remote_port), required("remote_addr", &T::remote_addr),
      required("app_path", &T::app_path), required("action", &T::action),
      required("priority", &T::priority), required("created_at", &T::created_at)};
};

// The entry points of these records are compiled once, in types_json.cpp.
extern template struct Codec<types::json_detail::EpochOffset>;
extern template struct Codec<types::ArchiveInspection>;
extern template struct Codec<types::Threat>;
extern template struct Codec<types::ScanResult>;
extern template struct Codec<types::SignatureEntry>;
extern template struct Codec<types::FirewallRule>;

}  // namespace kelvanor::common::json

namespace kelvanor::common::types {

// Compact writers: append to `out`, or leave it as it was on failure (a time before 1970).
json::JsonResult<void> serialize(const SignatureEntry& entry, std::string& out);
json::JsonResult<void> serialize(const std::vector<SignatureEntry>& entries, std::string& out);
void serialize(ThreatCategory category, std::string& out);
void serialize(Severity severity, std::string& out);

// Strict readers of a signature entry and of a list of entries, from text (messages with
// positions) or from a parsed tree (the _value forms; messages without positions).
json::JsonResult<SignatureEntry> deserialize_signature_entry(std::string_view text);
json::JsonResult<SignatureEntry> deserialize_signature_entry_value(const nlohmann::json& value);
json::JsonResult<SignatureEntry> deserialize_signature_entry_value(const nlohmann::ordered_json& value);
json::JsonResult<std::vector<SignatureEntry>> deserialize_signature_entries(std::string_view text);
json::JsonResult<std::vector<SignatureEntry>> deserialize_signature_entries_value(const nlohmann::json& value);

// The generic forms, whose objects print their keys in ascending byte order.
json::JsonResult<nlohmann::json> to_json_value(const ScanResult& result);
json::JsonResult<nlohmann::json> to_json_value(const std::vector<ScanResult>& results);
json::JsonResult<nlohmann::json> to_json_value(const Threat& threat);
json::JsonResult<nlohmann::json> to_json_value(const std::vector<Threat>& threats);
json::JsonResult<nlohmann::json> to_json_value(const ArchiveInspection& inspection);
json::JsonResult<nlohmann::json> to_json_value(const FirewallRule& rule);
json::JsonResult<nlohmann::json> to_json_value(const std::vector<FirewallRule>& rules);

}  // namespace kelvanor::common::types
