// Where the monitor's cycles get their data: the kernel's tables of this machine, or a
// connection listing program run within a deadline and an output cap.
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "firewall/ip_address.hpp"
#include "firewall/network.hpp"
#include "platform/bounded_run.hpp"
#include "platform/net_tables.hpp"

namespace kelvanor::firewall::network {

namespace net_tables = platform::net_tables;
using ip_address::IpAddr;

namespace {

// Standard error of a listing program is not looked at; a little is read so that a chatty
// program does not block on it.
constexpr size_t kListingErrorCap = 64u << 10;

// Returns 0 unless the whole text is a decimal that fits uint16_t. For example, "443" gives 443,
// while "65536", "44x" and "*" all give 0.
uint16_t port_or_zero(std::string_view digits) {
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc{} && end == digits.data() + digits.size() ? port : 0;
}

// Bridges RE2's StringPiece to std::string_view without copying; the view is valid only while the
// underlying text lives.
std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

// For IPv4 only the first four of the 16 bytes are read; the other twelve are ignored.
std::string address_text(const std::array<uint8_t, 16>& bytes, bool ipv6) {
  if (ipv6) return IpAddr::v6(bytes).to_string();
  return IpAddr::v4(bytes[0], bytes[1], bytes[2], bytes[3]).to_string();
}

}  // namespace

// Scans for rows shaped as protocol, two numbers, local address.port, remote address.port and
// state. Lines that don't match are skipped silently, so an empty or foreign listing yields an
// empty vector.
std::vector<NetConnection> parse_listing(std::string_view text) {
  static const re2::RE2 kLine(R"((?m)^(tcp|udp)\S*\s+\d+\s+\d+\s+(\S+)\.(\d+)\s+(\S+)\.(\d+)\s+(\S+))");
  std::vector<NetConnection> connections;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece groups[7];
  size_t position = 0;
  while (position < text.size() &&
         kLine.Match(whole, position, text.size(), re2::RE2::UNANCHORED, groups, static_cast<int>(std::size(groups)))) {
    NetConnection c;
    c.protocol = groups[1] == "tcp" ? "TCP" : "UDP";
    c.local_addr = std::string(view(groups[2]));
    c.local_port = port_or_zero(view(groups[3]));
    c.remote_addr = std::string(view(groups[4]));
    c.remote_port = port_or_zero(view(groups[5]));
    c.state = std::string(view(groups[6]));
    connections.push_back(std::move(c));
    // Resumes after the end of this match. Every match consumes at least the protocol and the
    // fields, so position strictly grows, the same line is never returned twice, and the loop
    // ends.
    position = static_cast<size_t>(groups[0].data() + groups[0].size() - text.data());
  }
  return connections;
}

ConnectionSource listing_program_source(ListingProgram program) {
  // The program is captured by value; each call checks the path again and runs the program afresh.
  return [program = std::move(program)]() -> Result<std::vector<NetConnection>> {
    // A relative path is refused before anything is run.
    if (!program.program.is_absolute()) {
      return KelvanorError::Config(
          fmt::format("connection listing program must be an absolute path: {}", program.program.string()));
    }
    // The child inherits this process's environment.
    platform::process::Command command{program.program, program.arguments, platform::process::Environment::Inherit, {}};
    auto ran = platform::bounded_run::run(
        command, platform::bounded_run::Limits{program.deadline, program.output_cap, kListingErrorCap});
    // An error from bounded_run is passed on unchanged.
    if (!ran) return ran.error();
    if (!ran->status.success()) {
      return KelvanorError::Firewall(fmt::format("connection listing program {} failed with {}",
                                                 program.program.string(), ran->status.describe()));
    }
    // Only standard output is parsed, decoded with to_lossy instead of being rejected when it is
    // not valid UTF-8.
    return parse_listing(platform::utf8::to_lossy(ran->output));
  };
}

ConnectionSource system_connection_source() {
  return []() -> Result<std::vector<NetConnection>> {
    auto rows = net_tables::read_socket_table();
    if (!rows) return rows.error();
    // Rows with inode 0 are left out of the owner lookup, and below they never get an owner, so
    // they keep the default pid and names.
    std::unordered_set<uint64_t> inodes;
    for (const auto& row : *rows) {
      if (row.inode != 0) inodes.insert(row.inode);
    }
    // Owners are looked up once for the whole set rather than per row. A failure here fails the
    // entire read, even though the socket rows were already read.
    auto owners = net_tables::socket_owners(inodes);
    if (!owners) return owners.error();
    std::vector<NetConnection> connections;
    connections.reserve(rows->size());
    for (const auto& row : *rows) {
      NetConnection c;
      c.protocol = row.transport == net_tables::Transport::Tcp ? "TCP" : "UDP";
      c.local_addr = address_text(row.local_addr, row.ipv6);
      c.local_port = row.local_port;
      c.remote_addr = address_text(row.remote_addr, row.ipv6);
      c.remote_port = row.remote_port;
      c.state = std::string(net_tables::state_name(row.transport, row.state));
      // The inode check also stops any owner stored under inode 0 from being applied.
      if (const auto owner = owners->find(row.inode); row.inode != 0 && owner != owners->end()) {
        c.pid = owner->second.pid;
        c.process_name = owner->second.name;
        c.process_path = owner->second.path;
      }
      connections.push_back(std::move(c));
    }
    return connections;
  };
}

CounterSource system_counter_source() {
  return []() -> Result<InterfaceTotals> {
    auto interfaces = net_tables::read_interface_counters();
    if (!interfaces) return interfaces.error();
    InterfaceTotals totals;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (const auto& i : *interfaces) {
      // The test i > kMax - total asks whether adding would overflow, without doing the addition.
      // For example, a total of kMax-5 plus 10 gives kMax, and later interfaces leave it there.
      totals.rx_bytes = i.rx_bytes > kMax - totals.rx_bytes ? kMax : totals.rx_bytes + i.rx_bytes;
      totals.tx_bytes = i.tx_bytes > kMax - totals.tx_bytes ? kMax : totals.tx_bytes + i.tx_bytes;
    }
    return totals;
  };
}

MonitorSources system_sources() {
  // Pairs the kernel-table sources with the system clock, in MonitorSources order: connections,
  // counters, clock.
  return MonitorSources{system_connection_source(), system_counter_source(), common::clock::system_clock()};
}

}  // namespace kelvanor::firewall::network
