#pragma once
// "meta.json", the metadata document of a quarantine item: built once in the staging folder
// from the scan result, never rewritten, and read back by restore, listing and
// reconciliation. It is a generic JSON object (keys print in byte order); readers look only
// at the keys they need.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "common/types.hpp"

namespace kelvanor::quarantine::manager {

namespace fs = std::filesystem;

// What the metadata records besides the first threat of the scan result.
struct ItemMetadataFacts {
  std::string item_id;
  // The scan result's path exactly as the scan produced it.
  std::string original_path;
  // The normalised SHA-256.
  std::string original_hash;
  // The canonical absolute path of the source.
  std::string restoration_path;
  uint64_t file_size = 0;
  uint64_t quarantined_at = 0;
};

// The eleven-key object: category, detected_at, file_size, item_id, original_hash,
// original_path, quarantined_at, restoration_path, severity, threat_id, threat_name.
nlohmann::json build_item_metadata(const common::types::Threat& threat, const ItemMetadataFacts& facts);

// Renders the value as pretty JSON (two-space indent, no final line end) into a new file
// that is flushed; never replaces an existing file. A rendering failure is Quarantine with
// the writer's message; file failures are Io.
Result<void> write_private_metadata(const fs::path& path, const nlohmann::json& value);

// Parses a metadata text into a generic value; the error is the reader's own message.
TextResult<nlohmann::json> parse_metadata(std::string_view text);

// The value of `key` when it is a string; nothing when absent or of another type.
std::optional<std::string> metadata_string(const nlohmann::json& metadata, std::string_view key);

// The source path a journal must agree with: "restoration_path" when the object has that
// key, else "original_path"; nothing when the chosen key is absent or not a string.
std::optional<std::string> metadata_source_path(const nlohmann::json& metadata);

}  // namespace kelvanor::quarantine::manager
