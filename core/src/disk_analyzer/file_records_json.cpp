/*
 * Carries a file record's path to and from JSON as a plain string, through both the streaming
 * reader and writer and the two nlohmann tree types, and refuses to write any path whose native
 * bytes are not valid UTF-8. The header's Record field list sends the "path" field through
 * StrictPathCodec. The explicit instantiation at the end builds the FileRecord codec once, in this
 * file.
 */
#include "disk_analyzer/file_records_json.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "common/json_codec.hpp"

namespace kelvanor::disk_analyzer::json_detail {

namespace json = common::json;

namespace {

// Shared by both tree overloads of read: the reader fills a string, and the path is then built
// from that text.
template <json::Tree J>
bool read_tree_path(json::TreeReader& t, const J& n, std::filesystem::path& out) {
  std::string text;
  if (!t.read(n, text)) return false;
  out = std::filesystem::path(std::move(text));
  return true;
}

template <json::Tree J>
bool path_to_tree(const std::filesystem::path& v, J& out, std::string& error) {
  if (!platform::utf8::is_valid(v.native())) {
    // Keeps the first error already set, so a later bad path does not overwrite the message that
    // came first.
    if (error.empty()) error = kInvalidPathText;
    return false;
  }
  out = v.native();
  return true;
}

}  // namespace

bool StrictPathCodec::read(json::TextReader& r, Path& out) {
  std::string text;
  if (!r.read_string(text)) return false;
  out = Path(std::move(text));
  return true;
}
bool StrictPathCodec::read(json::TreeReader& t, const nlohmann::json& n, Path& out) { return read_tree_path(t, n, out); }
bool StrictPathCodec::read(json::TreeReader& t, const nlohmann::ordered_json& n, Path& out) {
  return read_tree_path(t, n, out);
}

void StrictPathCodec::write(json::Writer& w, const Path& v) {
  if (!platform::utf8::is_valid(v.native())) {
    w.fail(std::string(kInvalidPathText));
    return;
  }
  w.string(v.native());
}

bool StrictPathCodec::to_tree(const Path& v, nlohmann::json& out, std::string& error) {
  return path_to_tree(v, out, error);
}
bool StrictPathCodec::to_tree(const Path& v, nlohmann::ordered_json& out, std::string& error) {
  return path_to_tree(v, out, error);
}

}  // namespace kelvanor::disk_analyzer::json_detail

namespace kelvanor::common::json {

template struct Codec<disk_analyzer::FileRecord>;

}  // namespace kelvanor::common::json
