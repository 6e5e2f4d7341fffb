#include "common/types_json.hpp"

namespace kelvanor::common::json {

bool Codec<types::SystemTime>::convert(const types::json_detail::EpochOffset& offset, types::SystemTime& out,
                                       std::string& error) {
  constexpr uint32_t kNanosPerSecond = 1'000'000'000;
  const uint64_t carry = offset.nanos_since_epoch / kNanosPerSecond;
  if (offset.secs_since_epoch > UINT64_MAX - carry) {
    error = "overflow deserializing SystemTime epoch offset";
    return false;
  }
  const auto time =
      types::SystemTime::from_unix(offset.secs_since_epoch + carry, offset.nanos_since_epoch % kNanosPerSecond);
  if (!time) {
    error = "overflow deserializing SystemTime";
    return false;
  }
  out = *time;
  return true;
}

}  // namespace kelvanor::common::json

namespace kelvanor::common::types {

json::JsonResult<void> serialize(const SignatureEntry& entry, std::string& out) {
  return json::append_compact(out, entry);
}

json::JsonResult<void> serialize(const std::vector<SignatureEntry>& entries, std::string& out) {
  return json::append_compact(out, entries);
}

void serialize(ThreatCategory category, std::string& out) { json::append_quoted(out, json::word_of(category)); }
void serialize(Severity severity, std::string& out) { json::append_quoted(out, json::word_of(severity)); }

json::JsonResult<SignatureEntry> deserialize_signature_entry(std::string_view text) {
  return json::from_text<SignatureEntry>(text);
}
json::JsonResult<SignatureEntry> deserialize_signature_entry_value(const nlohmann::json& value) {
  return json::from_tree<SignatureEntry>(value);
}
json::JsonResult<SignatureEntry> deserialize_signature_entry_value(const nlohmann::ordered_json& value) {
  return json::from_tree<SignatureEntry>(value);
}
json::JsonResult<std::vector<SignatureEntry>> deserialize_signature_entries(std::string_view text) {
  return json::from_text<std::vector<SignatureEntry>>(text);
}
json::JsonResult<std::vector<SignatureEntry>> deserialize_signature_entries_value(const nlohmann::json& value) {
  return json::from_tree<std::vector<SignatureEntry>>(value);
}

json::JsonResult<nlohmann::json> to_json_value(const ScanResult& result) { return json::to_tree(result); }
json::JsonResult<nlohmann::json> to_json_value(const std::vector<ScanResult>& results) {
  return json::to_tree(results);
}
json::JsonResult<nlohmann::json> to_json_value(const Threat& threat) { return json::to_tree(threat); }
json::JsonResult<nlohmann::json> to_json_value(const std::vector<Threat>& threats) { return json::to_tree(threats); }
json::JsonResult<nlohmann::json> to_json_value(const ArchiveInspection& inspection) {
  return json::to_tree(inspection);
}
json::JsonResult<nlohmann::json> to_json_value(const FirewallRule& rule) { return json::to_tree(rule); }
json::JsonResult<nlohmann::json> to_json_value(const std::vector<FirewallRule>& rules) {
  return json::to_tree(rules);
}

}  // namespace kelvanor::common::types
