#pragma once
// The JSON form of an inventory record, as the analysis checkpoint stores it (and hashes
// it): {"path", "identity", "logical_bytes", "allocated_bytes", "modified_at_unix",
// "modified_at_unix_nanos", "age_days"}, every key written, an absent time as null.
//
// A path that is not valid UTF-8 cannot be written: replacing its bytes would store a name
// that leads to another file or to none on resume, so the writer fails with
// "path contains invalid UTF-8 characters" and the document that carries it is not written.

#include <filesystem>

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "disk_analyzer/file_records.hpp"

namespace kelvanor::disk_analyzer::json_detail {

inline constexpr std::string_view kInvalidPathText = "path contains invalid UTF-8 characters";

// A path held as its exact bytes, read and written as a JSON string (file_records_json.cpp).
struct StrictPathCodec {
  using Path = std::filesystem::path;
  static bool read(common::json::TextReader& r, Path& out);
  static bool read(common::json::TreeReader& t, const nlohmann::json& n, Path& out);
  static bool read(common::json::TreeReader& t, const nlohmann::ordered_json& n, Path& out);
  static void write(common::json::Writer& w, const Path& v);
  static bool to_tree(const Path& v, nlohmann::json& out, std::string& error);
  static bool to_tree(const Path& v, nlohmann::ordered_json& out, std::string& error);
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

extern template struct Codec<disk_analyzer::FileRecord>;

}  // namespace kelvanor::common::json
