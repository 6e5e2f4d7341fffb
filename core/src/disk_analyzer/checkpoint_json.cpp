/*
 * Instantiates the JSON codecs of the three checkpoint records, which the header declares extern.
 */
#include "disk_analyzer/checkpoint_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<dc::CheckpointControl>;
template struct Codec<dc::InventoryCheckpoint>;
template struct Codec<dc::AnalysisCheckpoint>;

}  // namespace kelvanor::common::json
