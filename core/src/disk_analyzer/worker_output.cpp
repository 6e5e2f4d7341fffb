// The worker's output as the supervisor reads it: one message per line, each parsed straight
// from the stream into its record. A line is never held as text, so a report costs the memory
// of the report itself, once, however long its line is.
//
// The checks of a line keep the order in which a line read whole would meet them: its length
// and its UTF-8 (the line reader's), then the nesting of its brackets, then the JSON itself.
// The stream runs the first three over the bytes as they pass, while the parser reads them;
// a line whose parse stopped early is read on to its end under the same checks, so the error
// reported is the one the whole line deserves.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "common/json_reader.hpp"
#include "common/json_writer.hpp"
#include "disk_analyzer/models_json.hpp"
#include "disk_analyzer/worker.hpp"
#include "disk_analyzer/worker_lines.hpp"

namespace kelvanor::disk_analyzer::worker {

namespace json = common::json;
namespace json_input = common::json_input;
namespace utf8 = platform::utf8;
using common::error::IoError;
using common::error::IoErrorKind;

namespace {

constexpr size_t kInputBufferBytes = 1 << 20;
constexpr size_t kReaderChunkBytes = 64 << 10;
static_assert(json_input::kWorkerLineMaxBytes == 536'870'912, "the default line limit of MessageStream");

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// UTF-8 checked chunk by chunk: a sequence cut by the end of a chunk waits for the next one.
// The line's final carriage return (before its line feed) is no part of what is checked.
class Utf8Check {
 public:
  void feed(std::string_view bytes) {
    if (fault_ || bytes.empty()) return;
    if (held_cr_) {
      held_cr_ = false;
      take("\r");
    }
    if (bytes.back() == '\r') {
      bytes.remove_suffix(1);
      take(bytes);
      held_cr_ = true;
      return;
    }
    take(bytes);
  }
  // The end of the line: a sequence still waiting is incomplete.
  void finish() {
    if (!fault_ && carry_len_ > 0) fault_ = utf8::Utf8Error{carry_at_, std::nullopt};
  }
  const std::optional<utf8::Utf8Error>& fault() const { return fault_; }

 private:
  void take(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    if (carry_len_ > 0) {
      // Complete the waiting sequence with as many bytes as it may still need.
      const size_t need = static_cast<size_t>(utf8::expected_sequence_length(carry_[0]));
      while (carry_len_ < need && i < n) carry_[carry_len_++] = p[i++];
      const int length = utf8::sequence_length(carry_.data(), carry_len_);
      if (length < 0 && static_cast<size_t>(-length) == carry_len_ && carry_len_ < need) {
        seen_ += n;
        return;  // still cut short
      }
      if (length < 0) {
        fault_ = utf8::Utf8Error{carry_at_, static_cast<size_t>(-length)};
        return;
      }
      // The completed sequence may have taken fewer bytes than were copied in.
      i -= carry_len_ - static_cast<size_t>(length);
      carry_len_ = 0;
    }
    while (i < n) {
      if (p[i] < 0x80) {
        // ASCII runs are the common case: eight bytes at a time.
        while (i + 8 <= n) {
          uint64_t word;
          std::memcpy(&word, p + i, 8);
          if ((word & 0x8080808080808080ULL) != 0) break;
          i += 8;
        }
        while (i < n && p[i] < 0x80) ++i;
        continue;
      }
      const int length = utf8::sequence_length(p + i, n - i);
      if (length > 0) {
        i += static_cast<size_t>(length);
        continue;
      }
      const size_t need = static_cast<size_t>(utf8::expected_sequence_length(p[i]));
      if (static_cast<size_t>(-length) == n - i && n - i < need) {
        carry_len_ = n - i;
        std::memcpy(carry_.data(), p + i, carry_len_);
        carry_at_ = seen_ + i;
        break;
      }
      fault_ = utf8::Utf8Error{seen_ + i, static_cast<size_t>(-length)};
      return;
    }
    seen_ += n;
  }

  std::array<unsigned char, 4> carry_{};
  size_t carry_len_ = 0;
  size_t carry_at_ = 0;
  size_t seen_ = 0;
  bool held_cr_ = false;
  std::optional<utf8::Utf8Error> fault_;
};

// The bracket nesting of a line as the bounded parse scans it before parsing: too deep, or
// closed by the wrong bracket.
class NestingCheck {
 public:
  explicit NestingCheck(uint64_t max_depth) : max_depth_(max_depth) {}

  void feed(std::string_view bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n && !fault_) {
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
          ++i;
          continue;
        }
        // Inside a string only the closing quote and a backslash matter. The backslash is
        // looked for only before the quote: searching the rest of the chunk for one at every
        // string made the scan quadratic in the chunk's size.
        const void* quote = std::memchr(bytes.data() + i, '"', n - i);
        const size_t q = quote ? static_cast<size_t>(static_cast<const char*>(quote) - bytes.data()) : n;
        const void* slash = std::memchr(bytes.data() + i, '\\', q - i);
        const size_t s = slash ? static_cast<size_t>(static_cast<const char*>(slash) - bytes.data()) : n;
        if (q == n && s == n) return;
        if (s < q) {
          escaped_ = true;
          i = s + 1;
        } else {
          in_string_ = false;
          i = q + 1;
        }
        continue;
      }
      const char c = bytes[i++];
      switch (c) {
        case '"': in_string_ = true; break;
        case '[':
        case '{':
          stack_.push_back(c);
          if (stack_.size() > max_depth_) fault_ = Fault::TooDeep;
          break;
        case ']':
        case '}':
          if (stack_.empty() || stack_.back() != (c == ']' ? '[' : '{')) {
            fault_ = Fault::Mismatched;
          } else {
            stack_.pop_back();
          }
          break;
        default: break;
      }
    }
  }

  // The bounded parse's own error for the fault, if there was one.
  std::optional<KelvanorError> error(const json_input::JsonInputPolicy& policy) const {
    if (!fault_) return std::nullopt;
    if (*fault_ == Fault::TooDeep) {
      return KelvanorError::Parse(
          fmt::format("{} JSON nesting exceeds the depth limit of {}", policy.label, policy.max_depth));
    }
    return KelvanorError::Parse(fmt::format("{} JSON has mismatched containers", policy.label));
  }

 private:
  enum class Fault { TooDeep, Mismatched };
  uint64_t max_depth_;
  std::vector<char> stack_;
  bool in_string_ = false;
  bool escaped_ = false;
  std::optional<Fault> fault_;
};

// ---- A report read member by member ----------------------------------------------------

using ReportCodec = json::detail::RecordCodec<models::AnalysisReport>;
using MemberWriter = void (*)(json::Writer&, const models::AnalysisReport&);

template <size_t I>
void write_member(json::Writer& w, const models::AnalysisReport& report) {
  const auto& field = std::get<I>(json::Record<models::AnalysisReport>::fields);
  if (field.is_left_out(report)) return;
  w.key(field.key);
  field.write(w, report);
}

constexpr auto kMemberWriters = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<MemberWriter, ReportCodec::N>{&write_member<I>...};
}(std::make_index_sequence<ReportCodec::N>{});

// The pretty copy of a report, given up at its first failure (whose error it keeps), so a
// full disk costs no memory for the rest of the document.
class ReportCopy {
 public:
  explicit ReportCopy(json::Sink& sink) : writer_(sink, json::WriteOptions{json::Style::Pretty}) {}

  json::Writer* writer() { return failed_ ? nullptr : &writer_; }
  // After a piece was written: stops at a failure of the writer or of its sink.
  void check() {
    if (!failed_ && !writer_.ok()) fail();
  }
  // The end of the document: true when it was written whole.
  bool finish() {
    if (failed_) return false;
    fail();
    return !error_;
  }
  std::optional<KelvanorError> take_error() { return std::move(error_); }

 private:
  void fail() {
    failed_ = true;
    auto done = writer_.finish();
    if (done) return;
    if (const auto& io = done.error().io_error()) {
      error_ = KelvanorError(*io);
    } else {
      error_ = KelvanorError::Parse(done.error().to_string());
    }
  }

  json::Writer writer_;
  bool failed_ = false;
  std::optional<KelvanorError> error_;
};

// The candidates, each read into the same record (its texts keep their storage), tallied and,
// with a copy, written before the next is read.
bool read_candidates(json::TextReader& r, ReportCopy* copy, report::CandidateActionTally& caution) {
  if (!r.begin_array()) return false;
  if (json::Writer* w = copy ? copy->writer() : nullptr) {
    w->key("candidates");
    w->begin_array();
  }
  models::DiskCandidate candidate;
  while (r.next_element()) {
    if (!json::Codec<models::DiskCandidate>::read(r, candidate)) return false;
    caution.add(candidate);
    if (json::Writer* w = copy ? copy->writer() : nullptr) {
      w->value(candidate);
      copy->check();
    }
  }
  if (r.failed()) return false;
  if (json::Writer* w = copy ? copy->writer() : nullptr) w->end_array();
  return true;
}

// A report whose candidates are checked and tallied but not kept, its members in the record's
// order. Each member is written to the copy as soon as it is read, the limitations with the
// supervisor's own, so the copy is the document of the report the supervisor returns.
bool read_report_streamed(json::TextReader& r, models::AnalysisReport& report, ReportCopy* copy,
                          report::CandidateActionTally& caution) {
  static const size_t candidates_at = ReportCodec::find("candidates", 0);
  static const size_t limitations_at = ReportCodec::find("limitations", 0);
  const auto& keys = ReportCodec::keys();
  if (r.peek() != json::Kind::Object) return r.fail_invalid_type(ReportCodec::expecting());
  if (!r.begin_object()) return false;
  if (json::Writer* w = copy ? copy->writer() : nullptr) w->begin_object();
  size_t next = 0;
  std::string_view key;
  while (r.next_key(key)) {
    const size_t i = ReportCodec::find(key, next);
    if (i == ReportCodec::N) return r.fail_at_key(json::msg::unknown_field(key, keys));
    if (i < next) return r.fail_at_key(json::msg::duplicate_field(keys[i]));
    if (i > next) return r.fail_at_key(fmt::format("report member `{}` before `{}`", key, keys[next]));
    ++next;
    if (i == candidates_at) {
      if (!read_candidates(r, copy, caution)) return false;
      continue;
    }
    if (!ReportCodec::text_readers[i](r, report)) return false;
    if (i == limitations_at && std::find(report.limitations.begin(), report.limitations.end(),
                                         kIsolationLimitation) == report.limitations.end()) {
      report.limitations.emplace_back(kIsolationLimitation);
    }
    if (json::Writer* w = copy ? copy->writer() : nullptr) {
      kMemberWriters[i](*w, report);
      copy->check();
    }
  }
  if (r.failed()) return false;
  if (next != ReportCodec::N) return r.fail(json::msg::missing_field(keys[next]));
  if (json::Writer* w = copy ? copy->writer() : nullptr) w->end_object();
  return true;
}

}  // namespace

// The bytes of one line for the parser: everything up to its line feed, checked as it passes.
class LineSource final : public json::ByteSource {
 public:
  LineSource(MessageStream& stream, uint64_t limit)
      : stream_(stream), limit_(limit), nesting_(json_input::kDiskWorkerMessage.max_depth) {}

  std::expected<size_t, IoError> read(char* buffer, size_t size) override {
    if (ended_ || over_long_) return 0;
    std::string_view chunk;
    if (!next_chunk(chunk)) return std::unexpected(*io_error_);
    if (chunk.empty()) return 0;
    chunk = chunk.substr(0, size);
    std::memcpy(buffer, chunk.data(), chunk.size());
    take(chunk);
    return chunk.size();
  }

  // Reads the rest of the line, unparsed, under the same checks.
  void drain() {
    while (!ended_) {
      std::string_view chunk;
      if (!next_chunk(chunk)) return;
      if (chunk.empty()) break;
      take(chunk);
    }
  }

  // A report's line may be as long as the report: it is parsed as it arrives, never kept.
  void lift_limit() { limited_ = false; }

  // Whether anything of the line was there (the end of the output has none).
  bool started() const { return started_; }
  const std::optional<IoError>& io_error() const { return io_error_; }

  // The error that decides the line, in the order a whole line would meet them; nothing
  // when its bytes are good and only the parse can fail.
  std::optional<std::string> read_fault() {
    if (over_long_) {
      return IoError::custom(IoErrorKind::InvalidData,
                             fmt::format("{} exceeds the {} byte limit", json_input::kWorkerLineLabel, limit_))
          .display();
    }
    utf8_.finish();
    if (utf8_.fault()) return IoError::custom(IoErrorKind::InvalidData, utf8_.fault()->message()).display();
    return std::nullopt;
  }
  std::optional<KelvanorError> nesting_fault() const { return nesting_.error(json_input::kDiskWorkerMessage); }

 private:
  // The buffered bytes up to the line feed (consumed from the stream's buffer by take()); an
  // empty view at the end of the line. False on a read error.
  bool next_chunk(std::string_view& chunk) {
    auto available = stream_.fill();
    if (!available) {
      io_error_ = available.error();
      ended_ = true;
      return false;
    }
    if (available->empty()) {
      ended_ = true;
      chunk = {};
      return true;
    }
    started_ = true;
    const size_t newline = available->find('\n');
    if (newline == 0) {
      stream_.consume(1);
      ended_ = true;
      chunk = {};
      return true;
    }
    chunk = available->substr(0, newline == std::string_view::npos ? available->size() : newline);
    return true;
  }

  void take(std::string_view chunk) {
    stream_.consume(chunk.size());
    if (over_long_) return;
    if (limited_ && length_ + chunk.size() > limit_) {
      over_long_ = true;
      return;
    }
    length_ += chunk.size();
    utf8_.feed(chunk);
    nesting_.feed(chunk);
  }

  MessageStream& stream_;
  uint64_t limit_;
  uint64_t length_ = 0;
  bool limited_ = true;
  bool over_long_ = false;
  bool ended_ = false;
  bool started_ = false;
  Utf8Check utf8_;
  NestingCheck nesting_;
  std::optional<IoError> io_error_;
};

MessageStream::MessageStream(json::ByteSource& source, uint64_t line_limit, const ResultDelivery* delivery)
    : source_(source), line_limit_(line_limit), delivery_(delivery), buffer_(kInputBufferBytes, '\0') {}

std::expected<std::string_view, IoError> MessageStream::fill() {
  if (pos_ < len_) return std::string_view(buffer_.data() + pos_, len_ - pos_);
  pos_ = 0;
  len_ = 0;
  auto n = source_.read(buffer_.data(), buffer_.size());
  if (!n) return std::unexpected(n.error());
  len_ = *n;
  if (len_ > 0) last_read_ns_.store(steady_now_ns());
  return std::string_view(buffer_.data(), len_);
}

void MessageStream::consume(size_t n) { pos_ += n; }

std::optional<OutputItem> MessageStream::next() {
  if (done_) return std::nullopt;
  LineSource line(*this, line_limit_);
  json::TextReader reader(line, kReaderChunkBytes);
  DiskWorkerMessage message;
  report::CandidateActionTally caution;
  // A result whose candidates are not kept: its copy, if one is taken, is written as it is
  // read. A copy is taken once: a second result could not be copied again.
  std::optional<bool> copied;
  std::function<bool(json::TextReader&, models::AnalysisReport&)> read_result;
  if (delivery_ != nullptr && !delivery_->keep_candidates) {
    read_result = [&](json::TextReader& r, models::AnalysisReport& report) {
      if (!delivery_->open_copy) return read_report_streamed(r, report, nullptr, caution);
      if (copy_taken_) return r.fail("a second result after the copied one");
      copy_taken_ = true;
      copy_ = {};
      auto sink = delivery_->open_copy();
      if (!sink) {
        copy_.error = std::move(sink.error());
        return read_report_streamed(r, report, nullptr, caution);
      }
      ReportCopy copy(**sink);
      const bool read = read_report_streamed(r, report, &copy, caution);
      if (read) copied = copy.finish();
      copy_.error = copy.take_error();
      return read;
    };
  }
  const bool parsed = read_message(
                          reader, message,
                          [&](size_t type) {
                            if (type != kResultMessage) return;
                            line.lift_limit();
                            result_in_progress_.store(true);
                          },
                          read_result) &&
                      reader.finish();
  // A copy counts only for a line that was read whole and right.
  if (copied) copy_.whole = parsed && *copied;
  result_in_progress_.store(false);
  line.drain();
  auto refused = [](std::string error) { return OutputItem{std::nullopt, std::move(error), {}}; };
  if (const auto& failure = line.io_error()) {
    // The stream itself failed: nothing after this can be read.
    done_ = true;
    return refused(fmt::format("cannot read worker output: {}", failure->display()));
  }
  if (!line.started()) {
    done_ = true;
    return std::nullopt;
  }
  if (auto fault = line.read_fault()) return refused(fmt::format("cannot read worker output: {}", *fault));
  if (auto nesting = line.nesting_fault()) {
    return refused(fmt::format("invalid worker protocol message: {}", nesting->display()));
  }
  if (!parsed) {
    const KelvanorError error = KelvanorError::Parse(
        fmt::format("invalid {} JSON: {}", json_input::kDiskWorkerMessage.label, reader.error().to_string()));
    return refused(fmt::format("invalid worker protocol message: {}", error.display()));
  }
  if (message.index() == kResultMessage) {
    // Kept candidates are tallied here, dropped ones were as they passed: one count either way.
    if (!read_result) {
      for (const auto& candidate : std::get<models::AnalysisReport>(message).candidates) caution.add(candidate);
    }
    result_received_ns_.store(steady_now_ns());
  }
  return OutputItem{std::move(message), {}, caution};
}

}  // namespace kelvanor::disk_analyzer::worker
