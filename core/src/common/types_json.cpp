/*
 * Implements the JSON codec for SystemTime and forwards the public entry points of types_json.hpp
 * to the generic codec. Text reading, both tree flavours and both writers share one shape, the
 * EpochOffset pair. convert turns a pair that has been read into a SystemTime, and the writers
 * refuse a time before 1970. serialize, the deserialize functions and to_json_value only call
 * append_compact, from_text, from_tree or to_tree. The explicit Codec instantiations at the end
 * compile the record codecs those calls use, once, in this file.
 */
#include "common/types_json.hpp"

#include <cstdint>

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

namespace {

// The one message both writers give for a time whose unix_secs() is empty.
constexpr std::string_view kBeforeEpoch = "SystemTime must be later than UNIX_EPOCH";

// Whole seconds in the nanoseconds are carried into the seconds first. For example, 5 s and
// 2'500'000'000 ns become 7 s and 500'000'000 ns. The sum is checked against UINT64_MAX before it
// is added. from_unix can still refuse a value that fits in 64 bits, which gives the second
// message.
bool convert(const types::json_detail::EpochOffset& offset, types::SystemTime& out, std::string& error) {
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

// Shared by the nlohmann::json and ordered_json overloads. A shape error comes from t.read itself;
// a range error from convert is handed to t.fail, and that result is returned.
template <Tree J>
bool read_tree_time(TreeReader& t, const J& n, types::SystemTime& out) {
  types::json_detail::EpochOffset offset;
  if (!t.read(n, offset)) return false;
  std::string error;
  return convert(offset, out, error) || t.fail(std::move(error));
}

// On success `out` is replaced by a fresh object with the two keys. On failure `out` is left
// untouched and only `error` is set.
template <Tree J>
bool time_to_tree(const types::SystemTime& v, J& out, std::string& error) {
  const auto secs = v.unix_secs();
  if (!secs) {
    error = kBeforeEpoch;
    return false;
  }
  out = J::object();
  out["secs_since_epoch"] = *secs;
  out["nanos_since_epoch"] = static_cast<uint64_t>(v.unix_subsec_nanos());
  return true;
}

}  // namespace

bool Codec<types::SystemTime>::read(TextReader& r, types::SystemTime& out) {
  types::json_detail::EpochOffset offset;
  if (!r.read(offset)) return false;
  std::string error;
  return convert(offset, out, error) || r.fail(std::move(error));
}

bool Codec<types::SystemTime>::read(TreeReader& t, const nlohmann::json& n, types::SystemTime& out) {
  return read_tree_time(t, n, out);
}

bool Codec<types::SystemTime>::read(TreeReader& t, const nlohmann::ordered_json& n, types::SystemTime& out) {
  return read_tree_time(t, n, out);
}

// After a refused time a null still takes the value's place, so the writer keeps a value in that
// slot while carrying the failure.
void Codec<types::SystemTime>::write(Writer& w, const types::SystemTime& v) {
  const auto secs = v.unix_secs();
  if (!secs) {
    w.fail(std::string(kBeforeEpoch));
    w.null();
    return;
  }
  w.begin_object();
  w.key("secs_since_epoch");
  w.uint(*secs);
  w.key("nanos_since_epoch");
  w.uint(v.unix_subsec_nanos());
  w.end_object();
}

bool Codec<types::SystemTime>::to_tree(const types::SystemTime& v, nlohmann::json& out, std::string& error) {
  return time_to_tree(v, out, error);
}

bool Codec<types::SystemTime>::to_tree(const types::SystemTime& v, nlohmann::ordered_json& out, std::string& error) {
  return time_to_tree(v, out, error);
}

}  // namespace kelvanor::common::json

namespace kelvanor::common::types {

json::JsonResult<void> serialize(const SignatureEntry& entry, std::string& out) {
  return json::append_compact(out, entry);
}

json::JsonResult<void> serialize(const std::vector<SignatureEntry>& entries, std::string& out) {
  return json::append_compact(out, entries);
}

// No failure is possible here: each variant has a word in its Enum table.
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

namespace kelvanor::common::json {

// These match the extern template declarations in the header, so other files link against these
// copies.
template struct Codec<types::json_detail::EpochOffset>;
template struct Codec<types::ArchiveInspection>;
template struct Codec<types::Threat>;
template struct Codec<types::ScanResult>;
template struct Codec<types::SignatureEntry>;
template struct Codec<types::FirewallRule>;

}  // namespace kelvanor::common::json
