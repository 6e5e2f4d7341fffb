/*
 * Builds, writes and reads an item's metadata object. build_item_metadata assembles it from the
 * scan's first threat and the facts gathered while quarantining, and write_private_metadata
 * renders it into a new file. Restore and reconciliation later parse that text with parse_metadata
 * and read single string fields through metadata_string and metadata_source_path.
 */
#include "quarantine/metadata.hpp"

#include <exception>

#include "common/json_codec.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"

namespace kelvanor::quarantine::manager {

namespace json = common::json;
namespace types = common::types;

nlohmann::json build_item_metadata(const types::Threat& threat, const ItemMetadataFacts& facts) {
  nlohmann::json meta = nlohmann::json::object();
  meta["category"] = std::string(types::to_string(threat.category));
  // A detection time with no Unix seconds is recorded as 0.
  meta["detected_at"] = threat.detected_at.unix_secs().value_or(0);
  meta["file_size"] = facts.file_size;
  meta["item_id"] = facts.item_id;
  meta["original_hash"] = facts.original_hash;
  // The scan's own text; a path that is not UTF-8 is kept readable rather than refused.
  meta["original_path"] = platform::utf8::to_lossy(facts.original_path);
  meta["quarantined_at"] = facts.quarantined_at;
  meta["restoration_path"] = facts.restoration_path;
  meta["severity"] = std::string(types::to_string(threat.severity));
  meta["threat_id"] = platform::utf8::to_lossy(threat.id);
  meta["threat_name"] = platform::utf8::to_lossy(threat.name);
  return meta;
}

Result<void> write_private_metadata(const fs::path& path, const nlohmann::json& value) {
  std::string text;
  try {
    // A throwing render becomes an error before any file is created, so a failure leaves nothing
    // on disk.
    text = json::dump(value, json::Style::Pretty);
  } catch (const std::exception& e) {
    return KelvanorError::Quarantine(e.what());
  }
  return platform::files::write_new_file(path, text, 0600);
}

TextResult<nlohmann::json> parse_metadata(std::string_view text) {
  auto tree = json::parse_tree(text);
  if (!tree) return std::unexpected(tree.error().to_string());
  return std::move(*tree);
}

std::optional<std::string> metadata_string(const nlohmann::json& metadata, std::string_view key) {
  if (!metadata.is_object()) return std::nullopt;
  const auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> metadata_source_path(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return std::nullopt;
  // The key is chosen by presence, not by type. A numeric "restoration_path" yields nothing rather
  // than falling back to "original_path".
  const std::string_view key = metadata.contains("restoration_path") ? "restoration_path" : "original_path";
  return metadata_string(metadata, key);
}

}  // namespace kelvanor::quarantine::manager
