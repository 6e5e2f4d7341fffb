#pragma once
// A scripted network for the monitor and the graph: the connection list, the interface
// totals and the clock of the next cycle, set by the test between polls.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firewall/network.hpp"

namespace kelvanor::testing {

struct FakeNetwork {
  std::vector<firewall::network::NetConnection> listing;
  std::optional<KelvanorError> listing_error;
  firewall::network::InterfaceTotals totals;
  common::types::SystemTime now = common::types::SystemTime::unix_epoch();
  int listings = 0;  // how often the connections were asked for
};

inline firewall::network::MonitorSources fake_sources(const std::shared_ptr<FakeNetwork>& net) {
  return firewall::network::MonitorSources{
      [net]() -> Result<std::vector<firewall::network::NetConnection>> {
        ++net->listings;
        if (net->listing_error) return *net->listing_error;
        return net->listing;
      },
      [net]() -> Result<firewall::network::InterfaceTotals> { return net->totals; },
      [net] { return net->now; }};
}

// 2023-11-14T22:13:20Z plus the given seconds and nanoseconds.
inline common::types::SystemTime at(uint64_t seconds, uint32_t nanos = 0) {
  return *common::types::SystemTime::from_unix(1'700'000'000 + seconds, nanos);
}

inline firewall::network::NetConnection connection(uint32_t pid, uint16_t local_port, std::string remote_addr,
                                                   uint16_t remote_port, std::string state = "ESTABLISHED") {
  firewall::network::NetConnection c;
  c.protocol = "TCP";
  c.local_addr = "10.0.0.5";
  c.local_port = local_port;
  c.remote_addr = std::move(remote_addr);
  c.remote_port = remote_port;
  c.state = std::move(state);
  c.pid = pid;
  c.process_name = pid == 0 ? "" : "proc" + std::to_string(pid);
  c.process_path = pid == 0 ? "" : "/usr/bin/proc" + std::to_string(pid);
  return c;
}

}  // namespace kelvanor::testing
