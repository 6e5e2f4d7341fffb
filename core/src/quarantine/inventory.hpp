#pragma once
// What the quarantine store holds and in which condition, and the removal of items outside
// any transaction (delete and purge write no journal event). Every call reads the root
// afresh.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "quarantine/journal_state.hpp"

namespace kelvanor::quarantine::manager {

namespace fs = std::filesystem;

// Every published item (a folder whose own type is a directory and whose name does not
// start with a dot) as its metadata object plus "id", "transaction_state",
// "integrity_state" and "recovery_action", in enumeration order. A missing root lists
// nothing; the first bad item fails the whole call with a text naming it.
Result<std::vector<nlohmann::json>> list_items(const fs::path& root);

// Removes root/id, or when nothing is there root/.id-staging, then flushes the root.
Result<void> delete_store_item(const fs::path& root, std::string_view item_id);

// Removes every folder (and link to a folder, never its target) in the root; files stay.
Result<void> purge_store(const fs::path& root);

// Sum of the sizes of every root entry's "original.bin" (staging copies included).
Result<uint64_t> store_total_size(const fs::path& root);

// The row of the listing's state table for a last event (or none) and a digest check.
struct ItemCondition {
  std::string_view transaction_state;
  std::string_view integrity_state;
  std::string_view recovery_action;
};
ItemCondition item_condition(std::optional<QuarantineTransactionState> last_state, bool digest_matches);

}  // namespace kelvanor::quarantine::manager
