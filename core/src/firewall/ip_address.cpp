/*
 * Reads and writes the text forms of IpAddr. read_octet and read_v4 read dotted decimal.
 * read_groups reads the hexadecimal groups on one side of an IPv6 "::". parse_v6 splits the text
 * at the gap, places the head groups at the start and the tail groups at the end, and leaves zeros
 * between them. parse tries IPv4 before IPv6. to_string goes the other way, from bytes to groups
 * to text, choosing which zero run to shorten.
 */
#include "firewall/ip_address.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace kelvanor::firewall::ip_address {
namespace {

using common::ascii::hex_value;
using common::ascii::is_digit;

// One decimal octet at `pos`: "0" or a number without a leading zero, at most 255.
std::optional<uint8_t> read_octet(std::string_view text, size_t& pos) {
  const size_t start = pos;
  unsigned value = 0;
  // The loop stops after three digits, so in "1234.0.0.0" `pos` is left on the fourth digit.
  // read_v4 then rejects it because that character is neither '.' nor the end. The value is at
  // most 999 here, so it cannot overflow.
  while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
    value = value * 10 + static_cast<unsigned>(text[pos] - '0');
    ++pos;
  }
  const size_t digits = pos - start;
  // For example, "0" is accepted, while "01", "256" and an empty field are rejected.
  if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
  return static_cast<uint8_t>(value);
}

// Four octets filling the whole of `text`.
std::optional<std::array<uint8_t, 4>> read_v4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    auto octet = read_octet(text, pos);
    if (!octet) return std::nullopt;
    out[i] = *octet;
  }
  // Trailing text after the fourth octet fails here, as in "1.2.3.4.5".
  if (pos != text.size()) return std::nullopt;
  return out;
}

// The groups of one side of "::" ("" is no group), appended to `groups`; the last element may
// be a dotted IPv4 tail when `tail_allowed`, taking two groups.
bool read_groups(std::string_view side, bool tail_allowed, std::array<uint16_t, 8>& groups, size_t& count) {
  // An empty side contributes no groups, as the empty text before "::" in "::1" does.
  if (side.empty()) return true;
  while (true) {
    const size_t colon = side.find(':');
    const std::string_view piece = side.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && tail_allowed && piece.find('.') != std::string_view::npos) {
      auto v4 = read_v4(piece);
      // Seven groups followed by a tail would make nine groups, so that text is rejected.
      if (!v4 || count + 2 > 8) return false;
      groups[count++] = static_cast<uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
      groups[count++] = static_cast<uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
      return true;
    }
    // An empty piece comes from a stray colon, as in the final piece of "1:2:". A ninth group
    // fails on `count`.
    if (piece.empty() || piece.size() > 4 || count >= 8) return false;
    unsigned value = 0;
    for (char c : piece) {
      const int digit = hex_value(c);
      if (digit < 0) return false;
      // There are at most four hexadecimal digits, so the value stays within 0xFFFF.
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups[count++] = static_cast<uint16_t>(value);
    if (last) return true;
    side.remove_prefix(colon + 1);
  }
}

}  // namespace

IpAddr IpAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddr out;
  out.family_ = Family::V4;
  out.bytes_[0] = a;
  out.bytes_[1] = b;
  out.bytes_[2] = c;
  out.bytes_[3] = d;
  return out;
}

IpAddr IpAddr::v6(const std::array<uint8_t, 16>& bytes) {
  IpAddr out;
  out.family_ = Family::V6;
  out.bytes_ = bytes;
  return out;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  if (auto v4 = parse_v4(text)) return v4;
  return parse_v6(text);
}

std::optional<IpAddr> IpAddr::parse_v4(std::string_view text) {
  auto octets = read_v4(text);
  if (!octets) return std::nullopt;
  return v4((*octets)[0], (*octets)[1], (*octets)[2], (*octets)[3]);
}

std::optional<IpAddr> IpAddr::parse_v6(std::string_view text) {
  std::array<uint16_t, 8> head{};
  std::array<uint16_t, 8> tail{};
  size_t head_count = 0;
  size_t tail_count = 0;
  // Only the first "::" splits the text. ":::1" leaves `after` as ":1", which the next check
  // rejects.
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!read_groups(text, true, head, head_count) || head_count != 8) return std::nullopt;
  } else {
    const std::string_view before = text.substr(0, gap);
    const std::string_view after = text.substr(gap + 2);
    // A second "::", or a third colon next to the gap, is not an address.
    if (after.find("::") != std::string_view::npos || after.starts_with(':') || before.ends_with(':')) {
      return std::nullopt;
    }
    if (!read_groups(before, false, head, head_count)) return std::nullopt;
    if (!read_groups(after, true, tail, tail_count)) return std::nullopt;
    // "::" stands for at least one zero group.
    if (head_count + tail_count > 7) return std::nullopt;
  }
  std::array<uint16_t, 8> groups{};
  for (size_t i = 0; i < head_count; ++i) groups[i] = head[i];
  // The tail is aligned to the end. For "::1", tail_count is 1, so groups[7] is 1.
  for (size_t i = 0; i < tail_count; ++i) groups[8 - tail_count + i] = tail[i];
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 8; ++i) {
    // Each group is stored high byte first, in network order.
    bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
  return v6(bytes);
}

std::string IpAddr::to_string() const {
  const auto& b = bytes_;
  if (is_v4()) return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  std::array<uint16_t, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                      groups[5] == 0xFFFF;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // The longest run of zero groups (the first of equal runs), shortened only when it has two
  // or more groups.
  size_t best_start = 0;
  size_t best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Only a strictly longer run replaces the best, so the first of equal runs wins.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  auto write_groups = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (i > from) out += ':';
      out += fmt::format("{:x}", groups[i]);
    }
  };
  // A lone zero group stays as "0" and nothing is shortened.
  if (best_len < 2) {
    write_groups(0, 8);
    return out;
  }
  // For 1:0:0:2:0:0:0:3 the run at index 4, of length 3, wins, giving "1:0:0:2::3". All zero
  // groups give "::", because both sides are empty.
  write_groups(0, best_start);
  out += "::";
  write_groups(best_start + best_len, 8);
  return out;
}

}  // namespace kelvanor::firewall::ip_address
