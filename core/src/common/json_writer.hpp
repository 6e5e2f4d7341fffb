#pragma once
// The JSON writer: byte-exact compact output and two-space pretty output into a string, a
// file or a hashing sink. Texts are escaped only where JSON requires it: the quote, the
// backslash, \b \t \n \f \r, and other characters below U+0020 as \u00xx (lowercase hex);
// "/", U+007F and all non-ASCII characters are written as their UTF-8 bytes. Text that is not
// valid UTF-8 (a Linux path) is written with one U+FFFD per invalid sequence, or refused when
// the writer is told to be strict.
//
// Records declared for the JSON layer (common/json.hpp) are written with json::to_compact /
// json::to_pretty / json::write; the calls below are for hand-written documents:
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object();
//   w.key("schema_version"); w.string("1.0");
//   w.key("items"); w.begin_array(); w.uint(1); w.end_array();
//   w.end_object();
//   if (auto done = w.finish(); !done) return done.error();

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/digest.hpp"
#include "common/json.hpp"
#include "common/json_error.hpp"

namespace kelvanor::common::json {

// Where written bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::expected<void, error::IoError> write(std::string_view bytes) = 0;
};

// Appends to a string.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  std::expected<void, error::IoError> write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

// Writes to a file descriptor that the caller keeps open (every byte, retrying short writes).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  std::expected<void, error::IoError> write(std::string_view bytes) override;

 private:
  int fd_;
};

// Feeds a SHA-256 state; never fails. Also counts the bytes.
class Sha256Sink final : public Sink {
 public:
  Sha256Sink() : hasher_(digest::Algorithm::Sha256) {}
  std::expected<void, error::IoError> write(std::string_view bytes) override {
    hasher_.update(bytes);
    size_ += bytes.size();
    return {};
  }
  uint64_t size() const { return size_; }
  // Ends the digest: 64 lowercase hexadecimal digits.
  std::string finish_hex() { return hasher_.finish_hex(); }

 private:
  digest::Hasher hasher_;
  uint64_t size_ = 0;
};

class Writer {
 public:
  explicit Writer(std::string& out, WriteOptions options = {});
  explicit Writer(Sink& sink, WriteOptions options = {});
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);

  void null();
  void boolean(bool value);
  void uint(uint64_t value);
  void sint(int64_t value);
  // A non-finite number is written as null.
  void number(double value);
  void string(std::string_view text);
  // An already rendered compact JSON value, written as it is.
  void raw(std::string_view json);

  // Writes a value through its codec (common/json_codec.hpp must be included).
  template <class V>
  void value(const V& v) {
    Codec<V>::write(*this, v);
  }
  template <class V>
  void member(std::string_view k, const V& v) {
    key(k);
    value(v);
  }

  // Records the first failure; later output is dropped. Always returns false.
  bool fail(std::string message);
  bool ok() const { return !failed_; }
  const WriteOptions& options() const { return options_; }
  // Hands the remaining bytes to the sink; the first failure of writing or of the sink.
  JsonResult<void> finish();

 private:
  void before_value();
  void newline_indent();
  void flush_if_large();
  void escape(std::string_view text);

  std::string buffer_;
  std::string* out_;
  Sink* sink_ = nullptr;
  WriteOptions options_;
  // One entry per open container: bit 0 array, bit 1 has an element.
  std::string stack_;
  bool after_key_ = false;
  bool failed_ = false;
  JsonError error_;
};

// Writes a generic tree: objects in the tree's own key order (ascending byte order for
// nlohmann::json, insertion order for nlohmann::ordered_json).
void write_tree(Writer& w, const nlohmann::json& value);
void write_tree(Writer& w, const nlohmann::ordered_json& value);
// The compact or pretty text of a generic tree (invalid UTF-8 replaced).
std::string dump(const nlohmann::json& value, Style style = Style::Compact);
std::string dump(const nlohmann::ordered_json& value, Style style = Style::Compact);

// Appends `text` as a JSON string literal with the escapes above (invalid UTF-8 replaced).
void append_quoted(std::string& out, std::string_view text);

}  // namespace kelvanor::common::json
