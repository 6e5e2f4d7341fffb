/*
 * Binds the cleanup plan, its items and the selection file's object shape to the shared JSON codec
 * through field tables, and builds every plan text operation on them: pretty writing, the seal
 * digest, and reading plan files, plan slices and selection files. Each table fixes member order
 * for reading, writing and digesting alike. The digest comes from calculate_plan_integrity and is
 * the input confirmation_token takes, so the token can only be made after it. Codec failures are
 * returned as Parse.
 */
#include "disk_analyzer/cleanup/plan.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "common/digest.hpp"
#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "disk_analyzer/cleanup/enums_json.hpp"
#include "disk_analyzer/models_json.hpp"

namespace cleanup = kelvanor::disk_analyzer::cleanup;

namespace kelvanor::common::json {

template <>
struct Record<cleanup::CleanupPlanItem> {
  using T = cleanup::CleanupPlanItem;
  static constexpr std::string_view name = "CleanupPlanItem";
  // This order is the order of both text forms and so of the digest input; moving a member changes
  // every plan's digest. The two optional members have no omit rule, so an absent value is written
  // as null.
  static constexpr auto fields = std::tuple{
      required("candidate_id", &T::candidate_id),
      required("source_path", &T::source_path),
      required("canonical_source_path", &T::canonical_source_path),
      required("recovery_path", &T::recovery_path),
      required("category", &T::category),
      required("action_class", &T::action_class),
      required("action", &T::action),
      required("logical_bytes", &T::logical_bytes),
      required("allocated_bytes", &T::allocated_bytes),
      optional("modified_at_unix", &T::modified_at_unix),
      required("physical_identity", &T::physical_identity),
      required("parent_identity", &T::parent_identity),
      required("content_sha256", &T::content_sha256),
      optional("duplicate_group_id", &T::duplicate_group_id),
  };
};

template <>
struct Record<cleanup::CleanupPlan> {
  using T = cleanup::CleanupPlan;
  static constexpr std::string_view name = "CleanupPlan";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("document_type", &T::document_type),
      required("plan_id", &T::plan_id),
      required("report_session_id", &T::report_session_id),
      required("created_at", &T::created_at),
      defaulted("selection_mode", &T::selection_mode, cleanup::CleanupSelectionMode::Explicit).omit_if_default(),
      optional("target_bytes", &T::target_bytes).omit_if_none(),
      required("scope_roots", &T::scope_roots),
      required("items", &T::items),
      required("potential_bytes", &T::potential_bytes),
      required("integrity_sha256", &T::integrity_sha256).seal(),
      required("confirmation_token", &T::confirmation_token).seal(),
  };
};

template <>
struct Record<cleanup::CleanupSelection> {
  using T = cleanup::CleanupSelection;
  static constexpr std::string_view name = "CleanupSelection";
  static constexpr auto fields = std::tuple{required("candidate_ids", &T::candidate_ids)};
};

}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::cleanup {

namespace json = common::json;
namespace json_input = common::json_input;

std::string_view display_name(CleanupSelectionMode v) {
  switch (v) {
    case CleanupSelectionMode::Explicit: return "Explicit";
    case CleanupSelectionMode::RecommendedAll: return "RecommendedAll";
    case CleanupSelectionMode::TargetBytes: return "TargetBytes";
  }
  // Reached only for a value outside the enumeration; it falls back to the default mode's name.
  return "Explicit";
}

// Both text forms and the digest's input come from the field table above, so the order of
// reading, writing and digesting cannot drift apart.
Result<void> CleanupPlan::serialize(json::Sink& sink) const {
  // Invalid UTF-8 in a text is replaced instead of failing the write, so a path that is not UTF-8
  // still serializes.
  if (auto done = json::write(sink, *this, json::WriteOptions{json::Style::Pretty, json::InvalidUtf8::Replace});
      !done) {
    return KelvanorError::Parse(done.error().to_string());
  }
  return ok();
}

Result<std::string> plan_to_pretty(const CleanupPlan& plan) {
  std::string out;
  json::StringSink sink(out);
  if (auto written = plan.serialize(sink); !written) return written.error();
  return out;
}

Result<std::string> calculate_plan_integrity(const CleanupPlan& plan) {
  // Both seal members written empty: the digest's input, without copying a plan that may be
  // hundreds of MiB.
  auto digest = json::seal_sha256(plan);
  if (!digest) return KelvanorError::Parse(digest.error().to_string());
  return std::move(*digest);
}

std::string confirmation_token(std::string_view digest) {
  // A digest beginning "0a1b2c3d4e5f6789" gives "CONFIRM-CLEANUP-0A1B2C3D4E5F".
  return std::string(kConfirmationTokenPrefix) + common::ascii::to_upper(digest.substr(0, kConfirmationTokenDigits));
}

Result<void> validate_candidate_id(std::string_view candidate_id) {
  // Any length but 32, or any upper-case hexadecimal digit, is refused.
  if (!common::digest::is_lower_hex(candidate_id, 32)) {
    return KelvanorError::Config(fmt::format("invalid cleanup candidate ID: {}", candidate_id));
  }
  return ok();
}

// Adapts TextReader::read to the callback shape the bounded JSON input takes.
bool read_cleanup_plan(json::TextReader& reader, CleanupPlan& out) { return reader.read(out); }

Result<CleanupPlan> read_cleanup_plan_file(const std::filesystem::path& path) {
  return json_input::read_json_file<CleanupPlan>(path, json_input::kDiskCleanupArtifact, read_cleanup_plan);
}

Result<CleanupPlan> parse_cleanup_plan(std::string_view bytes) {
  return json_input::parse_json_slice<CleanupPlan>(bytes, json_input::kDiskCleanupArtifact, read_cleanup_plan);
}

Result<std::vector<std::string>> read_cleanup_selection(const nlohmann::json& value) {
  // A bare list, whose elements must all be texts.
  if (value.is_array()) {
    auto ids = json::from_tree<std::vector<std::string>>(value);
    if (!ids) return KelvanorError::Parse(ids.error().to_string());
    return std::move(*ids);
  }
  // The object shape, read through the CleanupSelection table.
  if (value.is_object()) {
    auto selection = json::from_tree<CleanupSelection>(value);
    if (!selection) return KelvanorError::Parse(selection.error().to_string());
    return std::move(selection->candidate_ids);
  }
  // Anything else, such as a number or a text, is refused with the type the node has.
  return KelvanorError::Parse(json::msg::invalid_type(json::describe_node(value),
                                                      "a list of candidate IDs or struct CleanupSelection"));
}

Result<std::vector<std::string>> read_cleanup_selection_file(const std::filesystem::path& path) {
  // Read as a generic value first, because the file may have either shape.
  auto value = json_input::read_json_file<nlohmann::json>(path, json_input::kDiskCleanupSelection);
  if (!value) return value.error();
  return read_cleanup_selection(*value);
}

}  // namespace kelvanor::disk_analyzer::cleanup
