#pragma once
// The JSON forms of the network graph's records. The graph neither writes nor reads JSON;
// these let a display take its series and snapshots. Keys are the field names; the points'
// and the snapshot's times are RFC 3339 text in UTC with the fewest fractional digits that
// hold them exactly ("2026-08-01T10:15:30.25+00:00").

#include <string>
#include <string_view>
#include <tuple>

#include "common/json.hpp"
#include "firewall/network_graph.hpp"
#include "firewall/network_json.hpp"
#include "platform/time.hpp"

namespace kelvanor::firewall::network_graph {

// A required instant written and read as RFC 3339 text.
template <class T>
constexpr auto rfc3339_field(std::string_view key, platform::time::Instant T::*member) {
  return common::json::custom<T>(
      key, common::json::Presence::Required,
      [member](auto& in, T& record) {
        std::string text;
        if (!in.read(text)) return false;
        auto instant = platform::time::parse_rfc3339(text);
        if (!instant) return in.fail("invalid RFC 3339 date-time: " + instant.error());
        record.*member = *instant;
        return true;
      },
      [member](auto& out, const T& record) { out.value(platform::time::format_rfc3339(record.*member)); });
}

}  // namespace kelvanor::firewall::network_graph

namespace kelvanor::common::json {

template <>
struct Record<firewall::network_graph::DataPoint> {
  using T = firewall::network_graph::DataPoint;
  static constexpr std::string_view name = "DataPoint";
  static constexpr auto fields =
      std::tuple{firewall::network_graph::rfc3339_field("timestamp", &T::timestamp), required("value", &T::value)};
};

template <>
struct Record<firewall::network_graph::TimeSeries> {
  using T = firewall::network_graph::TimeSeries;
  static constexpr std::string_view name = "TimeSeries";
  static constexpr auto fields =
      std::tuple{required("label", &T::label), required("unit", &T::unit), required("points", &T::points)};
};

template <>
struct Record<firewall::network_graph::NetworkGraphSnapshot> {
  using T = firewall::network_graph::NetworkGraphSnapshot;
  static constexpr std::string_view name = "NetworkGraphSnapshot";
  static constexpr auto fields = std::tuple{
      required("bandwidth_series", &T::bandwidth_series),
      required("connection_series", &T::connection_series),
      required("top_processes", &T::top_processes),
      required("recent_events", &T::recent_events),
      required("alerts", &T::alerts),
      required("bandwidth", &T::bandwidth),
      required("active_connections", &T::active_connections),
      required("total_bytes_sent", &T::total_bytes_sent),
      required("total_bytes_received", &T::total_bytes_received),
      firewall::network_graph::rfc3339_field("timestamp", &T::timestamp)};
};

// The entry points of these records are compiled once, in network_graph_json.cpp.
extern template struct Codec<firewall::network_graph::DataPoint>;
extern template struct Codec<firewall::network_graph::TimeSeries>;
extern template struct Codec<firewall::network_graph::NetworkGraphSnapshot>;

}  // namespace kelvanor::common::json
