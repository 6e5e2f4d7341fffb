/*
 * Describes the monitor's records to the shared JSON codec through two template specializations.
 * Enum gives each enumeration a name and a fixed array of words. Record gives each struct a name
 * and a tuple of field descriptors made with required, each pairing a key with a member pointer.
 * The Codec templates read these specializations. The extern template declarations at the end keep
 * every includer from instantiating those codecs itself, leaving that to the one source file that
 * does.
 */
#pragma once
// The JSON forms of the network monitor's records. The monitor neither writes nor reads JSON;
// these let a host hand its records on or read them back. Keys are the field names; times are
// {"secs_since_epoch", "nanos_since_epoch"}; enumeration values are their names ("Opened",
// "ConnectionBurst", "High").

#include <array>
#include <string_view>
#include <tuple>

#include "common/json.hpp"
#include "common/types_json.hpp"
#include "firewall/network.hpp"

namespace kelvanor::common::json {

template <>
struct Enum<firewall::network::NetEventType> {
  static constexpr std::string_view name = "NetEventType";
  // The array length is part of its type, so adding a word also means changing the count here.
  static constexpr std::array<std::string_view, 2> words = {"Opened", "Closed"};
};

template <>
struct Enum<firewall::network::AlertType> {
  static constexpr std::string_view name = "AlertType";
  static constexpr std::array<std::string_view, 4> words = {"ConnectionBurst", "SuspiciousPort", "DataExfiltration",
                                                            "NewNetworkProcess"};
};

template <>
struct Enum<firewall::network::AlertSeverity> {
  static constexpr std::string_view name = "AlertSeverity";
  static constexpr std::array<std::string_view, 5> words = {"Info", "Low", "Medium", "High", "Critical"};
};

template <>
struct Record<firewall::network::NetConnection> {
  using T = firewall::network::NetConnection;
  static constexpr std::string_view name = "NetConnection";
  // Each key string repeats its member's name, so renaming a member needs the string changed too,
  // or the JSON keys stop matching the field names.
  static constexpr auto fields = std::tuple{
      required("protocol", &T::protocol),         required("local_addr", &T::local_addr),
      required("local_port", &T::local_port),     required("remote_addr", &T::remote_addr),
      required("remote_port", &T::remote_port),   required("state", &T::state),
      required("pid", &T::pid),                   required("process_name", &T::process_name),
      required("process_path", &T::process_path), required("bytes_sent", &T::bytes_sent),
      required("bytes_received", &T::bytes_received), required("first_seen", &T::first_seen),
      required("last_seen", &T::last_seen)};
};

template <>
struct Record<firewall::network::NetEvent> {
  using T = firewall::network::NetEvent;
  static constexpr std::string_view name = "NetEvent";
  // event_type is written and read through the NetEventType words above, so Opened and Closed are
  // its only texts.
  static constexpr auto fields =
      std::tuple{required("event_type", &T::event_type),   required("pid", &T::pid),
                 required("process_name", &T::process_name), required("remote_addr", &T::remote_addr),
                 required("remote_port", &T::remote_port),   required("timestamp", &T::timestamp)};
};

template <>
struct Record<firewall::network::ProcessTraffic> {
  using T = firewall::network::ProcessTraffic;
  static constexpr std::string_view name = "ProcessTraffic";
  static constexpr auto fields = std::tuple{
      required("pid", &T::pid),
      required("process_name", &T::process_name),
      required("process_path", &T::process_path),
      required("remote_endpoints", &T::remote_endpoints),
      required("bytes_sent", &T::bytes_sent),
      required("bytes_received", &T::bytes_received),
      required("first_seen", &T::first_seen),
      required("last_seen", &T::last_seen),
      required("connection_count", &T::connection_count)};
};

template <>
struct Record<firewall::network::BandwidthStats> {
  using T = firewall::network::BandwidthStats;
  static constexpr std::string_view name = "BandwidthStats";
  // The graph snapshot embeds this record under its bandwidth key, so these six fields appear
  // there too.
  static constexpr auto fields =
      std::tuple{required("rx_rate", &T::rx_rate),           required("tx_rate", &T::tx_rate),
                 required("total_rx", &T::total_rx),         required("total_tx", &T::total_tx),
                 required("peak_rx_rate", &T::peak_rx_rate), required("peak_tx_rate", &T::peak_tx_rate)};
};

template <>
struct Record<firewall::network::NetworkAlert> {
  using T = firewall::network::NetworkAlert;
  static constexpr std::string_view name = "NetworkAlert";
  // alert_type and severity go through the AlertType and AlertSeverity word arrays, so a new
  // enumerator needs a word there before it can be written.
  static constexpr auto fields =
      std::tuple{required("alert_type", &T::alert_type),     required("severity", &T::severity),
                 required("pid", &T::pid),                   required("process_name", &T::process_name),
                 required("message", &T::message),           required("details", &T::details),
                 required("timestamp", &T::timestamp)};
};

// The entry points of these records are compiled once, in network_json.cpp.
extern template struct Codec<firewall::network::NetConnection>;
extern template struct Codec<firewall::network::NetEvent>;
extern template struct Codec<firewall::network::ProcessTraffic>;
extern template struct Codec<firewall::network::BandwidthStats>;
extern template struct Codec<firewall::network::NetworkAlert>;

}  // namespace kelvanor::common::json
