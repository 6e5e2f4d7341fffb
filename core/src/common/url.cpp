/*
 * Parses URL text into a Url and prints it back as text. parse checks UTF-8, preprocess trims the
 * ends and drops tabs and line breaks, and Parser then runs a state machine over the code units:
 * one step per unit, plus a final step on kEof. The states share a text buffer and a pointer p_
 * that steps may move back, so a unit is read again in the next state, or the whole input is read
 * again from its start. Hosts go through parse_host and become an IPv4 or IPv6 address, an opaque
 * host or a domain mapped to ASCII with ICU's UTS #46. Relative input copies parts of the base
 * Url, and Url::href joins the parts again.
 */
#include "common/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kelvanor::common::url {
namespace {

using Fail = std::unexpected<std::string>;

// Returned by at() past either end; it differs from every byte value 0 to 255.
constexpr int kEof = -1;

using ascii::hex_value;
using ascii::is_alpha;
using ascii::is_digit;
using ascii::is_hex_digit;
using ascii::to_lower;

// A special scheme changes parsing: a backslash counts as a slash, a host must not be empty,
// default ports are dropped and the query uses SpecialQuery.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- percent-encoding ----------------------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Control bytes and every non-ASCII byte are in every set. The sets nest: SpecialQuery and Path
// add to Query, and Userinfo adds to Path. So a quote ' is encoded only in a special query.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Input is valid UTF-8, so encoding byte by byte equals encoding each code point's bytes.
void percent_encode(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      // Two uppercase hex digits, high nibble first.
      out += ascii::hex_digit(c >> 4, ascii::HexCase::Upper);
      out += ascii::hex_digit(c, ascii::HexCase::Upper);
    } else {
      out += ch;
    }
  }
}

// Only a % followed by two hex digits is decoded; "a%2Eb" gives "a.b", while "%zz" and a trailing
// "%4" are kept as they are.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex_digit(input[i + 1]) && is_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// ---- hosts ---------------------------------------------------------------------------------

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain also refuses C0 controls, DEL and %, which can appear after percent-decoding and IDNA
// mapping.
bool is_forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || u <= 0x1f || c == '%' || u == 0x7f;
}

// Always returns at least one part, so callers may use back(). "a..b" gives "a", "", "b"; "a."
// gives "a", ""; an empty input gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (true) {
    const size_t dot = text.find('.', pos);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(pos));
      return parts;
    }
    parts.push_back(text.substr(pos, dot - pos));
    pos = dot + 1;
  }
}

// The IPv4 number parser; values are saturated well above 2^32, which every caller refuses.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  // A "0x" prefix means hex and a leading 0 means octal: "0x1F" is 31 and "010" is 8. A bare "0x"
  // leaves no digits and reads as 0.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Capping at 2^40 keeps value * 16 + 15 inside 64 bits, and it is still above every limit
    // parse_ipv4 accepts.
    value = std::min<uint64_t>(value * radix + digit, uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (ascii::is_digits(last)) return true;
  return parse_ipv4_number(last).has_value();
}

TextResult<Host> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Fail("invalid IPv4 address");
  }
  // One number may take all 32 bits; with four numbers the last may take 8. The limit is 2^(8 * (5
  // - n)).
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));

  Host host;
  host.kind = Host::Kind::Ipv4;
  host.ipv4 = static_cast<uint32_t>(address);
  for (int shift = 24; shift >= 0; shift -= 8) {
    host.text += std::to_string((host.ipv4 >> shift) & 0xff);
    if (shift) host.text += '.';
  }
  return host;
}

TextResult<Host> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address = {};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const auto at = [&](size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };
  const auto fail = [] { return Fail("invalid IPv6 address"); };

  // A leading colon must be part of "::"; compress records the piece index where the zero run
  // goes.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return fail();
    // A colon here follows the one consumed after the previous piece, so it is a "::" in the
    // middle; a second "::" fails.
    if (at(p) == ':') {
      if (compress) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    // At most four hex digits; a fifth is neither ':' nor the end and fails below.
    while (length < 4 && is_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // A dot means these digits start an embedded dotted IPv4. The pointer is moved back over them,
    // and at least two pieces must remain for its four numbers.
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (!is_digit(at(p))) return fail();
        while (is_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail();
          ++p;
        }
        // Two numbers fill one 16-bit piece, the first in the high byte; the piece advances after
        // the second and the fourth.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    // A colon must be followed by more input; "1::2:" fails.
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return fail();
    } else if (at(p) != kEof) {
      return fail();
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // The pieces written after "::" are swapped to the end. For "1::2", address starts as
  // [1,2,0,...] with compress 1 and piece 2, and ends as [1,0,0,0,0,0,0,2].
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }

  // Serialise, compressing the first longest run of two or more zero pieces.
  size_t best_start = 8, best_length = 1;
  // best_length starts at 1, so only runs of two or more zeros count, and ">" keeps the first of
  // equal runs. [1,0,0,2,0,0,0,3] prints as [1:0:0:2::3].
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  Host host;
  host.kind = Host::Kind::Ipv6;
  host.ipv6 = address;
  host.text = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // At index 0 both colons are written here. Elsewhere the previous piece already wrote one,
      // so "1::" comes out right when the run reaches the end.
      host.text += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::string piece_text;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xf;
      // Leading zero nibbles are dropped; shift 0 still writes a digit, so a zero piece prints as
      // "0".
      if (!piece_text.empty() || nibble != 0 || shift == 0) piece_text += ascii::hex_digit(nibble);
    }
    host.text += piece_text;
    if (i != 7) host.text += ':';
  }
  host.text += ']';
  return host;
}

// Built once, on first use, with nontransitional processing and the bidi and ContextJ checks. If
// ICU fails, the result is null, and every domain that needs IDNA is then refused.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                        &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// Domain to ASCII with CheckHyphens and VerifyDnsLength off, as URL parsing asks.
TextResult<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode_label = false;
  for (auto label : split_dots(domain)) {
    if (label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
      punycode_label = true;
    }
  }
  std::string result;
  if (ascii && !punycode_label) {
    result.reserve(domain.size());
    for (char c : domain) result += to_lower(c);
  } else {
    const UIDNA* idna = uts46();
    if (!idna || !platform::utf8::is_valid(domain)) return std::unexpected("invalid international domain name");
    // A first guess at the size. On U_BUFFER_OVERFLOW_ERROR, ICU reports the needed length and the
    // call is repeated once with that size.
    result.resize(domain.size() * 4 + 64);
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                            static_cast<int32_t>(result.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      result.resize(static_cast<size_t>(length));
      status = U_ZERO_ERROR;
      info = UIDNA_INFO_INITIALIZER;
      length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), result.data(),
                                      static_cast<int32_t>(result.size()), &info, &status);
    }
    // These error bits match CheckHyphens and VerifyDnsLength being off, plus empty labels; any
    // other error bit refuses the domain.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
      return std::unexpected("invalid international domain name");
    }
    result.resize(static_cast<size_t>(length));
  }
  // Both paths end here, so the forbidden-character check covers the output of ICU as well as the
  // lowercased ASCII.
  if (result.empty()) return std::unexpected("empty host");
  if (std::any_of(result.begin(), result.end(), is_forbidden_domain_char)) {
    return std::unexpected("invalid domain character");
  }
  return result;
}

TextResult<Host> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) {
    if (std::any_of(input.begin(), input.end(), is_forbidden_host_char)) return Fail("invalid domain character");
    Host host;
    host.kind = input.empty() ? Host::Kind::Empty : Host::Kind::Opaque;
    percent_encode(host.text, input, EncodeSet::C0Control);
    return host;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return Fail(ascii.error());
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  Host host;
  host.kind = Host::Kind::Domain;
  host.text = std::move(*ascii);
  return host;
}

// ---- paths ---------------------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s, bool normalized) {
  // Two units, a letter and then ':'. When `normalized` is false, '|' is also accepted, so "C|"
  // matches.
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2), false)) return false;
  // "c:/x" and "c:" start with a drive letter; "c:x" does not.
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

using ascii::equal_ignoring_case;

// Percent-encoded dots count case-insensitively, so "%2E" and ".%2e" are dot segments.
bool is_single_dot(std::string_view s) { return s == "." || equal_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equal_ignoring_case(s, ".%2e") || equal_ignoring_case(s, "%2e.") || equal_ignoring_case(s, "%2e%2e");
}

// A file URL whose only segment is a drive letter such as "C:" keeps it. An empty path stays
// empty.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path_segments.size() == 1 && is_windows_drive_letter(url.path_segments[0], true)) {
    return;
  }
  if (!url.path_segments.empty()) url.path_segments.pop_back();
}

// ---- the parser ----------------------------------------------------------------------------

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment,
};

// Bytes at or below 0x20 are trimmed from both ends; tab, LF and CR are removed everywhere. " a\tb
// " gives "ab".
std::string preprocess(std::string_view input) {
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!input.empty() && c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

class Parser {
 public:
  Parser(std::string input, const Url* base) : in_(std::move(input)), base_(base) {}

  TextResult<Url> run() {
    // The pointer also reaches in_.size(), where at() gives kEof. A state that steps back from
    // kEof makes the next state see kEof too, because the loop only stops after a step leaves p_
    // at or past the end.
    for (p_ = 0;; ++p_) {
      const int c = at(p_);
      if (auto failed = step(c)) return Fail(*failed);
      if (p_ >= static_cast<long>(in_.size())) break;
    }
    return std::move(url_);
  }

 private:
  // What a step did: a failure description, or nothing to go on.
  using Step = std::optional<std::string>;

  // Takes a signed index because scheme() sets p_ to -1 before the loop increments it.
  int at(long i) const {
    return i >= 0 && i < static_cast<long>(in_.size()) ? static_cast<unsigned char>(in_[static_cast<size_t>(i)]) : kEof;
  }
  std::string_view remaining() const {
    const auto next = static_cast<size_t>(p_ + 1);
    return next < in_.size() ? std::string_view(in_).substr(next) : std::string_view();
  }
  std::string_view from_pointer() const {
    const auto here = static_cast<size_t>(p_);
    return here < in_.size() ? std::string_view(in_).substr(here) : std::string_view();
  }
  bool special() const { return is_special_scheme(url_.scheme); }
  bool special_backslash(int c) const { return special() && c == '\\'; }
  // The code units that end the authority, its host and its port.
  bool ends_authority(int c) const { return c == kEof || c == '/' || c == '?' || c == '#' || special_backslash(c); }

  // The tails the states share: go on in `next` with the following code unit, or with this
  // one again.
  Step go(State next) {
    state_ = next;
    return std::nullopt;
  }
  // The decrement cancels the loop's ++p_, so `next` reads the same unit.
  Step again(State next) {
    --p_;
    return go(next);
  }
  // A "//" at the pointer is stepped over; true when there was one.
  bool skip_double_slash(int c) {
    if (c != '/' || !remaining().starts_with('/')) return false;
    ++p_;
    return true;
  }
  // "?" starts the (empty) query, "#" the (empty) fragment; true when `c` was one of them.
  bool starts_query_or_fragment(int c) {
    if (c == '?') {
      url_.query = "";
      go(State::Query);
      return true;
    }
    if (c == '#') {
      url_.fragment = "";
      go(State::Fragment);
      return true;
    }
    return false;
  }
  // Bytes go one at a time; in_set puts every non-ASCII byte in every set, so a split UTF-8
  // sequence encodes the same way.
  static void append_encoded(std::string& out, int c, EncodeSet set) {
    const char ch = static_cast<char>(c);
    percent_encode(out, std::string_view(&ch, 1), set);
  }
  // The host in the buffer, parsed into the URL; then `next`.
  Step take_host(bool opaque, State next) {
    auto host = parse_host(buffer_, opaque);
    if (!host) return host.error();
    url_.host = std::move(*host);
    buffer_.clear();
    return go(next);
  }
  // Only reached in relative states, where no_scheme has already required base_.
  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // One step of the state machine on the code unit `c` (kEof past the end).
  Step step(int c) {
    switch (state_) {
      case State::SchemeStart: return scheme_start(c);
      case State::Scheme: return scheme(c);
      case State::NoScheme: return no_scheme(c);
      case State::SpecialRelativeOrAuthority: return special_relative_or_authority(c);
      case State::PathOrAuthority: return path_or_authority(c);
      case State::Relative: return relative(c);
      case State::RelativeSlash: return relative_slash(c);
      case State::SpecialAuthoritySlashes: return special_authority_slashes(c);
      case State::SpecialAuthorityIgnoreSlashes: return special_authority_ignore_slashes(c);
      case State::Authority: return authority(c);
      case State::Host: return host(c);
      case State::Port: return port(c);
      case State::File: return file(c);
      case State::FileSlash: return file_slash(c);
      case State::FileHost: return file_host(c);
      case State::PathStart: return path_start(c);
      case State::Path: return path(c);
      case State::OpaquePath: return opaque_path(c);
      case State::Query: return query(c);
      case State::Fragment: return fragment(c);
    }
    return std::nullopt;
  }

  Step scheme_start(int c) {
    if (!is_alpha(c)) return again(State::NoScheme);
    buffer_ += to_lower(static_cast<char>(c));
    return go(State::Scheme);
  }

  Step scheme(int c) {
    if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
      buffer_ += to_lower(static_cast<char>(c));
      return std::nullopt;
    }
    // For example "foo/bar" or "a b": p_ becomes -1, the loop makes it 0, and the whole input is
    // read in NoScheme.
    if (c != ':') {
      // No scheme after all: the input is read again from its start.
      buffer_.clear();
      p_ = -1;
      return go(State::NoScheme);
    }
    url_.scheme = std::move(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") return go(State::File);
    if (special()) {
      // With a base of the same special scheme, "http:foo" may be relative to it.
      return go(base_ && base_->scheme == url_.scheme ? State::SpecialRelativeOrAuthority
                                                      : State::SpecialAuthoritySlashes);
    }
    // A non-special scheme followed by '/' may have an authority; anything else, such as
    // "mailto:x", has an opaque path.
    if (remaining().starts_with('/')) {
      ++p_;
      return go(State::PathOrAuthority);
    }
    url_.has_opaque_path = true;
    return go(State::OpaquePath);
  }

  Step no_scheme(int c) {
    if (!base_) return "relative URL without a base";
    // A base with an opaque path only accepts input that is a fragment alone, such as "#x". The
    // base's scheme, path and query are copied.
    if (!base_->has_opaque_path) return again(base_->scheme != "file" ? State::Relative : State::File);
    if (c != '#') return "relative URL with a cannot-be-a-base base";
    url_.scheme = base_->scheme;
    url_.has_opaque_path = true;
    url_.opaque_path = base_->opaque_path;
    url_.query = base_->query;
    url_.fragment = "";
    return go(State::Fragment);
  }

  Step special_relative_or_authority(int c) {
    return skip_double_slash(c) ? go(State::SpecialAuthorityIgnoreSlashes) : again(State::Relative);
  }

  Step path_or_authority(int c) { return c == '/' ? go(State::Authority) : again(State::Path); }

  Step relative(int c) {
    url_.scheme = base_->scheme;
    if (c == '/' || special_backslash(c)) return go(State::RelativeSlash);
    copy_authority_from_base();
    url_.path_segments = base_->path_segments;
    url_.query = base_->query;
    if (c == kEof || starts_query_or_fragment(c)) return std::nullopt;
    url_.query.reset();
    shorten_path(url_);
    return again(State::Path);
  }

  // "/x" keeps the base authority, while "//x" reads a new one.
  Step relative_slash(int c) {
    if (special() && (c == '/' || c == '\\')) return go(State::SpecialAuthorityIgnoreSlashes);
    if (c == '/') return go(State::Authority);
    copy_authority_from_base();
    return again(State::Path);
  }

  Step special_authority_slashes(int c) {
    return skip_double_slash(c) ? go(State::SpecialAuthorityIgnoreSlashes)
                                : again(State::SpecialAuthorityIgnoreSlashes);
  }

  Step special_authority_ignore_slashes(int c) {
    return c == '/' || c == '\\' ? std::nullopt : again(State::Authority);
  }

  Step authority(int c) {
    if (c == '@') {
      // A later "@" means the earlier one belonged to the userinfo. It is put back as a literal
      // "%40", which the Userinfo set leaves alone, so "a@b@c" gives username "a%40b" and host c.
      if (at_sign_seen_) buffer_ = "%40" + buffer_;
      at_sign_seen_ = true;
      for (const char ch : buffer_) {
        // Only the first ':' across all the userinfo splits username from password; later ones are
        // encoded.
        if (ch == ':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        append_encoded(password_token_seen_ ? url_.password : url_.username, ch, EncodeSet::Userinfo);
      }
      buffer_.clear();
      return std::nullopt;
    }
    if (ends_authority(c)) {
      if (at_sign_seen_ && buffer_.empty()) return "empty host";
      // The host is read again from the start of what followed the last "@".
      p_ -= static_cast<long>(buffer_.size()) + 1;
      buffer_.clear();
      return go(State::Host);
    }
    buffer_ += static_cast<char>(c);
    return std::nullopt;
  }

  Step host(int c) {
    // Colons inside brackets belong to an IPv6 address, not to a port.
    if (c == ':' && !inside_brackets_) {
      if (buffer_.empty()) return "empty host";
      return take_host(!special(), State::Port);
    }
    if (ends_authority(c)) {
      // Steps back so PathStart sees the unit that ended the host. Only special schemes refuse an
      // empty host here.
      --p_;
      if (special() && buffer_.empty()) return "empty host";
      return take_host(!special(), State::PathStart);
    }
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(c);
    return std::nullopt;
  }

  // "h:80" for http leaves the port unset because it is the default, "h:/" leaves it unset as
  // well, and "h:8x" fails.
  Step port(int c) {
    if (is_digit(c)) {
      buffer_ += static_cast<char>(c);
      return std::nullopt;
    }
    if (!ends_authority(c)) return "invalid port number";
    if (!buffer_.empty()) {
      const auto port = ascii::parse_decimal(buffer_, 65535);
      if (!port) return "invalid port number";
      const auto fallback = default_port(url_.scheme);
      if (fallback && *fallback == *port) {
        url_.port.reset();
      } else {
        url_.port = static_cast<uint16_t>(*port);
      }
      buffer_.clear();
    }
    return again(State::PathStart);
  }

  Step file(int c) {
    url_.scheme = "file";
    url_.host = Host{};
    if (c == '/' || c == '\\') return go(State::FileSlash);
    if (!base_ || base_->scheme != "file") return again(State::Path);
    url_.host = base_->host;
    url_.path_segments = base_->path_segments;
    url_.query = base_->query;
    if (c == kEof || starts_query_or_fragment(c)) return std::nullopt;
    url_.query.reset();
    if (!starts_with_windows_drive_letter(from_pointer())) {
      shorten_path(url_);
    } else {
      url_.path_segments.clear();
    }
    return again(State::Path);
  }

  // "file:/x" against a file base keeps the base host, and also the base drive letter unless the
  // input brings its own.
  Step file_slash(int c) {
    if (c == '/' || c == '\\') return go(State::FileHost);
    if (base_ && base_->scheme == "file") {
      url_.host = base_->host;
      if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path_segments.empty() &&
          is_windows_drive_letter(base_->path_segments[0], true)) {
        url_.path_segments.push_back(base_->path_segments[0]);
      }
    }
    return again(State::Path);
  }

  Step file_host(int c) {
    if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
      buffer_ += static_cast<char>(c);
      return std::nullopt;
    }
    // The buffer is kept: the path state takes it as the first segment.
    if (is_windows_drive_letter(buffer_, false)) return again(State::Path);
    if (buffer_.empty()) {
      url_.host = Host{};
      return again(State::PathStart);
    }
    --p_;
    if (auto failed = take_host(false, State::PathStart)) return failed;
    if (url_.host->text == "localhost") url_.host = Host{};
    return std::nullopt;
  }

  // A special path swallows one leading slash or backslash. A non-special path may also start
  // directly with '?' or '#'.
  Step path_start(int c) {
    if (special()) {
      if (c == '/' || c == '\\') return go(State::Path);
      return again(State::Path);
    }
    if (c == kEof || starts_query_or_fragment(c)) return std::nullopt;
    return c == '/' ? go(State::Path) : again(State::Path);
  }

  // Units collect encoded in the buffer until a segment ends. At the end of input ".." and "."
  // still leave an empty last segment, so "/a/b/.." gives "/a/" and "/a/." gives "/a/". A leading
  // "C|" in a file path becomes "C:".
  Step path(int c) {
    const bool slash = c == '/' || special_backslash(c);
    if (!slash && c != kEof && c != '?' && c != '#') {
      append_encoded(buffer_, c, EncodeSet::Path);
      return std::nullopt;
    }
    if (is_double_dot(buffer_)) {
      shorten_path(url_);
      if (!slash) url_.path_segments.emplace_back();
    } else if (is_single_dot(buffer_) && !slash) {
      url_.path_segments.emplace_back();
    } else if (!is_single_dot(buffer_)) {
      if (url_.scheme == "file" && url_.path_segments.empty() && is_windows_drive_letter(buffer_, false)) {
        buffer_[1] = ':';
      }
      url_.path_segments.push_back(buffer_);
    }
    buffer_.clear();
    starts_query_or_fragment(c);
    return std::nullopt;
  }

  // The opaque path runs until '?' or '#' and only encodes C0 controls and non-ASCII bytes.
  Step opaque_path(int c) {
    if (c != kEof && !starts_query_or_fragment(c)) append_encoded(url_.opaque_path, c, EncodeSet::C0Control);
    return std::nullopt;
  }

  // The query is collected raw and encoded once it ends, with the set chosen by whether the scheme
  // is special.
  Step query(int c) {
    if (c != '#' && c != kEof) {
      buffer_ += static_cast<char>(c);
      return std::nullopt;
    }
    percent_encode(*url_.query, buffer_, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    buffer_.clear();
    starts_query_or_fragment(c);
    return std::nullopt;
  }

  Step fragment(int c) {
    if (c != kEof) append_encoded(*url_.fragment, c, EncodeSet::Fragment);
    return std::nullopt;
  }

  // The preprocessed input. base_ is borrowed and may be null; p_ is signed so it can sit at -1.
  std::string in_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::string buffer_;
  long p_ = 0;
  // at_sign_seen_ and password_token_seen_ keep their values across "@"s; inside_brackets_ is used
  // only in the host state.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

// Each segment is written after a '/', so segments ["a", ""] give "/a/" and no segments give "".
std::string Url::path() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path_segments) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  // The authority is printed whenever a host is set, even an empty one.
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host->text;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

TextResult<Url> parse(std::string_view input, const Url* base) {
  // UTF-8 is checked before preprocessing; base may be null, and then only absolute input parses.
  if (!platform::utf8::is_valid(input)) return Fail("invalid UTF-8");
  return Parser(preprocess(input), base).run();
}

}  // namespace kelvanor::common::url
