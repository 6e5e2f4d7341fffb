// The kernel's network tables: rows in the kernel's hexadecimal layout, owners found through
// the descriptor folders, interface counters, and the refusals of what is not that layout.
#include "platform/net_tables.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace {

namespace net = kelvanor::platform::net_tables;
namespace fs = std::filesystem;
using kelvanor::testing::TempDir;

constexpr const char* kSocketHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

using Bytes = std::array<uint8_t, 16>;

// IPv4 bytes in network order fill the first four of the 16; the rest stay zero.
Bytes v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Writes the given bytes at the end of a zeroed 16-byte address: v6({1}) is ::1, and v6({0xff,
// 0xff, 192, 0, 2, 1}) is the IPv4-mapped ::ffff:192.0.2.1.
Bytes v6(std::initializer_list<uint8_t> tail_from_10) {
  Bytes b{};
  size_t i = 16 - tail_from_10.size();
  for (uint8_t x : tail_from_10) b[i++] = x;
  return b;
}

// An endpoint as the kernel prints it: each 32-bit word of the address from memory in this
// machine's byte order, then the port.
std::string endpoint(const Bytes& address, bool ipv6, uint16_t port) {
  std::string text;
  // IPv4 prints one 32-bit word (8 hex digits) and IPv6 prints four (32 digits).
  for (size_t i = 0; i < (ipv6 ? 16u : 4u); i += 4) {
    uint32_t word = 0;
    std::memcpy(&word, address.data() + i, 4);
    char buffer[9];
    // Nine bytes hold the 8 digits plus the terminator.
    std::snprintf(buffer, sizeof buffer, "%08X", word);
    text += buffer;
  }
  char port_text[6];
  // The port is printed by value in four uppercase hex digits, with no byte swap: 8080 becomes
  // 1F90.
  std::snprintf(port_text, sizeof port_text, "%04X", port);
  return text + ":" + port_text;
}

// One row with the kernel's spacing: slot, local and remote endpoints, state, fixed queue, timer
// and uid columns, then the inode text and trailing columns. The string inode lets a case put
// non-numeric text there.
std::string socket_line(int slot, const std::string& local, const std::string& remote, const char* state,
                        const std::string& inode) {
  return "   " + std::to_string(slot) + ": " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
}
// Numeric-inode form used by the well-formed rows.
std::string socket_line(int slot, const std::string& local, const std::string& remote, const char* state,
                        uint64_t inode) {
  return socket_line(slot, local, remote, state, std::to_string(inode));
}

// Builds a SocketRow in field order, so expectations read like the table columns.
net::SocketRow expected(net::Transport transport, bool ipv6, Bytes local, uint16_t local_port, Bytes remote,
                        uint16_t remote_port, uint8_t state, uint64_t inode) {
  return {transport, ipv6, local, local_port, remote, remote_port, state, inode};
}

// Writes tcp, tcp6 and udp but no udp6; the reader must accept the missing IPv6 table.
TEST(SocketTable, ReadsEveryTableInTheKernelLayout) {
  TempDir proc;
  proc.write("net/tcp", std::string(kSocketHeading) +
                            socket_line(0, endpoint(v4(127, 0, 0, 1), false, 8080), endpoint({}, false, 0), "0A", 501) +
                            socket_line(1, endpoint(v4(10, 0, 0, 5), false, 52345),
                                        endpoint(v4(203, 0, 113, 7), false, 443), "01", 502));
  // An IPv4-mapped IPv6 address as the remote end, checking that the 16 bytes come back unchanged.
  const Bytes mapped = v6({0xff, 0xff, 192, 0, 2, 1});
  proc.write("net/tcp6", std::string(kSocketHeading) +
                             socket_line(0, endpoint(v6({1}), true, 22), endpoint(mapped, true, 40000), "06", 0));
  // The trailing blank line after the udp row must be skipped, not refused.
  proc.write("net/udp", std::string(kSocketHeading) +
                            socket_line(0, endpoint(v4(0, 0, 0, 0), false, 68), endpoint({}, false, 0), "07", 700) +
                            "\n");  // a blank line is nothing
  // No udp6: a system without IPv6 has none.

  auto rows = net::read_socket_table_in(proc.path());
  ASSERT_TRUE(rows) << rows.error().display();
  using net::Transport;
  // Rows keep table order tcp, tcp6, udp. The hex state 0A reads as 10, ports come back from hex
  // to their values, and an all-zero endpoint becomes the zero address and port 0.
  EXPECT_EQ(*rows, (std::vector<net::SocketRow>{
                       expected(Transport::Tcp, false, v4(127, 0, 0, 1), 8080, {}, 0, 10, 501),
                       expected(Transport::Tcp, false, v4(10, 0, 0, 5), 52345, v4(203, 0, 113, 7), 443, 1, 502),
                       expected(Transport::Tcp, true, v6({1}), 22, mapped, 40000, 6, 0),
                       expected(Transport::Udp, false, v4(0, 0, 0, 0), 68, {}, 0, 7, 700),
                   }));
}

TEST(SocketTable, RefusesWhatIsNotTheKernelLayout) {
  const std::string good_local = endpoint(v4(127, 0, 0, 1), false, 80);
  const std::string good_remote = endpoint({}, false, 0);
  struct Case {
    const char* what;
    std::string line;
  };
  // Each line breaks one rule. In "no slot colon", replace(3, 2, "0 ") overwrites the "0:" that
  // follows the three leading spaces. An IPv6-width address is refused in the IPv4 table, and a
  // 5000-character line is refused outright.
  const Case cases[] = {
      {"too few columns", "   0: " + good_local + " " + good_remote + " 0A\n"},
      {"no slot colon", socket_line(0, good_local, good_remote, "0A", 1).replace(3, 2, "0 ")},
      {"address not hexadecimal", socket_line(0, "0100007G:0050", good_remote, "0A", 1)},
      {"address of an IPv6 width", socket_line(0, endpoint(v6({1}), true, 80), good_remote, "0A", 1)},
      {"port of five digits", socket_line(0, "0100007F:00050", good_remote, "0A", 1)},
      {"state of three digits", socket_line(0, good_local, good_remote, "00A", 1)},
      {"inode not a number", socket_line(0, good_local, good_remote, "0A", "12x")},
      {"overlong line", std::string(5000, '1') + "\n"},
  };
  for (const Case& c : cases) {
    TempDir proc;
    proc.write("net/tcp", std::string(kSocketHeading) + c.line);
    proc.write("net/udp", kSocketHeading);
    auto rows = net::read_socket_table_in(proc.path());
    ASSERT_FALSE(rows) << c.what;
    EXPECT_NE(rows.error().display().find("net/tcp line 2 is not in the kernel's layout"), std::string::npos)
        << c.what << ": " << rows.error().display();
  }

  TempDir proc;
  proc.write("net/tcp", std::string(kSocketHeading) + socket_line(0, good_local, good_remote, "0A", 1) +
                            socket_line(1, good_local, good_remote, "0A", 2));
  proc.write("net/udp", kSocketHeading);
  // The second argument caps the number of rows: with two rows, a cap of 2 passes and a cap of 1
  // fails.
  EXPECT_TRUE(net::read_socket_table_in(proc.path(), 2));
  auto overlong = net::read_socket_table_in(proc.path(), 1);
  ASSERT_FALSE(overlong);
  EXPECT_NE(overlong.error().display().find("more than 1 sockets are listed"), std::string::npos);

  // The IPv4 tables are always there; their absence is an error, not an empty table.
  TempDir bare;
  // Only udp is present, so the missing tcp table must fail the read.
  bare.write("net/udp", kSocketHeading);
  EXPECT_FALSE(net::read_socket_table_in(bare.path()));
}

TEST(SocketTable, StateWords) {
  using net::Transport;
  struct Case {
    Transport transport;
    uint8_t state;
    const char* word;
  };
  // TCP numbers map to kernel state names, and 0 and 13 lie outside the known range and give
  // UNKNOWN. UDP uses 7 for UNCONN.
  const Case cases[] = {
      {Transport::Tcp, 1, "ESTABLISHED"}, {Transport::Tcp, 6, "TIME_WAIT"},    {Transport::Tcp, 10, "LISTEN"},
      {Transport::Tcp, 12, "NEW_SYN_RECV"}, {Transport::Tcp, 0, "UNKNOWN"},    {Transport::Tcp, 13, "UNKNOWN"},
      {Transport::Udp, 1, "ESTABLISHED"}, {Transport::Udp, 7, "UNCONN"},
  };
  for (const Case& c : cases) EXPECT_EQ(net::state_name(c.transport, c.state), c.word) << int(c.state);
}

TEST(SocketOwners, LowestProcessHoldingTheSocketWins) {
  TempDir proc;
  // Fakes one process: a comm file ending in a newline, an fd folder, and descriptor links whose
  // targets are text such as socket:[111].
  auto process = [&](const char* pid, const char* comm, std::vector<std::pair<const char*, const char*>> fds) {
    proc.write(std::string(pid) + "/comm", std::string(comm) + "\n");
    fs::create_directories(proc / pid / "fd");
    for (const auto& [fd, target] : fds) fs::create_symlink(target, proc / pid / "fd" / fd);
  };
  // Socket 111 is held by both 20 and 10, and 222 only by 20.
  process("20", "worker", {{"0", "socket:[111]"}, {"1", "socket:[222]"}});
  // 999 is not asked for and /dev/null is no socket, so neither shows up in the answer.
  process("10", "server", {{"3", "socket:[111]"}, {"4", "/dev/null"}, {"5", "socket:[999]"}});
  // Only process 10 gets an exe link, so only its owner entry has a path.
  fs::create_symlink("/usr/bin/server", proc / "10" / "exe");
  fs::create_directories(proc / "30");  // no descriptor folder to read: holds nothing we see

  // 333 is held by no process, so it is left out of the map rather than given an empty owner;
  // hence two entries.
  auto owners = net::socket_owners_in(proc.path(), {111, 222, 333});
  ASSERT_TRUE(owners) << owners.error().display();
  ASSERT_EQ(owners->size(), 2u);
  // 10 beats 20 for inode 111 because the lower process id wins, not the order the folders were
  // created in.
  EXPECT_EQ(owners->at(111).pid, 10u);
  EXPECT_EQ(owners->at(111).name, "server");
  EXPECT_EQ(owners->at(111).path, "/usr/bin/server");
  EXPECT_EQ(owners->at(222).pid, 20u);
  EXPECT_EQ(owners->at(222).path, "");  // its executable cannot be read

  // A root that does not exist is an error, not an empty map.
  EXPECT_FALSE(net::socket_owners_in(proc / "absent", {111}));
}

TEST(InterfaceCounters, ReceiveAndTransmitBytesOfEachInterface) {
  TempDir proc;
  // Two heading lines, then rows "name: counters". The first number after the colon is received
  // bytes and the ninth is transmitted bytes. eth0 has no space after its colon and receives
  // UINT64_MAX, which must not overflow.
  proc.write("net/dev",
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
             "carrier compressed\n"
             "    lo: 1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
             "  eth0:18446744073709551615 5 0 0 0 0 0 0 77 3 0 0 0 0 0 0\n");
  auto counters = net::read_interface_counters_in(proc.path());
  ASSERT_TRUE(counters) << counters.error().display();
  EXPECT_EQ(*counters, (std::vector<net::InterfaceCounters>{{"lo", 1000, 1000}, {"eth0", UINT64_MAX, 77}}));

  proc.write("net/dev", "h1\nh2\n  eth0: 1 2 3\n");
  auto short_row = net::read_interface_counters_in(proc.path());
  ASSERT_FALSE(short_row);
  EXPECT_NE(short_row.error().display().find("net/dev line 3"), std::string::npos);
}

// A listening socket and a connection to it on the loopback address, all held by this process.
struct LoopbackPair {
  // -1 means not opened. The destructor closes only descriptors that are 0 or above, and the test
  // checks server to see if the whole setup worked.
  int listener = -1, client = -1, server = -1;
  uint16_t port = 0;
  // The zeroed port lets bind pick a free one. getsockname writes it back into address, so connect
  // reaches that same port. Any failure returns early and leaves later descriptors at -1.
  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  // Closes the accepted end, the client and the listener in that order, skipping any that never
  // opened.
  ~LoopbackPair() {
    for (int fd : {server, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// A socket's fstat inode is the number in the table's inode column; 0 marks a failed fstat.
uint64_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

TEST(SocketTable, ThisMachineListsALoopbackConnectionWithItsOwner) {
  LoopbackPair pair;
  ASSERT_GE(pair.server, 0) << "no loopback connection could be made";
  // Reads this machine's real tables, which must include the pair just made.
  auto rows = net::read_socket_table();
  ASSERT_TRUE(rows) << rows.error().display();
  const Bytes loopback = v4(127, 0, 0, 1);
  // Looks a row up by inode, since this is how the table links back to the descriptors.
  const auto find = [&](uint64_t inode) {
    return std::find_if(rows->begin(), rows->end(), [&](const net::SocketRow& r) { return r.inode == inode; });
  };
  const auto listening = find(inode_of(pair.listener));
  ASSERT_NE(listening, rows->end());
  EXPECT_EQ(listening->local_addr, loopback);
  EXPECT_EQ(listening->local_port, pair.port);
  EXPECT_EQ(net::state_name(listening->transport, listening->state), "LISTEN");
  const auto client = find(inode_of(pair.client));
  ASSERT_NE(client, rows->end());
  EXPECT_EQ(client->remote_addr, loopback);
  EXPECT_EQ(client->remote_port, pair.port);
  // The client's remote end is the listener's address and port, and the connection shows as
  // ESTABLISHED.
  EXPECT_EQ(net::state_name(client->transport, client->state), "ESTABLISHED");

  // Both inodes are held by this process, so both must resolve to its pid and a non-empty name.
  auto owners = net::socket_owners({inode_of(pair.listener), inode_of(pair.client)});
  ASSERT_TRUE(owners) << owners.error().display();
  ASSERT_EQ(owners->size(), 2u);
  EXPECT_EQ(owners->at(inode_of(pair.client)).pid, static_cast<uint32_t>(::getpid()));
  EXPECT_FALSE(owners->at(inode_of(pair.client)).name.empty());

  auto counters = net::read_interface_counters();
  ASSERT_TRUE(counters) << counters.error().display();
  // The loopback interface must appear among the counters.
  EXPECT_TRUE(std::any_of(counters->begin(), counters->end(), [](const auto& c) { return c.name == "lo"; }));
}

}  // namespace
