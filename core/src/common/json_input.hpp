#pragma once
// Bounded JSON input: the one way a document that comes from outside the process is read.
// Every read names a JsonInputPolicy (a label for messages, a byte limit, a nesting limit);
// files must be regular files reached without a link, no read takes more than the limit plus
// one byte, nesting is checked before the parser sees the bytes, and only then is the
// document read strictly into its type (a declared record, or a generic tree).
//
//   auto report = json_input::read_json_file<AnalysisReport>(path, json_input::kDiskAnalysisReport);
//   auto selection = json_input::read_json_file<nlohmann::json>(path, json_input::kDiskCleanupSelection);
//   auto message = json_input::parse_json_slice<WorkerMessage>(line, json_input::kDiskWorkerMessage,
//                                                              read_worker_message);  // own reader
//
// The strict read goes through the record's codec: a source file that calls these templates
// for a declared record or a tree includes common/json_codec.hpp.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "common/json_reader.hpp"
#include "common/json_source.hpp"
#include "platform/files.hpp"

namespace kelvanor::common::json_input {

struct JsonInputPolicy {
  std::string_view label;
  uint64_t max_bytes = 0;
  uint64_t max_depth = 0;
};

inline constexpr JsonInputPolicy kDiskAnalysisReport{"disk analysis report", 536'870'912, 64};
inline constexpr JsonInputPolicy kDiskCleanupArtifact{"disk cleanup artifact", 536'870'912, 64};
inline constexpr JsonInputPolicy kDiskCleanupSelection{"disk cleanup selection", 33'554'432, 32};
inline constexpr JsonInputPolicy kDiskSystemCleanupArtifact{"disk system cleanup artifact", 8'388'608, 32};
inline constexpr JsonInputPolicy kDiskAnalysisCheckpoint{"disk analysis checkpoint", 536'870'912, 64};
inline constexpr JsonInputPolicy kDiskWorkerMessage{"disk worker message", 536'870'912, 64};
inline constexpr JsonInputPolicy kDiskWorkerRequest{"disk worker request", 8'388'608, 32};

// The worker supervisor reads each output line of the worker under this limit and label,
// through a buffered reader of this capacity.
inline constexpr uint64_t kWorkerLineMaxBytes = 536'870'912;
inline constexpr std::string_view kWorkerLineLabel = "disk worker message";
inline constexpr size_t kWorkerLineBufferCapacity = 8'192;
// Buffers start at the smaller of the limit and this many bytes.
inline constexpr uint64_t kInitialBufferBytes = 65'536;

// Succeeds when both limits are greater than 0; else Config "invalid JSON input policy for {label}".
Result<void> validate_policy(const JsonInputPolicy& policy);
// Parse "{label} exceeds the {max_bytes} byte limit (observed at least {observed} bytes)".
KelvanorError size_error(const JsonInputPolicy& policy, uint64_t observed);
// One pass over the raw bytes counting open arrays and objects outside strings.
Result<void> validate_json_nesting(std::string_view bytes, const JsonInputPolicy& policy);

// An open file, closed when dropped; a source of bytes for the readers.
class OpenFile final : public json::ByteSource {
 public:
  explicit OpenFile(platform::files::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  std::expected<size_t, error::IoError> read(char* buffer, size_t size) override;
  void close() { fd_.reset(); }

 private:
  platform::files::UniqueFd fd_;
};

// The process's standard input, held under a process-wide lock until dropped.
class StandardInput final : public json::ByteSource {
 public:
  StandardInput();
  std::expected<size_t, error::IoError> read(char* buffer, size_t size) override;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Opens a path for reading without following a link; the opened handle must be a regular
// file (Parse "{label} must be a regular file: {path}"); a FIFO never blocks the open.
Result<OpenFile> open_regular_file_no_follow(const std::filesystem::path& path, const JsonInputPolicy& policy);

// Reads a stream to its end, never more than max_bytes + 1 bytes; Parse size error past the limit.
Result<std::string> read_bounded_bytes(json::ByteSource& source, const JsonInputPolicy& policy);
// Steps 1 to 6 of reading a file: the checks on the path and the handle, then the bytes.
Result<std::string> read_bounded_file(const std::filesystem::path& path, const JsonInputPolicy& policy);

// The document reader of a type: its codec (a declared record, a generic tree, ...).
template <class T>
struct CodecDocument {
  bool operator()(json::TextReader& r, T& out) const { return r.read(out); }
};

// Size and nesting checks, then the strict read of one whole document (only white space may
// follow). `read` is `bool(json::TextReader&, T&)` for documents with a hand-written reader.
template <class T, class ReadFn = CodecDocument<T>>
Result<T> parse_json_slice(std::string_view bytes, const JsonInputPolicy& policy, ReadFn read = {}) {
  if (auto valid = validate_policy(policy); !valid) return valid.error();
  if (bytes.size() > policy.max_bytes) return size_error(policy, bytes.size());
  if (auto nesting = validate_json_nesting(bytes, policy); !nesting) return nesting.error();
  json::TextReader reader(bytes);
  T out{};
  if (!read(reader, out) || !reader.finish()) {
    return KelvanorError::Parse(fmt::format("invalid {} JSON: {}", policy.label, reader.error().to_string()));
  }
  return out;
}

// Takes the stream, reads it under the limit, releases it (closes the file, unlocks standard
// input) and then parses the bytes.
template <class T, class Stream, class ReadFn = CodecDocument<T>>
  requires std::derived_from<Stream, json::ByteSource>
Result<T> read_json_reader(Stream stream, const JsonInputPolicy& policy, ReadFn read = {}) {
  if (auto valid = validate_policy(policy); !valid) return valid.error();
  Result<std::string> bytes = [&] {
    Stream owned = std::move(stream);
    return read_bounded_bytes(owned, policy);
  }();
  if (!bytes) return bytes.error();
  return parse_json_slice<T>(*bytes, policy, std::move(read));
}

template <class T, class ReadFn = CodecDocument<T>>
Result<T> read_json_file(const std::filesystem::path& path, const JsonInputPolicy& policy, ReadFn read = {}) {
  auto bytes = read_bounded_file(path, policy);
  if (!bytes) return bytes.error();
  return parse_json_slice<T>(*bytes, policy, std::move(read));
}

// A buffered reader over a byte stream, for reading line by line.
class BufferedReader {
 public:
  explicit BufferedReader(json::ByteSource& source, size_t capacity = kWorkerLineBufferCapacity);
  // The buffered bytes, refilled from the stream when empty; empty at the end of the stream.
  std::expected<std::string_view, error::IoError> fill_buf();
  void consume(size_t n);

 private:
  json::ByteSource& source_;
  std::string buffer_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// One line without its line feed and one carriage return before it; nullopt at the end of
// the stream. An over-long line is consumed to its line feed and refused (InvalidData
// "{label} exceeds the {max_bytes} byte limit"); a line that is not UTF-8 is InvalidData; a
// limit of 0 is InvalidInput "{label} byte limit must be greater than zero".
std::expected<std::optional<std::string>, error::IoError> read_bounded_line(BufferedReader& reader,
                                                                           uint64_t max_bytes,
                                                                           std::string_view label);

}  // namespace kelvanor::common::json_input
