#pragma once
// The JSON form of a history entry, as "disk history" prints it inside its documents: the
// twelve fields under their names, the kind as its name, absent texts as null (every key is
// always present). Printed through the generic tree, so the keys come out in byte order.

#include "common/json.hpp"
#include "disk_analyzer/history.hpp"

namespace kelvanor::common::json {

template <>
struct Enum<disk_analyzer::history::DiskHistoryKind> {
  static constexpr std::string_view name = "DiskHistoryKind";
  static constexpr auto& words = disk_analyzer::history::kDiskHistoryKindNames;
};

template <>
struct Record<disk_analyzer::history::DiskHistoryEntry> {
  using T = disk_analyzer::history::DiskHistoryEntry;
  static constexpr std::string_view name = "DiskHistoryEntry";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("kind", &T::kind),
      optional("parent_id", &T::parent_id),
      required("status", &T::status),
      required("created_at", &T::created_at),
      required("finished_at", &T::finished_at),
      required("item_count", &T::item_count),
      required("bytes", &T::bytes),
      optional("artifact_path", &T::artifact_path),
      optional("secondary_artifact_path", &T::secondary_artifact_path),
      optional("tertiary_artifact_path", &T::tertiary_artifact_path),
      required("summary", &T::summary),
  };
};

// The entry points of these records are compiled once, in history_json.cpp.
extern template struct Codec<disk_analyzer::history::DiskHistoryEntry>;

}  // namespace kelvanor::common::json
