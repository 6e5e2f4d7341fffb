/*
 * Instantiates the JSON codecs of both finding records once, matching the header's extern
 * declarations.
 */
#include "heuristics/injection_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<heuristics::injection::InjectionThreat>;
template struct Codec<heuristics::hollowing::ProcessHollowingThreat>;

}  // namespace kelvanor::common::json
