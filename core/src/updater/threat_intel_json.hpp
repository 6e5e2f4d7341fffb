#pragma once
// The JSON forms of the threat-intelligence records. Fields are named like the members;
// times are {"secs_since_epoch", "nanos_since_epoch"}; an indicator type is its variant name;
// a feed is its variant name, or {"Custom": "name"} for a named feed. The counter maps are
// objects keyed by the type's variant name and by the feed's display text (the text stored in
// the database), written in a fixed order so that equal counters give equal bytes.
//
// A value of the wrong kind fails with "expected struct IOCEntry", "struct IntelStats",
// "struct ThreatIntel", "enum IOCType" or "enum IntelSource".

#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "common/types_json.hpp"
#include "updater/threat_intel.hpp"

namespace kelvanor::common::json {

namespace threat_intel_detail {
namespace ti = updater::threat_intel;
using TypeCounts = std::unordered_map<ti::IOCType, uint64_t>;
using SourceCounts = std::unordered_map<ti::IntelSource, uint64_t, ti::IntelSourceHash>;
}  // namespace threat_intel_detail

// Declares the reader and writer entry points of a kind whose codec lives in the source file.
#define KELVANOR_THREAT_INTEL_CODEC(Type)                                            \
  template <>                                                                        \
  struct Codec<Type> {                                                               \
    static bool read(TextReader& r, Type& out);                                      \
    static bool read(TreeReader& t, const nlohmann::json& n, Type& out);             \
    static bool read(TreeReader& t, const nlohmann::ordered_json& n, Type& out);     \
    static void write(Writer& w, const Type& v);                                     \
    static bool to_tree(const Type& v, nlohmann::json& out, std::string& error);     \
    static bool to_tree(const Type& v, nlohmann::ordered_json& out, std::string& error); \
  };

KELVANOR_THREAT_INTEL_CODEC(updater::threat_intel::IOCType)
KELVANOR_THREAT_INTEL_CODEC(updater::threat_intel::IntelSource)
KELVANOR_THREAT_INTEL_CODEC(threat_intel_detail::TypeCounts)
KELVANOR_THREAT_INTEL_CODEC(threat_intel_detail::SourceCounts)

#undef KELVANOR_THREAT_INTEL_CODEC

template <>
struct Record<updater::threat_intel::IOCEntry> {
  using T = updater::threat_intel::IOCEntry;
  static constexpr std::string_view name = "IOCEntry";
  static constexpr auto fields = std::tuple{
      required("id", &T::id),
      required("ioc", &T::ioc),
      required("ioc_type", &T::ioc_type),
      required("source", &T::source),
      required("severity", &T::severity),
      required("description", &T::description),
      required("reference", &T::reference),
      required("first_seen", &T::first_seen),
      required("last_seen", &T::last_seen),
      required("tags", &T::tags)};
};

template <>
struct Record<updater::threat_intel::IntelStats> {
  using T = updater::threat_intel::IntelStats;
  static constexpr std::string_view name = "IntelStats";
  static constexpr auto fields = std::tuple{required("total_entries", &T::total_entries),
                                            required("by_type", &T::by_type),
                                            required("by_source", &T::by_source)};
};

template <>
struct Record<updater::threat_intel::ThreatIntel> {
  using T = updater::threat_intel::ThreatIntel;
  static constexpr std::string_view name = "ThreatIntel";
  static constexpr auto fields = std::tuple{required("entries", &T::entries), required("stats", &T::stats),
                                            optional("last_update", &T::last_update)};
};

// The entry points of these records are compiled once, in threat_intel_json.cpp.
extern template struct Codec<updater::threat_intel::IOCEntry>;
extern template struct Codec<updater::threat_intel::IntelStats>;
extern template struct Codec<updater::threat_intel::ThreatIntel>;

}  // namespace kelvanor::common::json
