#pragma once
// The JSON form of an open-file check, as cleanup journals embed it:
// {"state":"not_detected","provider":"...","detail":"..."}, keys in that order, all three
// required when read back.

#include "common/json.hpp"
#include "disk_analyzer/open_files.hpp"

namespace kelvanor::common::json {

template <>
struct Enum<disk_analyzer::open_files::OpenFileState> {
  static constexpr std::string_view name = "OpenFileState";
  static constexpr std::array<std::string_view, 5> words = {"legacy_unchecked", "pending", "not_detected", "open",
                                                            "unknown"};
};

template <>
struct Record<disk_analyzer::open_files::OpenFileCheck> {
  using T = disk_analyzer::open_files::OpenFileCheck;
  static constexpr std::string_view name = "OpenFileCheck";
  static constexpr auto fields = std::tuple{required("state", &T::state), required("provider", &T::provider),
                                            required("detail", &T::detail)};
};

// The entry points of these records are compiled once, in open_files_json.cpp.
extern template struct Codec<disk_analyzer::open_files::OpenFileCheck>;

}  // namespace kelvanor::common::json
