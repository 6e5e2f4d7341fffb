/*
 * Serializes JSON into a caller's string, or into an internal buffer that is handed to a Sink in
 * chunks of about 64 KiB. Writer keeps one byte per open container: value 1 marks an array, and
 * the added value 2 records that a member was already written. before_value and key use that byte
 * to place commas and, in Pretty style, newlines indented two spaces per level. Strings pass
 * through escape_into, where invalid UTF-8 either fails the writer or is replaced. The first
 * failure is kept and reported by finish, which also sends what is still buffered.
 */
#include "common/json_writer.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "common/json_number.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"

namespace kelvanor::common::json {

namespace {

// Once the buffer holds this many bytes, flush_if_large sends it; the sink constructor reserves
// 4096 bytes beyond this.
constexpr size_t kFlushThreshold = 64 * 1024;

// Bytes written without escaping: printable ASCII other than the quote and the backslash.
constexpr auto kVerbatim = [] {
  std::array<bool, 256> t{};
  // Includes 0x7F, which JSON allows unescaped.
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Whether eight bytes are all verbatim, tested at once: none has its top bit set, none lies
// below 0x20, none is the quote or the backslash. Long texts (paths) are mostly such runs.
bool all_verbatim(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t w;
  // memcpy loads the eight bytes regardless of their alignment.
  std::memcpy(&w, p, 8);
  const auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // For a byte under 0x80, subtracting 0x20 borrows into its top bit exactly when it is below 0x20
  // (tab 0x09 becomes 0xE9). A borrow can mark a higher byte falsely only when a lower byte was a
  // true hit, so the result is still false.
  const uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHighs;
  // XOR with the repeated quote turns exactly the quote bytes into zero, which has_zero detects.
  const uint64_t quote = has_zero(w ^ ('"' * kOnes));
  const uint64_t backslash = has_zero(w ^ ('\\' * kOnes));
  return ((w & kHighs) | below_space | quote | backslash) == 0;
}

// Escapes a text into `out`; false when strict and the text is not valid UTF-8.
bool escape_into(std::string& out, std::string_view text, bool strict) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.push_back('"');
  // run is the start of bytes accepted but not yet copied; verbatim and valid UTF-8 bytes are
  // copied together in one append later.
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    while (i + 8 <= n && all_verbatim(p + i)) i += 8;
    if (i >= n) break;
    const unsigned char c = p[i];
    if (kVerbatim[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Two-byte sequences (Cyrillic, most Latin letters with marks) are checked in place.
      if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
        i += 2;
        continue;
      }
      // A positive length is a valid sequence; otherwise -len invalid bytes are replaced by one
      // three-byte replacement.
      const int len = platform::utf8::sequence_length(p + i, n - i);
      if (len > 0) {
        i += static_cast<size_t>(len);
        continue;
      }
      // Bytes already appended to out are left there; Writer::escape truncates them.
      if (strict) return false;
      out.append(text.data() + run, i - run);
      out.append("\xEF\xBF\xBD");
      i += static_cast<size_t>(-len);
      run = i;
      continue;
    }
    // The pending run is copied before its escape so the bytes stay in order.
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', ascii::hex_digit(c >> 4), ascii::hex_digit(c)};
        out.append(u, 6);
      }
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
  return true;
}

template <class J>
void write_tree_impl(Writer& w, const J& value) {
  switch (value.type()) {
    case J::value_t::null:
    // A discarded value is written as null.
    case J::value_t::discarded: w.null(); break;
    case J::value_t::boolean: w.boolean(value.template get<bool>()); break;
    case J::value_t::number_unsigned: w.uint(value.template get<uint64_t>()); break;
    case J::value_t::number_integer: w.sint(value.template get<int64_t>()); break;
    case J::value_t::number_float: w.number(value.template get<double>()); break;
    case J::value_t::string: w.string(value.template get_ref<const std::string&>()); break;
    // Binary data becomes an array of byte numbers.
    case J::value_t::binary: {
      w.begin_array();
      for (uint8_t b : value.get_binary()) w.uint(b);
      w.end_array();
      break;
    }
    case J::value_t::array: {
      w.begin_array();
      for (const auto& element : value) write_tree_impl(w, element);
      w.end_array();
      break;
    }
    case J::value_t::object: {
      w.begin_object();
      // Members follow the tree's iteration order, so an ordered_json writes repeated keys each in
      // document order.
      for (auto it = value.begin(); it != value.end(); ++it) {
        w.key(it.key());
        write_tree_impl(w, it.value());
      }
      w.end_object();
      break;
    }
  }
}

template <class J>
std::string dump_impl(const J& value, Style style) {
  std::string out;
  // Replace mode and no sink mean finish cannot fail here, so its result is dropped.
  Writer w(out, WriteOptions{style, InvalidUtf8::Replace});
  write_tree_impl(w, value);
  (void)w.finish();
  return out;
}

}  // namespace

std::expected<void, error::IoError> FdSink::write(std::string_view bytes) {
  auto written = platform::files::write_all(fd_, bytes);
  if (written) return {};
  const error::IoError* io = written.error().io_error();
  // An error without an IoError inside is rewrapped as an Other error with its display text.
  return std::unexpected(io ? *io : error::IoError::custom(error::IoErrorKind::Other, written.error().display()));
}

Writer::Writer(std::string& out, WriteOptions options) : out_(&out), options_(options) {}

// The sink writer builds into buffer_; the string writer appends straight to the caller's string.
Writer::Writer(Sink& sink, WriteOptions options) : out_(&buffer_), sink_(&sink), options_(options) {
  buffer_.reserve(kFlushThreshold + 4096);
}

Writer::~Writer() = default;

bool Writer::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = JsonError(std::move(message));
  }
  return false;
}

void Writer::newline_indent() {
  out_->push_back('\n');
  // Called after a pop when closing, so a closing bracket lines up with its opener; at depth 2
  // this writes four spaces.
  out_->append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  // A value right after a key gets no comma or newline; key already wrote them.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  char& top = stack_.back();
  if (top & 2) out_->push_back(',');
  top = static_cast<char>(top | 2);
  if (options_.style == Style::Pretty) newline_indent();
}

void Writer::flush_if_large() {
  // Only closing containers, strings and raw values trigger a flush, so runs of scalars can grow
  // the buffer beyond the threshold. After a failure nothing more is sent.
  if (sink_ == nullptr || buffer_.size() < kFlushThreshold || failed_) return;
  if (auto written = sink_->write(buffer_); !written) {
    failed_ = true;
    error_ = JsonError::from_io(written.error());
  }
  buffer_.clear();
}

void Writer::begin_object() {
  before_value();
  out_->push_back('{');
  stack_.push_back(0);
}

void Writer::end_object() {
  // Whether the container got any member; an empty one closes as {} or [] with no line break.
  const bool had = !stack_.empty() && (stack_.back() & 2);
  if (!stack_.empty()) stack_.pop_back();
  if (options_.style == Style::Pretty && had) newline_indent();
  out_->push_back('}');
  flush_if_large();
}

void Writer::begin_array() {
  before_value();
  out_->push_back('[');
  stack_.push_back(1);
}

void Writer::end_array() {
  const bool had = !stack_.empty() && (stack_.back() & 2);
  if (!stack_.empty()) stack_.pop_back();
  if (options_.style == Style::Pretty && had) newline_indent();
  out_->push_back(']');
  flush_if_large();
}

void Writer::key(std::string_view key) {
  // Separators are written here rather than in before_value, and after_key_ then makes the value
  // skip them.
  if (!stack_.empty()) {
    char& top = stack_.back();
    if (top & 2) out_->push_back(',');
    top = static_cast<char>(top | 2);
    if (options_.style == Style::Pretty) newline_indent();
  }
  escape(key);
  out_->push_back(':');
  if (options_.style == Style::Pretty) out_->push_back(' ');
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_->append("null");
}

void Writer::boolean(bool value) {
  before_value();
  out_->append(value ? "true" : "false");
}

void Writer::uint(uint64_t value) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_->append(buf, static_cast<size_t>(res.ptr - buf));
}

void Writer::sint(int64_t value) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_->append(buf, static_cast<size_t>(res.ptr - buf));
}

void Writer::number(double value) {
  before_value();
  out_->append(format_json_float(value));
}

void Writer::string(std::string_view text) {
  before_value();
  escape(text);
  flush_if_large();
}

void Writer::raw(std::string_view json) {
  before_value();
  out_->append(json);
  flush_if_large();
}

void Writer::escape(std::string_view text) {
  const size_t mark = out_->size();
  // Strict mode applies only when the options ask to fail on invalid UTF-8.
  if (!escape_into(*out_, text, options_.invalid_utf8 == InvalidUtf8::Fail)) {
    // The partial text is cut back and an empty string written, so the output remains well-formed
    // JSON after the failure.
    out_->resize(mark);
    out_->append("\"\"");
    fail("path contains invalid UNICODE characters");
  }
}

JsonResult<void> Writer::finish() {
  // A writer that already failed sends nothing more; the first error is returned.
  if (!failed_ && sink_ != nullptr && !buffer_.empty()) {
    if (auto written = sink_->write(buffer_); !written) {
      failed_ = true;
      error_ = JsonError::from_io(written.error());
    }
    buffer_.clear();
  }
  if (failed_) return std::unexpected(error_);
  return {};
}

void write_tree(Writer& w, const nlohmann::json& value) { write_tree_impl(w, value); }
void write_tree(Writer& w, const nlohmann::ordered_json& value) { write_tree_impl(w, value); }

std::string dump(const nlohmann::json& value, Style style) { return dump_impl(value, style); }
std::string dump(const nlohmann::ordered_json& value, Style style) { return dump_impl(value, style); }

// Lenient mode: invalid bytes are replaced, so the result is always true and is ignored.
void append_quoted(std::string& out, std::string_view text) { escape_into(out, text, false); }

}  // namespace kelvanor::common::json
