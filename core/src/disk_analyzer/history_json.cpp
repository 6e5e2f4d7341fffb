/*
 * Compiles the JSON codec of history entries once, for every includer.
 */
#include "disk_analyzer/history_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<disk_analyzer::history::DiskHistoryEntry>;

}  // namespace kelvanor::common::json
