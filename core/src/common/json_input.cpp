/*
 * Reads input from outside the process under a JsonInputPolicy: it checks the policy, scans
 * nesting before parsing, supplies byte sources for files and standard input, and reads whole
 * streams or single lines under a byte limit. File reads go through the platform's regular-file
 * read, and read_failure turns its refusals into this module's Parse or Io errors carrying the
 * policy label. Streams go through read_bounded_bytes, and the header's templates then call
 * validate_json_nesting before the strict parse. StandardInput holds a process-wide mutex for its
 * whole life, so only one instance reads standard input at a time. BufferedReader's fill_buf and
 * consume feed read_bounded_line.
 */
#include "common/json_input.hpp"

#include <algorithm>
#include <vector>

#include "platform/files.hpp"
#include "base/utf8.hpp"

namespace kelvanor::common::json_input {

namespace {

using error::IoError;
using error::IoErrorKind;

// Paths go into messages as UTF-8, lossily converted, so a path that is not valid UTF-8 can still
// be reported.
std::string display_path(const std::filesystem::path& path) { return platform::utf8::path_to_utf8_lossy(path); }

// This is the refusal found on the path before opening, so its text also rules out symbolic links;
// not_regular_handle below is the one found on an opened handle.
KelvanorError not_regular_path(const JsonInputPolicy& policy, const std::filesystem::path& path) {
  return KelvanorError::Parse(
      fmt::format("{} must be a regular non-symbolic-link file: {}", policy.label, display_path(path)));
}

KelvanorError not_regular_handle(const JsonInputPolicy& policy, const std::filesystem::path& path) {
  return KelvanorError::Parse(fmt::format("{} must be a regular file: {}", policy.label, display_path(path)));
}

std::mutex& standard_input_mutex() {
  // The mutex is a function-local static, created on first use and shared by every StandardInput.
  static std::mutex m;
  return m;
}

}  // namespace

Result<void> validate_policy(const JsonInputPolicy& policy) {
  // A limit of 0 in either field is refused as a Config error before any byte is read.
  if (policy.max_bytes == 0 || policy.max_depth == 0) {
    return KelvanorError::Config(fmt::format("invalid JSON input policy for {}", policy.label));
  }
  return ok();
}

KelvanorError size_error(const JsonInputPolicy& policy, uint64_t observed) {
  // The count reads "at least" because the bounded readers stop at max_bytes + 1 bytes and never
  // learn the full size.
  return KelvanorError::Parse(fmt::format("{} exceeds the {} byte limit (observed at least {} bytes)", policy.label,
                                          policy.max_bytes, observed));
}

// The scan only matches brackets and skips string contents; everything else is left to the strict
// reader that runs afterwards.
Result<void> validate_json_nesting(std::string_view bytes, const JsonInputPolicy& policy) {
  std::vector<char> stack;
  // The reservation is capped at 32 entries, so a large max_depth does not allocate in advance.
  stack.reserve(static_cast<size_t>(std::min<uint64_t>(policy.max_depth, 32)));
  bool in_string = false;
  bool escaped = false;
  for (const char c : bytes) {
    if (in_string) {
      // A backslash marks the next byte as escaped, so in "a\"[" the escaped quote does not end
      // the string and the [ stays string text.
      if (escaped) {
        escaped = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escaped = true;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        stack.push_back(c);
        // Depth is the stack size after the push: with max_depth 2, "[[[" fails on the third
        // bracket (3 > 2).
        if (stack.size() > policy.max_depth) {
          return KelvanorError::Parse(
              fmt::format("{} JSON nesting exceeds the depth limit of {}", policy.label, policy.max_depth));
        }
        break;
      case ']':
      case '}':
        // A closer must match the innermost opener, so "[}" fails here; containers still open at
        // the end pass this scan, and the strict reader then reports the EOF.
        if (stack.empty() || stack.back() != (c == ']' ? '[' : '{')) {
          return KelvanorError::Parse(fmt::format("{} JSON has mismatched containers", policy.label));
        }
        stack.pop_back();
        break;
      default: break;
    }
  }
  return ok();
}

std::expected<size_t, IoError> OpenFile::read(char* buffer, size_t size) {
  return platform::files::read_some(fd_.get(), buffer, size);
}

// The lock is taken in the constructor and released only when the object is destroyed, so another
// thread that builds a StandardInput waits until then.
StandardInput::StandardInput() : lock_(standard_input_mutex()) {}

std::expected<size_t, IoError> StandardInput::read(char* buffer, size_t size) {
  return platform::files::read_standard_input(buffer, size);
}

namespace {

// A refusal of the platform's regular-file read in this module's words.
KelvanorError read_failure(const platform::files::ReadFailure& f, const JsonInputPolicy& policy,
                           const std::filesystem::path& path) {
  using Reason = platform::files::ReadFailure::Reason;
  switch (f.reason) {
    case Reason::NotRegular:
      // Found on the path before opening; a link or other file put in its place afterwards
      // is found on the handle (or by the open that refuses to follow it).
      return f.step == platform::files::ReadStep::InspectPath ? not_regular_path(policy, path)
                                                              : not_regular_handle(policy, path);
    // Too large at either the recorded-size check or the read becomes the size error, with the
    // byte count the platform observed.
    case Reason::TooLarge: return size_error(policy, f.observed);
    case Reason::Io: break;
  }
  // Any other refusal is an operating-system failure, rebuilt from its errno value.
  return KelvanorError::Io(IoError::from_errno(f.os_error));
}

}  // namespace

Result<OpenFile> open_regular_file_no_follow(const std::filesystem::path& path, const JsonInputPolicy& policy) {
  auto opened = platform::files::open_regular_no_follow(path);
  if (!opened) {
    platform::files::ReadFailure failure = opened.error();
    // Reached through this entry point, every refusal is one of the opened handle.
    if (failure.reason == platform::files::ReadFailure::Reason::NotRegular) {
      // The step is rewritten so that read_failure picks the handle wording ("must be a regular
      // file") rather than the path wording.
      failure.step = platform::files::ReadStep::InspectHandle;
    }
    return read_failure(failure, policy, path);
  }
  return OpenFile(std::move(opened->fd));
}

Result<std::string> read_bounded_bytes(json::ByteSource& source, const JsonInputPolicy& policy) {
  // Reading up to max_bytes + 1 lets one extra byte prove that the stream is over the limit;
  // UINT64_MAX is kept as is because adding 1 would wrap to 0.
  const uint64_t limit = policy.max_bytes == UINT64_MAX ? UINT64_MAX : policy.max_bytes + 1;
  std::string buffer;
  buffer.reserve(static_cast<size_t>(std::min(policy.max_bytes, kInitialBufferBytes)));
  size_t filled = 0;
  while (filled < limit) {
    // The buffer grows only when it is full: it doubles, starts at no less than min(max_bytes, 64
    // KiB), and never goes past limit. Example: max_bytes 100 gives limit 101, a first size of
    // 100, then a size of 101; if that one extra byte arrives, filled is 101 and the size error
    // reports 101.
    if (buffer.size() == filled) {
      const uint64_t grown = std::max<uint64_t>(buffer.size() * 2, std::min(policy.max_bytes, kInitialBufferBytes));
      buffer.resize(static_cast<size_t>(std::min(grown, limit)));
    }
    // The request never reaches past limit, so the source is asked for no more than max_bytes + 1
    // bytes in total.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size() - filled, limit - filled));
    auto n = source.read(buffer.data() + filled, want);
    if (!n) return KelvanorError::Io(n.error());
    // A read of 0 bytes is the end of the stream.
    if (*n == 0) break;
    filled += *n;
  }
  // The string is trimmed to the bytes actually read, dropping the unfilled tail of the last
  // growth.
  buffer.resize(filled);
  if (filled > policy.max_bytes) return size_error(policy, filled);
  return buffer;
}

Result<std::string> read_bounded_file(const std::filesystem::path& path, const JsonInputPolicy& policy) {
  // A bad policy is refused before the path is touched.
  if (auto valid = validate_policy(policy); !valid) return valid.error();
  // The path itself must be a regular file (a link, folder, FIFO or device is refused
  // unopened), its recorded size within the limit, the opened handle again a regular file
  // within the limit, and no more than max_bytes + 1 bytes are read.
  auto bytes = platform::files::read_regular_file(path, policy.max_bytes);
  if (!bytes) return read_failure(bytes.error(), policy, path);
  return std::move(*bytes);
}

// The capacity is raised to at least 1, because a read into a 0-byte buffer returns 0, which
// fill_buf would take as the end of the stream.
BufferedReader::BufferedReader(json::ByteSource& source, size_t capacity)
    : source_(source), buffer_(std::max<size_t>(capacity, 1), '\0') {}

std::expected<std::string_view, IoError> BufferedReader::fill_buf() {
  // The buffer is refilled only once every buffered byte has been consumed; until then the
  // unconsumed rest is returned unchanged.
  if (pos_ >= len_) {
    auto n = source_.read(buffer_.data(), buffer_.size());
    if (!n) return std::unexpected(n.error());
    pos_ = 0;
    // A read of 0 leaves len_ at 0, so the returned view is empty, which callers take as the end
    // of the stream.
    len_ = *n;
  }
  return std::string_view(buffer_.data() + pos_, len_ - pos_);
}

// consume is clamped to the buffered bytes, so over-consuming cannot move pos_ past len_.
void BufferedReader::consume(size_t n) { pos_ = std::min(pos_ + n, len_); }

std::expected<std::optional<std::string>, IoError> read_bounded_line(BufferedReader& reader, uint64_t max_bytes,
                                                                    std::string_view label) {
  // A zero limit is refused as InvalidInput before any byte is consumed.
  if (max_bytes == 0) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidInput, fmt::format("{} byte limit must be greater than zero", label)));
  }
  std::string line;
  line.reserve(static_cast<size_t>(std::min(max_bytes, kInitialBufferBytes)));
  bool over_long = false;
  for (;;) {
    auto available = reader.fill_buf();
    if (!available) return std::unexpected(available.error());
    // At the end of the stream nullopt is returned only when nothing was gathered; a last line
    // without a line feed is still returned, and an over-long one is still refused.
    if (available->empty()) {
      if (line.empty() && !over_long) return std::optional<std::string>();
      break;
    }
    const size_t newline = available->find('\n');
    const bool found = newline != std::string_view::npos;
    // The chunk stops before the line feed; the line feed itself is consumed below but never
    // appended.
    const std::string_view chunk = found ? available->substr(0, newline) : *available;
    if (!over_long) {
      // Once the line is over-long, later chunks are consumed but not kept, so the reader still
      // ends up just past the line feed and the next call starts on the next line. Example: limit
      // 5 and "abcdefg\n" keeps "abcde", then fails.
      const uint64_t room = max_bytes - line.size();
      if (chunk.size() > room) {
        line.append(chunk.substr(0, static_cast<size_t>(room)));
        over_long = true;
      } else {
        line.append(chunk);
      }
    }
    reader.consume(chunk.size() + (found ? 1 : 0));
    if (found) break;
  }
  if (over_long) {
    return std::unexpected(
        IoError::custom(IoErrorKind::InvalidData, fmt::format("{} exceeds the {} byte limit", label, max_bytes)));
  }
  // The carriage return is stripped after the length check, so "abc\r\n" yields "abc" but its \r
  // still counts toward the limit.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // UTF-8 is checked on the finished line, so a sequence split across two buffer fills is judged
  // whole.
  if (auto fault = platform::utf8::validate(line)) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, fault->message()));
  }
  return std::optional<std::string>(std::move(line));
}

}  // namespace kelvanor::common::json_input
