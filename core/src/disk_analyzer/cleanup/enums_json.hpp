/*
 * Specialises the JSON codec's Enum trait for the four cleanup enumerations, pairing each with a
 * type name and a reference to its word table, so every field of these types in a plan or journal
 * table reads and writes as a word.
 */
#pragma once
// The JSON words of the cleanup enumerations, for every cleanup document's field tables.

#include "common/json.hpp"
#include "disk_analyzer/cleanup/journal.hpp"
#include "disk_analyzer/cleanup/plan.hpp"

namespace kelvanor::common::json {

template <>
struct Enum<disk_analyzer::cleanup::CleanupSelectionMode> {
  static constexpr std::string_view name = "CleanupSelectionMode";
  static constexpr auto& words = disk_analyzer::cleanup::kCleanupSelectionModeNames;
};
template <>
struct Enum<disk_analyzer::cleanup::CleanupAction> {
  static constexpr std::string_view name = "CleanupAction";
  static constexpr auto& words = disk_analyzer::cleanup::kCleanupActionNames;
};
template <>
struct Enum<disk_analyzer::cleanup::CleanupItemStatus> {
  static constexpr std::string_view name = "CleanupItemStatus";
  // The table holds one word per enumerator in declaration order, because json_name indexes it by
  // the enumerator's value; a new state needs its word at the matching position.
  static constexpr auto& words = disk_analyzer::cleanup::kCleanupItemStatusNames;
};
template <>
struct Enum<disk_analyzer::cleanup::CleanupRunStatus> {
  static constexpr std::string_view name = "CleanupRunStatus";
  static constexpr auto& words = disk_analyzer::cleanup::kCleanupRunStatusNames;
};

}  // namespace kelvanor::common::json
