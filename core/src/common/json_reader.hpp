#pragma once
// The strict JSON reader: a pull tokenizer over JSON text (in memory or streamed in chunks)
// that reports failures with line and column, and the context of reading an already parsed
// tree. Messages come from common/json_error.hpp.
//
// Most code does not use this header directly: declare a record (common/json.hpp) and call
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
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "common/json_error.hpp"
#include "common/json_source.hpp"

namespace kelvanor::common::json {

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

  // Reads the next value through its codec (common/json_codec.hpp must be included).
  template <class V>
  bool read(V& out) {
    return Codec<V>::read(*this, out);
  }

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
  // Skips white space; -1 at the end. The usual case (the next byte is no white space) is
  // decided here, since the reader asks for the next byte several times per token.
  int peek_byte() {
    if (pos_ < len_) {
      const auto c = static_cast<unsigned char>(data_[pos_]);
      if (c > ' ') return c;
    }
    return peek_byte_slow();
  }
  int peek_byte_slow();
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
  bool read(const J& node, V& out) {
    return Codec<V>::read(*this, node, out);
  }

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

}  // namespace kelvanor::common::json
