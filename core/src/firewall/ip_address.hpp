#pragma once
// IPv4 and IPv6 addresses as the firewall policy reads and writes them. Rule texts and
// activity records compare addresses by their canonical text, so the reader is strict (one
// spelling per number: no leading zeros in IPv4, no brackets or zones in IPv6) and the writer
// gives exactly one text per address: dotted decimal for IPv4, the RFC 5952 form for IPv6
// (lowercase hexadecimal, the longest run of two or more zero groups written "::", an
// IPv4-mapped address as "::ffff:" and dotted decimal).
//
// Threat model: rule texts come from callers and may be anything; reading never fails loudly,
// it answers "not an address", and never reads beyond the text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvanor::firewall::ip_address {

class IpAddr {
 public:
  enum class Family { V4, V6 };

  // 0.0.0.0
  IpAddr() = default;
  static IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddr v6(const std::array<uint8_t, 16>& bytes);

  // An IPv4 address (four decimal numbers 0 to 255 without leading zeros) or an IPv6 address
  // (colon-separated groups of one to four hexadecimal digits, at most one "::" standing for
  // at least one zero group, an optional dotted IPv4 tail); nothing for any other text.
  static std::optional<IpAddr> parse(std::string_view text);
  static std::optional<IpAddr> parse_v4(std::string_view text);
  static std::optional<IpAddr> parse_v6(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // Network byte order: the first 4 bytes for IPv4, all 16 for IPv6.
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  size_t size() const { return is_v4() ? 4 : 16; }

  // The canonical text described above.
  std::string to_string() const;

  bool operator==(const IpAddr&) const = default;

 private:
  Family family_ = Family::V4;
  std::array<uint8_t, 16> bytes_ = {};
};

}  // namespace kelvanor::firewall::ip_address
