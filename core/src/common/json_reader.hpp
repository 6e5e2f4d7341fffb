#pragma once
// The strict JSON reader: a pull tokenizer over JSON text (in memory or streamed in chunks)
// that reports failures with line and column, plus the error type and the message builders
// shared by both reading paths (straight from text, and from an already parsed tree).
//
// Most code does not use this header directly: declare a record in common/json.hpp and call
// json::from_text / json::from_tree. The pull interface is for documents whose reading
// depends on key order or that are streamed element by element:
//
//   json::TextReader r(text);
//   std::string_view key;
//   if (!r.begin_object()) return r.take_error();
//   while (r.next_key(key)) {               // false at '}' or on failure
//     if (key == "name") { if (!r.read(name)) break; }
//     else if (!r.skip_value()) break;
//   }
//   if (r.failed() || !r.finish()) return r.take_error();
//
// Failures are sticky: after the first one every call returns false and error() keeps the
// first message. A key view stays valid until the next call on the reader.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace kelvanor::common::json {

struct Position {
  uint64_t line = 1;
  uint64_t column = 0;
  bool operator==(const Position&) const = default;
};

// A failure of reading or writing JSON. The message is the reader's own text ("missing field
// `id`"); text-path failures also carry the position where reading stopped.
class JsonError {
 public:
  JsonError() = default;
  explicit JsonError(std::string message, std::optional<Position> position = std::nullopt)
      : message_(std::move(message)), position_(position) {}
  static JsonError from_io(error::IoError io);

  const std::string& message() const { return message_; }
  const std::optional<Position>& position() const { return position_; }
  // The operating-system error when a source or sink failed.
  const std::optional<error::IoError>& io_error() const { return io_; }
  // The message, followed by " at line L column C" when a position is known.
  std::string to_string() const;

 private:
  std::string message_;
  std::optional<Position> position_;
  std::optional<error::IoError> io_;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;

// The texts of the reader, shared by both paths and by hand-written readers.
namespace msg {
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view word, std::span<const std::string_view> variants);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_value(std::string_view unexpected, std::string_view expected);
std::string invalid_length(uint64_t length, std::string_view expected);
// "3 elements in sequence" / "1 element in sequence"
std::string elements_in_sequence(uint64_t count);
// Descriptions of an offending value: string "x", integer `5`, floating point `1.5`, ...
std::string describe_string(std::string_view text);
std::string describe_integer(uint64_t value);
std::string describe_integer(int64_t value);
std::string describe_float(double value);
std::string describe_bool(bool value);
}  // namespace msg

// Shortest round-trip decimal forms of a double: the JSON form written by the writers
// ("1.5", "1e20", "0.0001") and the display form used in messages ("1.5", "100000000000000000000.0").
std::string format_json_float(double value);
std::string format_display_float(double value);

// A source of bytes for streamed reading.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes; 0 means the end of the input.
  virtual std::expected<size_t, error::IoError> read(char* buffer, size_t size) = 0;
};

// Reads from a file descriptor that the caller keeps open.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<size_t, error::IoError> read(char* buffer, size_t size) override;

 private:
  int fd_;
};

// What the next value is, judged by its first byte.
enum class Kind : uint8_t { End, Null, Bool, Number, String, Array, Object, Invalid };

// A JSON number as the reader classifies it: an integer literal from 0 to 2^64-1 is
// unsigned, a negative one within 64 bits is signed, everything else is floating point.
struct Number {
  enum class Type : uint8_t { Unsigned, Signed, Float } type = Type::Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string describe() const;
};

class TextReader {
 public:
  // Nesting levels of arrays and objects the reader accepts; the 128th level fails.
  static constexpr int kRecursionLimit = 128;

  explicit TextReader(std::string_view text);
  explicit TextReader(ByteSource& source, size_t chunk_size = 64 * 1024);
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;
  ~TextReader();

  bool failed() const { return failed_; }
  const JsonError& error() const { return error_; }
  JsonError take_error() { return std::move(error_); }

  // Fails with `message` at the current position; always returns false. The first failure wins.
  bool fail(std::string message);
  // Fails at the position just behind the last key read (where a key's own fault is reported).
  bool fail_at_key(std::string message);
  // Fails with the description of the next value ("invalid type: string \"x\", expected u64"),
  // consuming it when it is a scalar.
  bool fail_invalid_type(std::string_view expected);

  // Skips white space (and the colon after a key) and classifies the next value.
  Kind peek();

  bool begin_object(std::string_view expected = "a map");
  // Next key of the current object: true with the key, false at '}' (consumed) or on failure.
  bool next_key(std::string_view& key);
  bool begin_array(std::string_view expected = "a sequence");
  // True when another element follows, false at ']' (consumed) or on failure.
  bool next_element();
  // After the last expected element of a fixed-length array: ']' must follow; more elements
  // fail with "trailing characters" (or "trailing comma").
  bool end_fixed_array();

  bool read_null();
  bool read_bool(bool& out, std::string_view expected = "a boolean");
  // The view stays valid until the next call on the reader.
  bool read_string_view(std::string_view& out, std::string_view expected = "a string");
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_number(Number& out, std::string_view expected);
  bool read_u64(uint64_t& out, uint64_t max, std::string_view expected);
  bool read_i64(int64_t& out, std::string_view expected);
  bool read_f64(double& out);
  // An enumeration value: the word as a string, or an object whose single key is the word
  // and whose value is null. `index` is the word's position in `words`.
  bool read_variant(std::span<const std::string_view> words, size_t& index);
  // Skips one value of any kind, checking its syntax.
  bool skip_value();
  // Builds a generic tree of the next value. A sorted tree (nlohmann::json) keeps the later
  // of two equal keys; an ordered tree keeps every member in document order, repeated keys
  // included, so that a record read from it (a buffered payload) refuses what reading the
  // text refuses. Look-ups in such a tree find the first of equal keys.
  bool read_tree(nlohmann::json& out);
  bool read_tree(nlohmann::ordered_json& out);

  // Reads the next value through its declared codec (common/json.hpp).
  template <class V>
  bool read(V& out);

  // Only space, tab, line feed and carriage return may follow the document.
  bool finish();

  // Byte offset of the next unread byte and its line/column.
  uint64_t offset() const { return base_ + pos_; }
  Position position() const;

  // Counts one nesting level for a container that a hand-written reader enters.
  bool enter();
  void leave() { ++depth_left_; }

 private:
  friend struct ReaderAccess;

  bool fill();
  bool ensure(size_t n);
  int peek_byte();  // skips white space; -1 at the end
  bool skip_ws_and_colon();
  void consume(size_t n) { pos_ += n; }
  bool fail_peek(std::string message);
  bool fail_here(std::string message);
  bool scan_string(std::string_view& out);
  bool parse_escape(std::string& out);
  bool parse_number_at(Number& out);
  bool parse_ident(std::string_view rest);
  template <class J>
  bool build_tree(J& out);

  const char* data_ = nullptr;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t base_ = 0;
  uint64_t line_ = 1;
  uint64_t line_start_ = 0;
  uint64_t key_end_ = 0;
  uint64_t key_line_ = 1;
  uint64_t key_line_start_ = 0;
  int depth_left_ = kRecursionLimit;
  bool pending_colon_ = false;
  bool failed_ = false;
  bool source_done_ = true;
  // Per open container: whether an element or member has been seen.
  std::string first_stack_;
  ByteSource* source_ = nullptr;
  std::unique_ptr<char[]> storage_;
  size_t capacity_ = 0;
  std::string scratch_;
  JsonError error_;
};

// The context of reading from an already parsed tree: it holds the first failure.
// Messages of this path carry no position.
class TreeReader {
 public:
  bool failed() const { return failed_; }
  const JsonError& error() const { return error_; }
  JsonError take_error() { return std::move(error_); }
  bool fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      error_ = JsonError(std::move(message));
    }
    return false;
  }
  template <class J, class V>
  bool read(const J& node, V& out);

 private:
  bool failed_ = false;
  JsonError error_;
};

// Description of a tree node for "invalid type" messages.
std::string describe_node(const nlohmann::json& node);
std::string describe_node(const nlohmann::ordered_json& node);

// Parses one whole document into a generic tree; 128 nesting levels at most. Equal keys as
// read_tree keeps them.
JsonResult<nlohmann::json> parse_tree(std::string_view text);
JsonResult<nlohmann::ordered_json> parse_ordered_tree(std::string_view text);

// UTF-8 helpers (platform/utf8.hpp for the rest).
bool is_valid_utf8(std::string_view text);
// Length (1 to 4) of the valid UTF-8 sequence at `p`, or minus the length of the maximal
// invalid subpart there (also when the input ends inside a sequence). The tokenizer's and the
// writer's inner loops use it in place of the general decoder.
int utf8_sequence_length(const unsigned char* p, size_t available);
// Every invalid sequence (a maximal invalid subpart) becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view text);

}  // namespace kelvanor::common::json
