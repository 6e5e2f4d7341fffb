#pragma once
// Local DNS reputation filter: judges a domain name without any network request, from
// exact entries of a reputation list (built in, optionally extended from a text file), a
// match on everything after the first label against names loaded from such a file, and two
// heuristics on the first label (generated names and tunnelling). Every verdict is cached in
// a bounded least-recently-used cache; counters record what was answered. Nothing is saved.
//
// Queries are any text and never fail. A blocklist file that cannot be read, or is not UTF-8,
// fails with an I/O error and changes nothing. A filter serves one thread at a time.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::firewall::dns {

class DnsVerdict {
 public:
  enum class Kind { Allow, Block, Sinkhole, Log };

  static DnsVerdict Allow() { return {Kind::Allow, {}}; }
  static DnsVerdict Block(std::string reason) { return {Kind::Block, std::move(reason)}; }
  static DnsVerdict Sinkhole(std::string address) { return {Kind::Sinkhole, std::move(address)}; }
  static DnsVerdict Log() { return {Kind::Log, {}}; }

  Kind kind() const { return kind_; }
  // The reason of a Block, the address of a Sinkhole; empty otherwise.
  const std::string& text() const { return text_; }
  // Allow, Block("DGA domain detected"), Sinkhole("0.0.0.0"), Log: the text quoted with the
  // escapes of the error forms, so a hostile name cannot steer a terminal.
  std::string debug() const;

  bool operator==(const DnsVerdict&) const = default;

 private:
  DnsVerdict(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct BlocklistEntry {
  std::string domain;
  std::string category;
  bool sinkhole = false;
  std::optional<std::string> sinkhole_address;  // "0.0.0.0" when sinkholed

  bool operator==(const BlocklistEntry&) const = default;
};

// Names from least to most recently used; no entry expires.
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  // A hit makes the name the most recently used; a miss changes nothing.
  std::optional<DnsVerdict> get(const std::string& name);
  // Evicts the least recently used name first when the cache is full.
  void insert(const std::string& name, DnsVerdict verdict);
  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  std::deque<std::string> order_;
  std::unordered_map<std::string, DnsVerdict> entries_;
  size_t capacity_;
};

struct DnsStats {
  // Up to ten listed names, each with the count 1; filled only in get_stats copies.
  std::vector<std::pair<std::string, uint64_t>> top_blocked;
  uint64_t total_queries = 0;
  uint64_t blocked = 0;
  uint64_t allowed = 0;
  uint64_t sinkholed = 0;
};

class DnsFilter {
 public:
  static constexpr size_t kCacheCapacity = 10000;

  // The built-in list, no suffixes, an empty cache, zero counters.
  DnsFilter();

  // Trims and lower-cases the name (Unicode), then answers from the cache, the list, the
  // loaded suffixes, the generated-name test and the tunnelling test, in that order.
  DnsVerdict check_domain(std::string_view domain);
  // Adds the file's rows ("name|category" or "name|category|sinkhole", "#" comments) to the
  // list and their suffixes to the suffix map; returns the number of rows taken.
  Result<uint64_t> load_blocklist(const std::filesystem::path& path);
  // The name lower-cased (not trimmed), the category as given, not sinkholed, no suffix.
  void add_blocklist_entry(std::string_view domain, std::string_view category);
  DnsStats get_stats() const;

 private:
  DnsVerdict answer(const std::string& key);

  LruCache cache_{kCacheCapacity};
  DnsStats stats_;
  std::unordered_map<std::string, BlocklistEntry> blocklist_;
  // The text of a loaded name from its first "." on, mapped to that name.
  std::unordered_map<std::string, std::string> suffixes_;
};

// The built-in reputation rows, "name|category" or "name|category|sinkhole", in order.
std::span<const std::string_view> builtin_rows();

// Shannon entropy of a label's bytes, in bits per byte.
double label_entropy(std::string_view label);
// "DGA domain detected", "DNS tunneling detected", or nothing.
std::optional<std::string_view> first_label_verdict(std::string_view label);

}  // namespace kelvanor::firewall::dns
