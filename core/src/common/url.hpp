#pragma once
// URLs as the WHATWG URL standard parses them: the basic URL parser (without state
// override) for absolute URLs and for references resolved against a base, with the host
// parser (domains through UTS #46 processing, IPv4 in all its historic forms, IPv6, opaque
// hosts) and the standard serialisation. Setters and the form-encoding parts of the standard
// are not provided.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::common::url {

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  // The serialised host: "example.com", "127.0.0.1", "[::1]", an opaque host, or "".
  std::string text;
  uint32_t ipv4 = 0;                  // Kind::Ipv4
  std::array<uint16_t, 8> ipv6 = {};  // Kind::Ipv6

  bool operator==(const Host&) const = default;
};

struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<uint16_t> port;  // absent when none was given or it is the scheme's default
  // An opaque path ("mailto:x") is one text; otherwise the path is a list of segments.
  bool has_opaque_path = false;
  std::string opaque_path;
  std::vector<std::string> path_segments;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // http, https, ws, wss, ftp and file.
  bool is_special() const;
  // The serialised host, or "" when there is none.
  std::string host_text() const { return host ? host->text : std::string(); }
  // The serialised path: the opaque path, or "/" and each segment.
  std::string path() const;
  // The whole URL serialised.
  std::string href() const;

  bool operator==(const Url&) const = default;
};

// The default port of a special scheme ("https" 443...), none for the others and "file".
std::optional<uint16_t> default_port(std::string_view scheme);

// Parses `input` as an absolute URL, or as a reference resolved against `base` when given.
// Leading and trailing C0 controls and spaces and every tab and line break are removed
// first, as the standard does. The error is a short description of the fault.
TextResult<Url> parse(std::string_view input, const Url* base = nullptr);

}  // namespace kelvanor::common::url
