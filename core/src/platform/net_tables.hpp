#pragma once
// The kernel's own network tables: the sockets of this network namespace, which process owns
// each, and the byte counters of every network interface.
//
// On Linux they are the text tables under /proc/net ("tcp", "tcp6", "udp", "udp6", "dev")
// and the descriptor folders /proc/PID/fd. Nothing is started and nothing is changed; the
// tables are read as the kernel writes them at that moment. A table the kernel does not
// offer (the IPv6 ones on a system without IPv6) is empty, not an error; a row that does
// not read as the kernel's layout is an error, so a changed layout never passes for an
// empty table.
//
// Memory is bounded by entries: a socket table longer than `max_rows` rows in all is refused
// ("more than {n} sockets are listed"), and only the owners of the sockets asked about are
// kept.
//
// Errors: Io for a table that cannot be opened or read, and InvalidData for a malformed row
// or an overlong table, each naming the table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::platform::net_tables {

enum class Transport { Tcp, Udp };

// One socket as the kernel lists it.
struct SocketRow {
  Transport transport = Transport::Tcp;
  bool ipv6 = false;
  // Network byte order: the first 4 bytes for IPv4, all 16 for IPv6.
  std::array<uint8_t, 16> local_addr{};
  uint16_t local_port = 0;
  std::array<uint8_t, 16> remote_addr{};
  uint16_t remote_port = 0;
  uint8_t state = 0;   // the kernel's connection state number (1 established ... 10 listen)
  uint64_t inode = 0;  // 0 for a socket no descriptor refers to any more (TIME_WAIT)

  bool operator==(const SocketRow&) const = default;
};

inline constexpr size_t kMaxSocketRows = 262'144;

// Every socket of the four tables, in the order tcp, tcp6, udp, udp6 and, within each, the
// kernel's order.
Result<std::vector<SocketRow>> read_socket_table(size_t max_rows = kMaxSocketRows);
// The same from a tree at `proc_root` laid out like /proc.
Result<std::vector<SocketRow>> read_socket_table_in(const std::filesystem::path& proc_root,
                                                    size_t max_rows = kMaxSocketRows);

// The word for a state number: TCP's own names ("ESTABLISHED", "LISTEN", "TIME_WAIT", ...);
// for UDP, "ESTABLISHED" for a connected socket and "UNCONN" for any other; "UNKNOWN" for a
// number the kernel does not use.
std::string_view state_name(Transport transport, uint8_t state);

// The process holding a socket.
struct SocketOwner {
  uint32_t pid = 0;
  std::string name;  // its command name (/proc/PID/comm), may be empty
  std::string path;  // its executable, empty when it cannot be read
};

// For each socket inode of `inodes` that a descriptor of a readable process refers to, that
// process; a socket shared by several processes goes to the lowest process id. Processes
// whose descriptors this process may not read, and processes that end meanwhile, are
// skipped. Fails only when the process table itself cannot be listed.
Result<std::unordered_map<uint64_t, SocketOwner>> socket_owners(const std::unordered_set<uint64_t>& inodes);
Result<std::unordered_map<uint64_t, SocketOwner>> socket_owners_in(const std::filesystem::path& proc_root,
                                                                   const std::unordered_set<uint64_t>& inodes);

// The cumulative byte counters of one network interface.
struct InterfaceCounters {
  std::string name;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;

  bool operator==(const InterfaceCounters&) const = default;
};

// Every interface of this network namespace, loopback included, in the kernel's order.
Result<std::vector<InterfaceCounters>> read_interface_counters();
Result<std::vector<InterfaceCounters>> read_interface_counters_in(const std::filesystem::path& proc_root);

}  // namespace kelvanor::platform::net_tables
