#include "platform/net_tables.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/processes.hpp"

namespace kelvanor::platform::net_tables {

namespace fs = std::filesystem;
using common::error::IoError;
using common::error::IoErrorKind;
using files::UniqueFd;

namespace {

// No row of the kernel's tables comes near this; a longer line is not one of them.
constexpr size_t kMaxLineBytes = 4096;
// No machine has nearly this many interfaces; a table that lists more is not read whole.
constexpr size_t kMaxInterfaces = 65'536;
// /proc/net/dev: the two heading lines come first.
constexpr size_t kDevHeadingLines = 2;

KelvanorError malformed(const fs::path& table, size_t line_number) {
  return IoError::custom(IoErrorKind::InvalidData,
                         fmt::format("{} line {} is not in the kernel's layout", table.string(), line_number));
}

// Splits at runs of blanks.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && end == text.data() + text.size();
}

// "0100007F" (IPv4) or four such groups (IPv6): each group is a 32-bit word printed from the
// kernel's memory in this machine's byte order, so its bytes in memory order are the
// address's bytes in network order.
bool parse_address(std::string_view hex, bool ipv6, std::array<uint8_t, 16>& out) {
  const size_t groups = ipv6 ? 4 : 1;
  if (hex.size() != groups * 8) return false;
  out = {};
  for (size_t g = 0; g < groups; ++g) {
    uint32_t word = 0;
    if (!parse_number(hex.substr(g * 8, 8), word, 16)) return false;
    std::memcpy(out.data() + g * 4, &word, 4);
  }
  return true;
}

// "0100007F:1F90": the address and the port in hexadecimal.
bool parse_endpoint(std::string_view text, bool ipv6, std::array<uint8_t, 16>& addr, uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return parse_address(text.substr(0, colon), ipv6, addr) && text.size() - colon - 1 == 4 &&
         parse_number(text.substr(colon + 1), port, 16);
}

// One row: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...".
std::optional<SocketRow> parse_socket_row(std::string_view line, Transport transport, bool ipv6) {
  const auto words = words_of(line);
  if (words.size() < 10 || words[0].empty() || words[0].back() != ':') return std::nullopt;
  SocketRow row;
  row.transport = transport;
  row.ipv6 = ipv6;
  if (!parse_endpoint(words[1], ipv6, row.local_addr, row.local_port)) return std::nullopt;
  if (!parse_endpoint(words[2], ipv6, row.remote_addr, row.remote_port)) return std::nullopt;
  if (words[3].size() != 2 || !parse_number(words[3], row.state, 16)) return std::nullopt;
  if (!parse_number(words[9], row.inode, 10)) return std::nullopt;
  return row;
}

// Reads a table line by line, handing each line (without its line feed) and its 1-based
// number to `take`, which answers an error to stop. A missing table is nothing to read when
// `missing_is_empty`.
template <class Take>
Result<void> read_lines(const fs::path& table, bool missing_is_empty, Take&& take) {
  auto opened = files::open_regular_no_follow(table);
  if (!opened) {
    if (missing_is_empty && opened.error().not_found()) return ok();
    return opened.error().to_error(table);
  }
  std::string pending;
  size_t line_number = 0;
  char chunk[16384];
  for (;;) {
    auto n = files::read_some(opened->fd.get(), chunk, sizeof chunk);
    if (!n) return KelvanorError(n.error());
    if (*n == 0) break;
    std::string_view data(chunk, *n);
    while (!data.empty()) {
      const size_t end = data.find('\n');
      pending.append(data.substr(0, end));
      if (pending.size() > kMaxLineBytes) return malformed(table, line_number + 1);
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
      if (auto taken = take(std::string_view(pending), ++line_number); !taken) return taken.error();
      pending.clear();
    }
  }
  if (!pending.empty()) {
    if (auto taken = take(std::string_view(pending), ++line_number); !taken) return taken.error();
  }
  return ok();
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// What a link in a descriptor folder names, or nothing.
std::optional<std::string> read_link_at(int folder, const char* name) {
  char buffer[4096];
  const ssize_t n = ::readlinkat(folder, name, buffer, sizeof buffer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<size_t>(n));
}

// "socket:[12345]" gives 12345.
std::optional<uint64_t> socket_inode(std::string_view target) {
  constexpr std::string_view prefix = "socket:[";
  if (target.size() <= prefix.size() + 1 || target.substr(0, prefix.size()) != prefix || target.back() != ']') {
    return std::nullopt;
  }
  uint64_t inode = 0;
  if (!parse_number(target.substr(prefix.size(), target.size() - prefix.size() - 1), inode, 10)) return std::nullopt;
  return inode;
}

// The socket inodes among one process's descriptors that are asked about. A process that
// cannot be looked into (another user's, or one that ended) holds none that we can see.
std::vector<uint64_t> sockets_of(int process_folder, const std::unordered_set<uint64_t>& inodes) {
  std::vector<uint64_t> found;
  UniqueFd fd_folder(::openat(process_folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_folder) return found;
  const int folder = fd_folder.get();
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(folder));
  if (!stream) return found;
  fd_folder.release();
  while (const dirent* entry = ::readdir(stream.get())) {
    if (entry->d_name[0] == '.') continue;
    const auto target = read_link_at(folder, entry->d_name);
    if (!target) continue;
    const auto inode = socket_inode(*target);
    if (inode && inodes.contains(*inode)) found.push_back(*inode);
  }
  return found;
}

// The first line of /proc/PID/comm, without its line feed.
std::string command_name(int process_folder) {
  UniqueFd fd(::openat(process_folder, "comm", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  char buffer[256];
  auto n = files::read_some(fd.get(), buffer, sizeof buffer);
  if (!n) return {};
  std::string_view text(buffer, *n);
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

Result<std::vector<SocketRow>> read_socket_table_in(const fs::path& proc_root, size_t max_rows) {
  struct Table {
    const char* name;
    Transport transport;
    bool ipv6;
  };
  static constexpr Table kTables[] = {{"tcp", Transport::Tcp, false},
                                      {"tcp6", Transport::Tcp, true},
                                      {"udp", Transport::Udp, false},
                                      {"udp6", Transport::Udp, true}};
  std::vector<SocketRow> rows;
  for (const Table& t : kTables) {
    const fs::path table = proc_root / "net" / t.name;
    auto read = read_lines(table, t.ipv6, [&](std::string_view line, size_t number) -> Result<void> {
      if (number == 1) return ok();  // the heading
      if (line.find_first_not_of(" \t") == std::string_view::npos) return ok();
      auto row = parse_socket_row(line, t.transport, t.ipv6);
      if (!row) return malformed(table, number);
      if (rows.size() == max_rows) {
        return IoError::custom(IoErrorKind::InvalidData,
                               fmt::format("more than {} sockets are listed in {}", max_rows, (proc_root / "net").string()));
      }
      rows.push_back(*row);
      return ok();
    });
    if (!read) return read.error();
  }
  return rows;
}

Result<std::vector<SocketRow>> read_socket_table(size_t max_rows) { return read_socket_table_in("/proc", max_rows); }

std::string_view state_name(Transport transport, uint8_t state) {
  if (transport == Transport::Udp) return state == 1 ? "ESTABLISHED" : "UNCONN";
  static constexpr std::string_view kNames[] = {"ESTABLISHED", "SYN_SENT", "SYN_RECV",   "FIN_WAIT1",
                                                "FIN_WAIT2",   "TIME_WAIT", "CLOSE",     "CLOSE_WAIT",
                                                "LAST_ACK",    "LISTEN",    "CLOSING",   "NEW_SYN_RECV"};
  if (state == 0 || state > std::size(kNames)) return "UNKNOWN";
  return kNames[state - 1];
}

Result<std::unordered_map<uint64_t, SocketOwner>> socket_owners_in(const fs::path& proc_root,
                                                                   const std::unordered_set<uint64_t>& inodes) {
  std::unordered_map<uint64_t, SocketOwner> owners;
  if (inodes.empty()) return owners;
  auto ids = processes::list_process_ids_in(proc_root);
  if (!ids) return ids.error();
  // Ascending ids: the first owner found is the lowest.
  for (const uint32_t pid : *ids) {
    const fs::path folder_path = proc_root / std::to_string(pid);
    UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!folder) continue;
    const auto held = sockets_of(folder.get(), inodes);
    if (held.empty()) continue;
    SocketOwner owner{pid, command_name(folder.get()), read_link_at(folder.get(), "exe").value_or(std::string())};
    for (const uint64_t inode : held) owners.try_emplace(inode, owner);
    if (owners.size() == inodes.size()) break;
  }
  return owners;
}

Result<std::unordered_map<uint64_t, SocketOwner>> socket_owners(const std::unordered_set<uint64_t>& inodes) {
  return socket_owners_in("/proc", inodes);
}

Result<std::vector<InterfaceCounters>> read_interface_counters_in(const fs::path& proc_root) {
  const fs::path table = proc_root / "net" / "dev";
  std::vector<InterfaceCounters> interfaces;
  auto read = read_lines(table, false, [&](std::string_view line, size_t number) -> Result<void> {
    if (number <= kDevHeadingLines) return ok();
    if (line.find_first_not_of(" \t") == std::string_view::npos) return ok();
    // "  eth0: rx-bytes rx-packets ... (8 receive columns) tx-bytes ..."
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return malformed(table, number);
    const auto name_words = words_of(line.substr(0, colon));
    const auto columns = words_of(line.substr(colon + 1));
    InterfaceCounters counters;
    if (name_words.size() != 1 || columns.size() < 16 || !parse_number(columns[0], counters.rx_bytes, 10) ||
        !parse_number(columns[8], counters.tx_bytes, 10)) {
      return malformed(table, number);
    }
    if (interfaces.size() == kMaxInterfaces) {
      return IoError::custom(IoErrorKind::InvalidData,
                             fmt::format("more than {} interfaces are listed in {}", kMaxInterfaces, table.string()));
    }
    counters.name = std::string(name_words[0]);
    interfaces.push_back(std::move(counters));
    return ok();
  });
  if (!read) return read.error();
  return interfaces;
}

Result<std::vector<InterfaceCounters>> read_interface_counters() { return read_interface_counters_in("/proc"); }

}  // namespace kelvanor::platform::net_tables
