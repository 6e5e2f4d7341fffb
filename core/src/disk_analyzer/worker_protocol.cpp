// The worker protocol: the request, the message lines, the run directory and the markers.
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "common/json_codec.hpp"
#include "common/json_input.hpp"
#include "disk_analyzer/checkpoint_json.hpp"
#include "disk_analyzer/models_json.hpp"
#include "disk_analyzer/worker.hpp"
#include "disk_analyzer/worker_lines.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"

namespace kelvanor::common::json {

namespace wk = kelvanor::disk_analyzer::worker;

// The request's members as the record codec reads and writes them, in this order; the checkpoint
// is the only one declared with optional, the other four with required.
template <>
struct Record<wk::DiskWorkerRequest> {
  using T = wk::DiskWorkerRequest;
  static constexpr std::string_view name = "DiskWorkerRequest";
  static constexpr auto fields = std::tuple{
      required("protocol_version", &T::protocol_version),
      required("config", &T::config),
      required("cancel_marker_path", &T::cancel_marker_path),
      required("pause_marker_path", &T::pause_marker_path),
      optional("checkpoint", &T::checkpoint),
  };
};

// A worker's failure payload: a code and a message, both declared required.
template <>
struct Record<wk::DiskWorkerFailure> {
  using T = wk::DiskWorkerFailure;
  static constexpr std::string_view name = "DiskWorkerFailure";
  static constexpr auto fields = std::tuple{
      required("code", &T::code),
      required("message", &T::message),
  };
};

}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::worker {

namespace json = common::json;
namespace json_input = common::json_input;
namespace files = platform::files;

namespace {

// Index 0 is the type key and index 1 the payload key; read_message and write_envelope both use
// these entries, so the envelope written is the one read back.
constexpr std::array<std::string_view, 2> kEnvelopeKeys = {"message_type", "payload"};
// In the order of DiskWorkerMessage's alternatives.
constexpr std::array<std::string_view, 3> kMessageTypes = {"progress", "result", "failure"};

// A request that failed to parse passes through unchanged; one that parsed but names another
// protocol version becomes a Config error, so a later check cannot confuse it with a parse
// failure.
Result<DiskWorkerRequest> check_version(Result<DiskWorkerRequest> request) {
  if (request && request->protocol_version != kProtocolVersion) {
    return KelvanorError::Config(fmt::format("unsupported disk worker protocol: {}", request->protocol_version));
  }
  return request;
}

// The type is an index into kMessageTypes: 0 gives a progress event, 1 a report, and any other
// value a failure. Every branch returns true.
bool emplace_payload(size_t type, DiskWorkerMessage& out) {
  switch (type) {
    case 0:
      out.emplace<models::ProgressEvent>();
      return true;
    case 1:
      out.emplace<models::AnalysisReport>();
      return true;
    default:
      out.emplace<DiskWorkerFailure>();
      return true;
  }
}

// Whatever the message held is replaced by a default payload of the type, which the text reader
// then fills from the stream.
bool read_payload_text(json::TextReader& r, size_t type, DiskWorkerMessage& out) {
  emplace_payload(type, out);
  return std::visit([&r](auto& payload) { return r.read(payload); }, out);
}

// The same as the text path, but the payload is read from a tree already buffered.
bool read_payload_tree(json::TreeReader& t, const nlohmann::ordered_json& node, size_t type, DiskWorkerMessage& out) {
  emplace_payload(type, out);
  return std::visit([&](auto& payload) { return t.read(node, payload); }, out);
}

}  // namespace

// The envelope. When the payload comes before its type it is kept as an ordered tree until
// the type is known; that tree keeps repeated keys, so the record read from it refuses them
// as reading the text would.
bool read_message(json::TextReader& r, DiskWorkerMessage& out, const std::function<void(size_t)>& on_type,
                  const std::function<bool(json::TextReader&, models::AnalysisReport&)>& read_result) {
  // Each envelope key may appear once, and an unknown key ends the read. The payload is read
  // directly when its type came first, or kept as a tree when it came before the type and read
  // once the object ends.
  if (!r.begin_object()) return false;
  std::optional<size_t> type;
  bool have_payload = false;
  std::optional<nlohmann::ordered_json> buffered;
  std::string_view key;
  while (r.next_key(key)) {
    if (key == kEnvelopeKeys[0]) {
      if (type) return r.fail_at_key(json::msg::duplicate_field(key));
      std::string_view word;
      if (!r.read_string_view(word, "variant identifier")) return false;
      const auto* found = std::find(kMessageTypes.begin(), kMessageTypes.end(), word);
      if (found == kMessageTypes.end()) return r.fail(json::msg::unknown_variant(word, kMessageTypes));
      type = static_cast<size_t>(found - kMessageTypes.begin());
      // on_type is called only when the type comes before the payload; by the time a later type is
      // seen, the payload has already been read into the tree.
      if (on_type && !have_payload) on_type(*type);
    } else if (key == kEnvelopeKeys[1]) {
      if (have_payload) return r.fail_at_key(json::msg::duplicate_field(key));
      have_payload = true;
      bool read = false;
      // The streaming reader is used only when the type is already known; a result whose payload
      // comes first goes through the tree and the plain record read.
      if (type && *type == kResultMessage && read_result) {
        read = read_result(r, out.emplace<models::AnalysisReport>());
      } else {
        read = type ? read_payload_text(r, *type, out) : r.read_tree(buffered.emplace());
      }
      if (!read) return false;
    } else {
      return r.fail_at_key(json::msg::unknown_field(key, kEnvelopeKeys));
    }
  }
  // A false next_key means either the end of the object or a read error; failed() tells which.
  if (r.failed()) return false;
  if (!type) return r.fail(json::msg::missing_field(kEnvelopeKeys[0]));
  if (!have_payload) return r.fail(json::msg::missing_field(kEnvelopeKeys[1]));
  // A tree exists only when the payload came first, and the checks above guarantee that the type
  // is known by now.
  if (buffered) {
    json::TreeReader t;
    // The tree reader's message is passed to the text reader, so the caller finds the error in one
    // place.
    if (!read_payload_tree(t, *buffered, *type, out)) return r.fail(t.error().message());
  }
  return true;
}

// An encoding failure is reported as a Parse error carrying the writer's text.
Result<std::string> encode_request(const DiskWorkerRequest& request) {
  auto text = json::to_compact(request);
  if (!text) return KelvanorError::Parse(fmt::format("cannot encode worker request: {}", text.error().to_string()));
  return std::move(*text);
}

// The input is read in full under the request policy's bounds before it is parsed and its version
// checked.
Result<DiskWorkerRequest> read_request(json::ByteSource& input) {
  auto bytes = json_input::read_bounded_bytes(input, json_input::kDiskWorkerRequest);
  if (!bytes) return bytes.error();
  return parse_request(*bytes);
}

Result<DiskWorkerRequest> parse_request(std::string_view bytes) {
  return check_version(json_input::parse_json_slice<DiskWorkerRequest>(bytes, json_input::kDiskWorkerRequest));
}

namespace {

// The type is always written before the payload, so this process's own messages never take the
// buffered tree path. message.index() picks the word because kMessageTypes is in the variant's
// order.
void write_envelope(json::Writer& w, const DiskWorkerMessage& message) {
  w.begin_object();
  w.key(kEnvelopeKeys[0]);
  w.string(kMessageTypes[message.index()]);
  w.key(kEnvelopeKeys[1]);
  std::visit([&w](const auto& payload) { w.value(payload); }, message);
  w.end_object();
}

}  // namespace

Result<std::string> encode_message(const DiskWorkerMessage& message) {
  std::string out;
  json::Writer w(out);
  write_envelope(w, message);
  if (auto done = w.finish(); !done) return KelvanorError::Parse(done.error().to_string());
  return out;
}

// No callbacks are given, so a result is read whole into its report, and on_type is never called.
Result<DiskWorkerMessage> parse_message(std::string_view line) {
  struct ReadMessage {
    bool operator()(json::TextReader& r, DiskWorkerMessage& out) const { return read_message(r, out, {}); }
  };
  return json_input::parse_json_slice<DiskWorkerMessage>(line, json_input::kDiskWorkerMessage, ReadMessage{});
}

Result<void> write_worker_message(const DiskWorkerMessage& message) {
  if (message.index() == kResultMessage) {
    // A report goes out as it is serialised, in the writer's chunks, never whole in memory.
    // Texts that are not UTF-8 are written with U+FFFD, so only the output itself can fail.
    json::FdSink out(STDOUT_FILENO);
    json::Writer w(out);
    write_envelope(w, message);
    if (auto done = w.finish(); !done) {
      if (const auto& io = done.error().io_error()) return KelvanorError(*io);
      return KelvanorError::Parse(done.error().to_string());
    }
    return files::write_all(STDOUT_FILENO, "\n");
  }
  // A message other than a result that cannot be encoded is reported on stderr and ok() is
  // returned: no line is written for it, and the caller carries on.
  auto line = encode_message(message);
  if (!line) {
    std::fputs(fmt::format("disk worker serialization error: {}\n", line.error().message()).c_str(), stderr);
    return ok();
  }
  // The line feed ends the message, because the supervisor reads one message per line.
  line->push_back('\n');
  return files::write_all(STDOUT_FILENO, *line);
}

Result<void> write_cancel_marker(const fs::path& marker) { return files::durable_replace(marker, "cancel\n"); }

// Unpausing removes the marker, and a marker that is already missing counts as success, so
// unpausing twice returns ok both times.
Result<void> set_pause_marker(const fs::path& marker, bool pause) {
  if (pause) return files::durable_replace(marker, "pause\n");
  auto removed = files::remove_file(marker);
  if (!removed && !files::is_not_found(removed.error())) return removed.error();
  return ok();
}

// Anything at the path that stat can reach counts as present; the marker's contents are not read.
bool marker_present(const fs::path& marker) { return files::stat_follow(marker).has_value(); }

}  // namespace kelvanor::disk_analyzer::worker
