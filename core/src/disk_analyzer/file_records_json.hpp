#pragma once
// The JSON form of an inventory record, as the analysis checkpoint stores it (and hashes
// it): {"path", "identity", "logical_bytes", "allocated_bytes", "modified_at_unix",
// "modified_at_unix_nanos", "age_days"}, every key written, an absent time as null.
//
// A path that is not valid UTF-8 cannot be written: replacing its bytes would store a name
// that leads to another file or to none on resume, so the writer fails with
// "path contains invalid UTF-8 characters" and the document that carries it is not written.

#include <filesystem>

#include "common/json_codec.hpp"
#include "disk_analyzer/file_records.hpp"
#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer::json_detail {

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// A path held as its exact bytes, read and written as a JSON string.
struct StrictPathCodec {
  using Path = std::filesystem::path;
  static bool read(common::json::TextReader& r, Path& out) {
    std::string text;
    if (!r.read_string(text)) return false;
    out = Path(std::move(text));
    return true;
  }
  template <common::json::Tree J>
  static bool read(common::json::TreeReader& t, const J& n, Path& out) {
    std::string text;
    if (!t.read(n, text)) return false;
    out = Path(std::move(text));
    return true;
  }
  static void write(common::json::Writer& w, const Path& v) {
    if (!platform::utf8::is_valid(v.native())) {
      w.fail(std::string(kInvalidPathText));
      return;
    }
    w.string(v.native());
  }
  template <common::json::Tree J>
  static bool to_tree(const Path& v, J& out, std::string& error) {
    if (!platform::utf8::is_valid(v.native())) {
      if (error.empty()) error = kInvalidPathText;
      return false;
    }
    out = v.native();
    return true;
  }
};

}  // namespace kelvanor::disk_analyzer::json_detail

namespace kelvanor::common::json {

template <>
struct Record<disk_analyzer::FileRecord> {
  using T = disk_analyzer::FileRecord;
  static constexpr std::string_view name = "FileRecord";
  static constexpr auto fields = std::tuple{
      required<disk_analyzer::json_detail::StrictPathCodec>("path", &T::path),
      required("identity", &T::identity),
      required("logical_bytes", &T::logical_bytes),
      required("allocated_bytes", &T::allocated_bytes),
      optional("modified_at_unix", &T::modified_at_unix),
      optional("modified_at_unix_nanos", &T::modified_at_unix_nanos),
      optional("age_days", &T::age_days),
  };
};

}  // namespace kelvanor::common::json
