#pragma once
// The JSON forms of the injection and hollowing findings. Nothing in the engine reads or
// writes them; they let a host keep or exchange findings. The technique is its variant name
// ("Hollowing"); times are {"secs_since_epoch", "nanos_since_epoch"}.

#include <array>
#include <string_view>
#include <tuple>

#include "common/json.hpp"
#include "common/types_json.hpp"
#include "heuristics/hollowing.hpp"
#include "heuristics/injection.hpp"

namespace kelvanor::common::json {

template <>
struct Enum<heuristics::injection::InjectionType> {
  static constexpr std::string_view name = "InjectionType";
  static constexpr std::array<std::string_view, 5> words = {"RemoteThread", "LibraryInjection", "ShellcodeInjection",
                                                            "ThreadHijack", "Hollowing"};
};

template <>
struct Record<heuristics::injection::InjectionThreat> {
  using T = heuristics::injection::InjectionThreat;
  static constexpr std::string_view name = "InjectionThreat";
  static constexpr auto fields =
      std::tuple{required("process_name", &T::process_name), required("source_process", &T::source_process),
                 required("description", &T::description),   required("detected_at", &T::detected_at),
                 required("source_pid", &T::source_pid),       required("pid", &T::pid),
                 required("injection_type", &T::injection_type)};
};

template <>
struct Record<heuristics::hollowing::ProcessHollowingThreat> {
  using T = heuristics::hollowing::ProcessHollowingThreat;
  static constexpr std::string_view name = "ProcessHollowingThreat";
  static constexpr auto fields = std::tuple{
      required("pid", &T::pid),
      required("process_name", &T::process_name),
      required("image_path", &T::image_path),
      required("anonymous_executable_bytes", &T::anonymous_executable_bytes),
      required("description", &T::description),
      required("detected_at", &T::detected_at)};
};

// The entry points of these records are compiled once, in injection_json.cpp.
extern template struct Codec<heuristics::injection::InjectionThreat>;
extern template struct Codec<heuristics::hollowing::ProcessHollowingThreat>;

}  // namespace kelvanor::common::json
