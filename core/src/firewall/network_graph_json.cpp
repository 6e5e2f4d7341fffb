/*
 * Explicitly instantiates the JSON codecs of the three graph records once, so files that see only
 * their extern declarations link to these.
 */
#include "firewall/network_graph_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<firewall::network_graph::DataPoint>;
template struct Codec<firewall::network_graph::TimeSeries>;
template struct Codec<firewall::network_graph::NetworkGraphSnapshot>;

}  // namespace kelvanor::common::json
