/*
 * Explicitly instantiates the JSON codecs of the five monitor records once, here. These match the
 * extern template declarations in the header.
 */
#include "firewall/network_json.hpp"

#include "common/json_codec.hpp"

namespace kelvanor::common::json {

template struct Codec<firewall::network::NetConnection>;
template struct Codec<firewall::network::NetEvent>;
template struct Codec<firewall::network::ProcessTraffic>;
template struct Codec<firewall::network::BandwidthStats>;
template struct Codec<firewall::network::NetworkAlert>;

}  // namespace kelvanor::common::json
