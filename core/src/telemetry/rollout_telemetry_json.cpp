/*
 * Compiles the JSON codec entry points for the rollout window and aggregate document records once,
 * here.
 */
#include "telemetry/rollout_telemetry_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<updater::rollout_telemetry::RolloutAggregateWindow>;
template struct Codec<updater::rollout_telemetry::RolloutAggregateDocument>;

}  // namespace kelvanor::common::json
