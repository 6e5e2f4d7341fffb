#pragma once
// The JSON forms of the checkpoint records: one field table each, read strictly (unknown and
// repeated keys refused) and written in declaration order.
//
// The file form leaves `inventory` and `final_report` out when they are absent and writes an
// absent `last_progress` as null. The seal's stream is the same table without the seal,
// every payload key present (null when absent): both come from this one table, so the two
// can never list different members.

#include "common/json.hpp"
#include "disk_analyzer/checkpoint.hpp"
#include "disk_analyzer/file_records_json.hpp"
#include "disk_analyzer/models_json.hpp"

namespace kelvanor::common::json {

namespace dc = kelvanor::disk_analyzer::checkpoint;

template <>
struct Enum<dc::CheckpointPhase> {
  static constexpr std::string_view name = "CheckpointPhase";
  static constexpr auto& words = dc::kCheckpointPhaseNames;
};
template <>
struct Enum<dc::CheckpointMode> {
  static constexpr std::string_view name = "CheckpointMode";
  static constexpr auto& words = dc::kCheckpointModeNames;
};

template <>
struct Record<dc::CheckpointControl> {
  using T = dc::CheckpointControl;
  static constexpr std::string_view name = "CheckpointControl";
  static constexpr auto fields = std::tuple{
      required("mode", &T::mode),
      required("path", &T::path),
  };
};

template <>
struct Record<dc::InventoryCheckpoint> {
  using T = dc::InventoryCheckpoint;
  static constexpr std::string_view name = "InventoryCheckpoint";
  static constexpr auto fields = std::tuple{
      required("stats", &T::stats),
      required("candidates", &T::candidates),
      required("issues", &T::issues),
      required("category_bytes", &T::category_bytes),
      required("file_records", &T::file_records),
      defaulted("top_directories", &T::top_directories),
      defaulted("top_directories_total_count", &T::top_directories_total_count),
  };
};

template <>
struct Record<dc::AnalysisCheckpoint> {
  using T = dc::AnalysisCheckpoint;
  static constexpr std::string_view name = "AnalysisCheckpoint";
  static constexpr SealStream seal_stream = SealStream::SealLeftOut;
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version),
      required("document_type", &T::document_type),
      required("checkpoint_id", &T::checkpoint_id),
      required("phase", &T::phase),
      required("session_id", &T::session_id),
      required("created_at", &T::created_at),
      required("updated_at", &T::updated_at),
      required("started_at", &T::started_at),
      required("active_elapsed_ms", &T::active_elapsed_ms),
      required("engine_version", &T::engine_version),
      required("rule_set", &T::rule_set),
      required("platform", &T::platform),
      required("config", &T::config),
      optional("last_progress", &T::last_progress),
      optional("inventory", &T::inventory).omit_if_none(),
      optional("final_report", &T::final_report).omit_if_none(),
      required("integrity_sha256", &T::integrity_sha256).seal(),
  };
};

// The entry points of these records are compiled once, in checkpoint_json.cpp.
extern template struct Codec<dc::CheckpointControl>;
extern template struct Codec<dc::InventoryCheckpoint>;
extern template struct Codec<dc::AnalysisCheckpoint>;

}  // namespace kelvanor::common::json
