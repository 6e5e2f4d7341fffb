/*
 * Implements the strict JSON text reader and the tree readers built on it. A TextReader works over
 * one buffer, described by data_, pos_ and len_, that is either the caller's text or storage
 * refilled from a ByteSource by fill. fill slides unread bytes to the front, doubles the storage
 * when it is full, and adds the consumed count to base_ so that positions stay absolute. Callers
 * drive it with peek, begin_object/next_key, begin_array/next_element and the typed reads.
 * next_key leaves pending_colon_ set, so the following value read consumes the colon first, and
 * first_stack_ records for each open container whether a comma is due. The first failure is stored
 * with its position, and every later fail_* call only returns false.
 */
#include "common/json_reader.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace kelvanor::common::json {

// The message form follows whichever member the type marks as set.
std::string Number::describe() const {
  switch (type) {
    case Type::Unsigned: return msg::describe_integer(u);
    case Type::Signed: return msg::describe_integer(i);
    case Type::Float: return msg::describe_float(f);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Text reader

namespace {

// Bytes that a string may hold as they are: everything but the quote, the backslash, control
// characters and the bytes of multi-byte sequences (which are checked one sequence at a time).
constexpr auto kPlain = [] {
  // The table marks printable ASCII 0x20 to 0x7F as plain, except the quote and the backslash;
  // control bytes and every byte of 0x80 or above stay false.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Whether any of the 8 bytes of `x` is below `n` (n <= 128), the word-at-a-time test.
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
// Subtracting n from every byte sets a byte's high bit when it borrows below zero, and "& ~x"
// drops bytes whose own high bit was already set, so a non-zero result means at least one byte is
// below n.
constexpr bool has_byte_below(uint64_t x, uint64_t n) { return ((x - kOnes * n) & ~x & kHighs) != 0; }

// The position of the first byte at or after i that is not kPlain, or len. Most of a
// document is plain string text, so eight bytes at a time are looked at while none of them
// can be a quote, a backslash, a control character or part of a multi-byte sequence.
size_t skip_plain(const char* data, size_t i, size_t len) {
  while (len - i >= 8) {
    uint64_t x;
    std::memcpy(&x, data + i, 8);
    // XOR with a word of repeated quotes turns a quote byte into 0, which "below 1" then finds;
    // the same holds for the backslash. A set high bit means a multi-byte sequence has begun.
    if ((x & kHighs) || has_byte_below(x, 0x20) || has_byte_below(x ^ (kOnes * '"'), 1) ||
        has_byte_below(x ^ (kOnes * '\\'), 1)) {
      break;
    }
    i += 8;
  }
  while (i < len && kPlain[static_cast<unsigned char>(data[i])]) ++i;
  return i;
}

using ascii::is_digit;

using ascii::hex_value;

}  // namespace

// The text is borrowed: the views that read_string_view and next_key hand out point into it, so it
// must outlive them.
TextReader::TextReader(std::string_view text) : data_(text.data()), len_(text.size()) {}

// Chunks are at least 4096 bytes.
TextReader::TextReader(ByteSource& source, size_t chunk_size)
    : source_done_(false), source_(&source), capacity_(chunk_size < 4096 ? 4096 : chunk_size) {
  storage_ = std::make_unique<char[]>(capacity_);
  data_ = storage_.get();
}

TextReader::~TextReader() = default;

bool TextReader::fill() {
  if (source_done_ || failed_) return false;
  // Unread bytes move to the front, so any string_view handed out from the old buffer is stale
  // after a fill.
  if (pos_ > 0) {
    const size_t keep = len_ - pos_;
    std::memmove(storage_.get(), data_ + pos_, keep);
    base_ += pos_;
    pos_ = 0;
    len_ = keep;
  }
  // The storage is full only when the unread bytes alone fill it, as when one token spans the
  // whole buffer, so it doubles to make room for more.
  if (len_ == capacity_) {
    auto bigger = std::make_unique<char[]>(capacity_ * 2);
    std::memcpy(bigger.get(), storage_.get(), len_);
    storage_ = std::move(bigger);
    capacity_ *= 2;
  }
  data_ = storage_.get();
  auto n = source_->read(storage_.get() + len_, capacity_ - len_);
  // A read error becomes the stored failure, with the I/O message and no position.
  if (!n) {
    failed_ = true;
    error_ = JsonError::from_io(n.error());
    return false;
  }
  if (*n == 0) {
    source_done_ = true;
    return false;
  }
  len_ += *n;
  return true;
}

// Refills until n unread bytes are buffered; false at the end of input or on a failed read.
bool TextReader::ensure(size_t n) {
  while (len_ - pos_ < n) {
    if (!fill()) return false;
  }
  return true;
}

// The column is the byte count since the start of the line, built from absolute offsets so that
// refills do not change it.
Position TextReader::position() const { return Position{line_, offset() - line_start_}; }

bool TextReader::fail(std::string message) { return fail_here(std::move(message)); }

bool TextReader::fail_here(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_ = JsonError(std::move(message), position());
  return false;
}

// With a byte under the cursor the column is moved past it, naming the offending byte 1-based: in
// "[1 x" the x is at offset 3 and is reported at column 4.
bool TextReader::fail_peek(std::string message) {
  if (failed_) return false;
  failed_ = true;
  Position p = position();
  if (pos_ < len_) ++p.column;
  error_ = JsonError(std::move(message), p);
  return false;
}

// Used for faults found after a key was read, such as an unknown field, so the position is the end
// of that key, not the current cursor.
bool TextReader::fail_at_key(std::string message) {
  if (failed_) return false;
  failed_ = true;
  error_ = JsonError(std::move(message), Position{key_line_, key_end_ - key_line_start_});
  return false;
}

// Skips space, tab, CR and LF, counting lines, and returns the next byte as 0 to 255 without
// consuming it, or -1 at the end of input or on a failed refill.
int TextReader::peek_byte_slow() {
  for (;;) {
    while (pos_ < len_) {
      const char c = data_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = base_ + pos_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    if (!fill()) return -1;
  }
}

// The colon left after next_key is consumed here, before any value is looked at.
bool TextReader::skip_ws_and_colon() {
  if (!pending_colon_) return !failed_;
  pending_colon_ = false;
  const int b = peek_byte();
  if (b == ':') {
    consume(1);
    return true;
  }
  if (b == -1) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

Kind TextReader::peek() {
  if (failed_ || !skip_ws_and_colon()) return Kind::Invalid;
  const int b = peek_byte();
  switch (b) {
    // -1 means either the end of input or a failed refill; failed_ tells them apart.
    case -1: return failed_ ? Kind::Invalid : Kind::End;
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    // A number must start with '-' or a digit, so "+1" and ".5" are Invalid.
    default: return (b == '-' || is_digit(b)) ? Kind::Number : Kind::Invalid;
  }
}

bool TextReader::enter() {
  // The remaining depth is given back when the limit is hit, so the counter stays balanced with
  // leave().
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail_peek("recursion limit exceeded");
  }
  return true;
}

bool TextReader::begin_object(std::string_view expected) {
  const Kind k = peek();
  if (k == Kind::Object) {
    if (!enter()) return false;
    consume(1);
    // A new entry of 1 means the next member is the first, so no comma is expected before it.
    first_stack_.push_back(1);
    return true;
  }
  return fail_invalid_type(expected);
}

bool TextReader::begin_array(std::string_view expected) {
  const Kind k = peek();
  if (k == Kind::Array) {
    if (!enter()) return false;
    consume(1);
    first_stack_.push_back(1);
    return true;
  }
  return fail_invalid_type(expected);
}

bool TextReader::next_key(std::string_view& key) {
  if (failed_) return false;
  // When the caller did not read the previous key's value, that value is skipped here, and
  // skip_value consumes the pending colon first.
  if (pending_colon_ && !skip_value()) return false;
  int b = peek_byte();
  if (b == -1) return fail_peek("EOF while parsing an object");
  char& first = first_stack_.back();
  // A closing brace ends the object: it is consumed, popped and left, and false is returned with
  // no failure. Callers tell the end from an error by failed_; "{}" works because this is tested
  // before the first-key rule.
  if (b == '}') {
    consume(1);
    first_stack_.pop_back();
    leave();
    return false;
  }
  if (first) {
    first = 0;
    if (b != '"') return fail_peek("key must be a string");
  } else if (b == ',') {
    consume(1);
    b = peek_byte();
    // After a comma another key must follow, so "{\"a\":1,}" is refused.
    if (b == '}') return fail_peek("trailing comma");
    if (b == -1) return fail_peek("EOF while parsing a value");
    if (b != '"') return fail_peek("key must be a string");
  } else {
    return fail_peek("expected `,` or `}`");
  }
  consume(1);
  if (!scan_string(key)) return false;
  // The key's end position is kept for fail_at_key.
  key_end_ = offset();
  key_line_ = line_;
  key_line_start_ = line_start_;
  pending_colon_ = true;
  return true;
}

// Returns true with the cursor on the element; the caller must read exactly one value before
// calling again, or the next call meets that value instead of a comma and fails.
bool TextReader::next_element() {
  if (failed_) return false;
  int b = peek_byte();
  if (b == -1) return fail_peek("EOF while parsing a list");
  char& first = first_stack_.back();
  if (b == ']') {
    consume(1);
    first_stack_.pop_back();
    leave();
    return false;
  }
  if (first) {
    first = 0;
    return true;
  }
  if (b == ',') {
    consume(1);
    b = peek_byte();
    if (b == ']') return fail_peek("trailing comma");
    if (b == -1) return fail_peek("EOF while parsing a value");
    return true;
  }
  return fail_peek("expected `,` or `]`");
}

// For arrays of known length, called after the last expected element: [1,2,3] read as two elements
// consumes the comma, sees 3 and fails with "trailing characters".
bool TextReader::end_fixed_array() {
  if (failed_) return false;
  int b = peek_byte();
  if (b == ']') {
    consume(1);
    first_stack_.pop_back();
    leave();
    return true;
  }
  if (b == -1) return fail_peek("EOF while parsing a list");
  if (b == ',') {
    consume(1);
    b = peek_byte();
    if (b == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

bool TextReader::finish() {
  if (failed_) return false;
  const int b = peek_byte();
  // -1 can also come from a failed refill, so failed_ is checked again.
  if (b == -1) return !failed_;
  return fail_peek("trailing characters");
}

bool TextReader::parse_ident(std::string_view rest) {
  // The first byte has been consumed.
  for (char expected : rest) {
    // Literals are checked byte by byte across refills: "nul" at the end gives an EOF error and
    // "nulx" gives "expected ident".
    if (pos_ >= len_ && !ensure(1)) return failed_ ? false : fail_peek("EOF while parsing a value");
    if (data_[pos_] != expected) return fail_peek("expected ident");
    consume(1);
  }
  return true;
}

// With no escape the result views the buffer directly; after an escape it views scratch_. Either
// way it is valid only until the next fill or the next escaped string.
bool TextReader::scan_string(std::string_view& out) {
  // pos_ stands on the first byte not yet copied out (just behind the opening quote at first).
  bool copying = false;
  size_t i = pos_;
  for (;;) {
    i = skip_plain(data_, i, len_);
    if (i >= len_) {
      // fill moves pos_ to 0, so the scan offset is kept relative to pos_ and rebuilt afterwards.
      const size_t rel = i - pos_;
      if (!fill()) {
        pos_ = len_;
        return fail_here("EOF while parsing a string");
      }
      i = pos_ + rel;
      continue;
    }
    const auto c = static_cast<unsigned char>(data_[i]);
    if (c == '"') {
      if (copying) {
        // The raw run since the last escape is appended before scratch_ is handed out.
        scratch_.append(data_ + pos_, i - pos_);
        out = scratch_;
      } else {
        out = std::string_view(data_ + pos_, i - pos_);
      }
      pos_ = i + 1;
      return true;
    }
    if (c == '\\') {
      // On the first escape the unescaped prefix is copied into scratch_, and the string is copied
      // from then on.
      if (!copying) {
        scratch_.assign(data_ + pos_, i - pos_);
        copying = true;
      } else {
        scratch_.append(data_ + pos_, i - pos_);
      }
      pos_ = i;
      if (!parse_escape(scratch_)) return false;
      i = pos_;
      continue;
    }
    if (c < 0x20) {
      pos_ = i + 1;
      // A raw control byte is refused, and the position is taken just past it.
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // A multi-byte sequence: make its bytes available, then check it.
    const size_t need = static_cast<size_t>(platform::utf8::expected_sequence_length(c));
    if (len_ - i < need) {
      const size_t rel = i - pos_;
      // The result is not tested here: a failed read shows in failed_, and a plain end leaves
      // fewer bytes, which sequence_length then judges.
      ensure(rel + need);
      i = pos_ + rel;
      if (failed_) return false;
    }
    const int len = platform::utf8::sequence_length(reinterpret_cast<const unsigned char*>(data_ + i), len_ - i);
    if (len < 0) {
      // A sequence cut off by the end of input is reported as an EOF rather than as a bad code
      // point.
      if (i + static_cast<size_t>(-len) >= len_ && source_done_ && len_ - i < need) {
        pos_ = len_;
        return fail_here("EOF while parsing a string");
      }
      pos_ = i + 1;
      return fail_here("invalid unicode code point");
    }
    i += static_cast<size_t>(len);
  }
}

bool TextReader::parse_escape(std::string& out) {
  // pos_ stands on the backslash.
  if (!ensure(2)) {
    pos_ = len_;
    return fail_here("EOF while parsing a string");
  }
  const char e = data_[pos_ + 1];
  switch (e) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      auto read_hex = [this](uint32_t& value) {
        // pos_ stands on the 'u'.
        if (!ensure(5)) {
          pos_ = len_;
          return fail_here("EOF while parsing a string");
        }
        value = 0;
        for (int k = 1; k <= 4; ++k) {
          const int h = hex_value(data_[pos_ + static_cast<size_t>(k)]);
          if (h < 0) {
            // The position is taken just after the bad hex digit.
            pos_ += static_cast<size_t>(k) + 1;
            return fail_here("invalid escape");
          }
          value = value * 16 + static_cast<uint32_t>(h);
        }
        pos_ += 5;
        return true;
      };
      pos_ += 1;
      uint32_t cp = 0;
      if (!read_hex(cp)) return false;
      // A trailing surrogate may not come first.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (!ensure(2) || data_[pos_] != '\\' || data_[pos_ + 1] != 'u') {
          if (failed_) return false;
          if (pos_ < len_) ++pos_;
          return fail_here("unexpected end of hex escape");
        }
        pos_ += 1;
        uint32_t low = 0;
        if (!read_hex(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      platform::utf8::append_code_point(out, cp);
      return true;
    }
    default:
      pos_ += 2;
      return fail_here("invalid escape");
  }
  // Every single-letter escape takes two bytes.
  pos_ += 2;
  return true;
}

// Nothing is consumed until the whole number has been checked; k counts the bytes looked at past
// pos_.
bool TextReader::parse_number_at(Number& out) {
  // pos_ stands on '-' or a digit. Bytes are looked at one by one so that a number split
  // across two chunks of a streamed source reads the same.
  size_t k = 0;
  auto at = [this, &k](size_t rel) -> int {
    if (pos_ + rel < len_) return static_cast<unsigned char>(data_[pos_ + rel]);
    if (!ensure(rel + 1)) return -1;
    return static_cast<unsigned char>(data_[pos_ + rel]);
  };
  // The failure is placed at the offending byte by moving pos_ forward for fail_peek, and pos_ is
  // restored afterwards.
  auto fail_at = [this, &k](const char* message) {
    const size_t saved = pos_;
    pos_ += k;
    fail_peek(message);
    pos_ = saved;
    return false;
  };
  bool negative = false;
  int c = at(0);
  if (c == '-') {
    negative = true;
    k = 1;
    c = at(1);
  }
  if (!is_digit(c)) {
    if (failed_) return false;
    return fail_at(c == -1 ? "EOF while parsing a value" : "invalid number");
  }
  uint64_t value = 0;
  bool is_float = false;
  if (c == '0') {
    ++k;
    c = at(k);
    // A leading zero may not be followed by a digit, so "01" is refused.
    if (is_digit(c)) return fail_at("invalid number");
  } else {
    while (is_digit(c)) {
      const auto d = static_cast<uint64_t>(c - '0');
      // Digits that would overflow uint64 make the number a float; the wrapped value is then
      // unused because strtod rereads the literal. Example: 18446744073709551616 (2^64) becomes a
      // Float.
      if (value > (UINT64_MAX - d) / 10) is_float = true;
      value = value * 10 + d;
      ++k;
      c = at(k);
    }
  }
  if (c == '.') {
    ++k;
    c = at(k);
    if (!is_digit(c)) return failed_ ? false : fail_at(c == -1 ? "EOF while parsing a value" : "invalid number");
    while (is_digit(c)) c = at(++k);
    is_float = true;
  }
  if (c == 'e' || c == 'E') {
    ++k;
    c = at(k);
    if (c == '+' || c == '-') c = at(++k);
    if (!is_digit(c)) return failed_ ? false : fail_at(c == -1 ? "EOF while parsing a value" : "invalid number");
    while (is_digit(c)) c = at(++k);
    is_float = true;
  }
  if (failed_) return false;
  if (is_float) {
    // The literal is copied so that strtod stops at the number's end and never reads past the
    // buffer.
    const std::string literal(data_ + pos_, k);
    errno = 0;
    const double f = std::strtod(literal.c_str(), nullptr);
    // Only an overflow to infinity is refused; an underflow to zero is accepted.
    if (std::isinf(f)) {
      pos_ += k;
      return fail_here("number out of range");
    }
    out.type = Number::Type::Float;
    out.f = f;
  } else if (!negative) {
    out.type = Number::Type::Unsigned;
    out.u = value;
  } else if (value == 0 || value > static_cast<uint64_t>(INT64_MAX) + 1) {
    out.type = Number::Type::Float;
    out.f = -static_cast<double>(value);
  } else {
    out.type = Number::Type::Signed;
    out.i = static_cast<int64_t>(0 - value);
  }
  pos_ += k;
  return true;
}

// The offending value is consumed so that it can be described; "true" where a string is expected
// gives "invalid type: boolean `true`, expected ..." at the position after the value.
bool TextReader::fail_invalid_type(std::string_view expected) {
  if (failed_ || !skip_ws_and_colon()) return false;
  const int b = peek_byte();
  std::string what;
  switch (b) {
    case -1: return fail_peek("EOF while parsing a value");
    case 'n':
      consume(1);
      if (!parse_ident("ull")) return false;
      what = "null";
      break;
    case 't':
    case 'f':
      consume(1);
      if (!parse_ident(b == 't' ? "rue" : "alse")) return false;
      what = msg::describe_bool(b == 't');
      break;
    case '"': {
      consume(1);
      std::string_view s;
      if (!scan_string(s)) return false;
      what = msg::describe_string(s);
      break;
    }
    // Containers are named but not consumed.
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default: {
      if (b != '-' && !is_digit(b)) return fail_peek("expected value");
      Number n;
      if (!parse_number_at(n)) return false;
      what = n.describe();
    }
  }
  return fail_here(msg::invalid_type(what, expected));
}

bool TextReader::read_null() {
  if (peek() == Kind::Null) {
    consume(1);
    return parse_ident("ull");
  }
  return fail_invalid_type("unit");
}

bool TextReader::read_bool(bool& out, std::string_view expected) {
  if (peek() == Kind::Bool) {
    // After peek has returned Bool, the byte under the cursor is the 't' or 'f'.
    const bool value = data_[pos_] == 't';
    consume(1);
    if (!parse_ident(value ? "rue" : "alse")) return false;
    out = value;
    return true;
  }
  return fail_invalid_type(expected);
}

bool TextReader::read_string_view(std::string_view& out, std::string_view expected) {
  if (peek() == Kind::String) {
    consume(1);
    return scan_string(out);
  }
  return fail_invalid_type(expected);
}

bool TextReader::read_string(std::string& out, std::string_view expected) {
  std::string_view view;
  if (!read_string_view(view, expected)) return false;
  // The view may point into the buffer or scratch_, so it is copied out before another read can
  // invalidate it.
  out.assign(view.data(), view.size());
  return true;
}

bool TextReader::read_number(Number& out, std::string_view expected) {
  if (peek() == Kind::Number) return parse_number_at(out);
  return fail_invalid_type(expected);
}

bool TextReader::read_u64(uint64_t& out, uint64_t max, std::string_view expected) {
  if (peek() != Kind::Number) return fail_invalid_type(expected);
  // Fast path: a short run of digits fully in the buffer.
  if (data_[pos_] != '-' && data_[pos_] != '0') {
    size_t i = pos_;
    uint64_t value = 0;
    const size_t limit = std::min(len_, pos_ + 19);
    while (i < limit && is_digit(data_[i])) value = value * 10 + static_cast<uint64_t>(data_[i++] - '0');
    // The byte ending the digits must be buffered and not '.', 'e' or 'E'; otherwise (20 digits, a
    // fraction, or a buffer that ends mid-number) the full parser, which can refill, takes over.
    if (i < len_ && i < limit) {
      const char c = data_[i];
      if (c != '.' && c != 'e' && c != 'E') {
        pos_ = i;
        if (value > max) return fail_here(msg::invalid_value(msg::describe_integer(value), expected));
        out = value;
        return true;
      }
    }
  }
  Number n;
  if (!parse_number_at(n)) return false;
  switch (n.type) {
    case Number::Type::Unsigned:
      if (n.u > max) return fail_here(msg::invalid_value(n.describe(), expected));
      out = n.u;
      return true;
    // A negative number is an invalid value ("integer `-1`") and a float an invalid type, matching
    // the reading from a tree.
    case Number::Type::Signed: return fail_here(msg::invalid_value(n.describe(), expected));
    case Number::Type::Float: return fail_here(msg::invalid_type(n.describe(), expected));
  }
  return false;
}

bool TextReader::read_i64(int64_t& out, std::string_view expected) {
  Number n;
  if (!read_number(n, expected)) return false;
  switch (n.type) {
    case Number::Type::Unsigned:
      // Integers above INT64_MAX are refused as invalid values.
      if (n.u > static_cast<uint64_t>(INT64_MAX)) return fail_here(msg::invalid_value(n.describe(), expected));
      out = static_cast<int64_t>(n.u);
      return true;
    case Number::Type::Signed: out = n.i; return true;
    case Number::Type::Float: return fail_here(msg::invalid_type(n.describe(), expected));
  }
  return false;
}

bool TextReader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  switch (n.type) {
    // Every number kind is accepted; integers above 2^53 may round in the conversion to double.
    case Number::Type::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Type::Signed: out = static_cast<double>(n.i); break;
    case Number::Type::Float: out = n.f; break;
  }
  return true;
}

// Accepts a variant either as a bare string "word" or as a one-member object {"word": null}, and
// sets index to the word's place in words.
bool TextReader::read_variant(std::span<const std::string_view> words, size_t& index) {
  auto match = [&](std::string_view word) {
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) {
        index = i;
        return true;
      }
    }
    // An unmatched word fails with the list of accepted words.
    return fail_here(msg::unknown_variant(word, words));
  };
  const Kind k = peek();
  if (k == Kind::String) {
    std::string_view word;
    return read_string_view(word) && match(word);
  }
  if (k == Kind::Object) {
    if (!enter()) return false;
    consume(1);
    int b = peek_byte();
    if (b == -1) return fail_peek("EOF while parsing an object");
    if (b == '}') return fail_peek("expected value");
    if (b != '"') return fail_peek("key must be a string");
    consume(1);
    std::string_view word;
    if (!scan_string(word) || !match(word)) return false;
    b = peek_byte();
    if (b == -1) return fail_peek("EOF while parsing an object");
    if (b != ':') return fail_peek("expected `:`");
    consume(1);
    b = peek_byte();
    if (b == -1) return fail_peek("EOF while parsing an object");
    if (b != 'n') return fail_invalid_type("unit");
    consume(1);
    if (!parse_ident("ull")) return false;
    b = peek_byte();
    if (b == -1) return fail_peek("EOF while parsing an object");
    // The object must close right after the null, so a second member is refused; leave below
    // balances the enter above, and first_stack_ is not used for this fixed form.
    if (b != '}') return fail_here("expected value");
    consume(1);
    leave();
    return true;
  }
  if (k == Kind::End) return fail_peek("EOF while parsing a value");
  if (failed_) return false;
  return fail_peek("expected value");
}

// Skipped values are checked as strictly as read ones, so skipping does not let bad JSON through.
bool TextReader::skip_value() {
  const Kind k = peek();
  switch (k) {
    case Kind::End: return fail_peek("EOF while parsing a value");
    case Kind::Invalid: return failed_ ? false : fail_peek("expected value");
    case Kind::Null: return read_null();
    case Kind::Bool: {
      bool b = false;
      return read_bool(b);
    }
    case Kind::Number: {
      Number n;
      return parse_number_at(n);
    }
    case Kind::String: {
      std::string_view s;
      return read_string_view(s);
    }
    case Kind::Array: {
      if (!begin_array()) return false;
      while (next_element()) {
        if (!skip_value()) return false;
      }
      return !failed_;
    }
    case Kind::Object: {
      if (!begin_object()) return false;
      std::string_view key;
      while (next_key(key)) {
        if (!skip_value()) return false;
      }
      return !failed_;
    }
  }
  return false;
}

template <class J>
bool TextReader::build_tree(J& out) {
  const Kind k = peek();
  switch (k) {
    case Kind::End: return fail_peek("EOF while parsing a value");
    case Kind::Invalid: return failed_ ? false : fail_peek("expected value");
    case Kind::Null:
      out = nullptr;
      return read_null();
    case Kind::Bool: {
      bool b = false;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case Kind::Number: {
      Number n;
      if (!parse_number_at(n)) return false;
      switch (n.type) {
        case Number::Type::Unsigned: out = n.u; break;
        case Number::Type::Signed: out = n.i; break;
        case Number::Type::Float: out = n.f; break;
      }
      return true;
    }
    case Kind::String: {
      std::string_view s;
      if (!read_string_view(s)) return false;
      out = std::string(s);
      return true;
    }
    case Kind::Array: {
      if (!begin_array()) return false;
      out = J::array();
      while (next_element()) {
        J element;
        if (!build_tree(element)) return false;
        out.push_back(std::move(element));
      }
      return !failed_;
    }
    case Kind::Object: {
      if (!begin_object()) return false;
      out = J::object();
      std::string_view key_view;
      while (next_key(key_view)) {
        std::string key(key_view);
        J value;
        if (!build_tree(value)) return false;
        // A plain json object keeps only the last of repeated keys, through operator[].
        if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
          // Every member is kept in document order, a repeated key too, so that a record read
          // from the tree later refuses the repetition exactly as reading the text would.
          using Members = typename J::object_t::Container;
          // Members are pushed directly onto the underlying container, bypassing the ordered map's
          // own key lookup, so repeated keys survive.
          static_cast<Members&>(*out.template get_ptr<typename J::object_t*>()).emplace_back(std::move(key),
                                                                                              std::move(value));
        } else {
          out[key] = std::move(value);
        }
      }
      return !failed_;
    }
  }
  return false;
}

bool TextReader::read_tree(nlohmann::json& out) { return build_tree(out); }
bool TextReader::read_tree(nlohmann::ordered_json& out) { return build_tree(out); }

// ---------------------------------------------------------------------------------------------
// Trees

namespace {

template <class J>
std::string describe(const J& node) {
  switch (node.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return msg::describe_bool(node.template get<bool>());
    case J::value_t::number_unsigned: return msg::describe_integer(node.template get<uint64_t>());
    case J::value_t::number_integer: return msg::describe_integer(node.template get<int64_t>());
    case J::value_t::number_float: return msg::describe_float(node.template get<double>());
    case J::value_t::string: return msg::describe_string(node.template get_ref<const std::string&>());
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    case J::value_t::binary: return "byte array";
    case J::value_t::discarded: return "null";
  }
  return "null";
}

template <class J>
JsonResult<J> parse_whole(std::string_view text) {
  TextReader r(text);
  J out;
  if (!r.read_tree(out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

}  // namespace

std::string describe_node(const nlohmann::json& node) { return describe(node); }
std::string describe_node(const nlohmann::ordered_json& node) { return describe(node); }

JsonResult<nlohmann::json> parse_tree(std::string_view text) { return parse_whole<nlohmann::json>(text); }
JsonResult<nlohmann::ordered_json> parse_ordered_tree(std::string_view text) {
  return parse_whole<nlohmann::ordered_json>(text);
}

}  // namespace kelvanor::common::json
