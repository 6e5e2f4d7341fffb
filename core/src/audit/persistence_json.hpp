#pragma once
// The record tables of the persistence audit report (source files only: brings in the codec
// machinery through its users).

#include <string_view>
#include <tuple>

#include "audit/persistence.hpp"
#include "common/json.hpp"

namespace kelvanor::common::json {

template <>
struct Record<audit::persistence::PersistenceFinding> {
  using T = audit::persistence::PersistenceFinding;
  static constexpr std::string_view name = "PersistenceFinding";
  static constexpr auto fields =
      std::tuple{required("rule_id", &T::rule_id), required("disposition", &T::disposition),
                 required("severity", &T::severity), required("path", &T::path), required("label", &T::label),
                 required("reason", &T::reason)};
};

template <>
struct Record<audit::persistence::PersistenceAuditReport> {
  using T = audit::persistence::PersistenceAuditReport;
  static constexpr std::string_view name = "PersistenceAuditReport";
  static constexpr auto fields =
      std::tuple{required("schema_version", &T::schema_version), required("report_type", &T::report_type),
                 required("scanned_locations", &T::scanned_locations),
                 required("inspected_items", &T::inspected_items), required("findings", &T::findings),
                 required("errors", &T::errors), required("is_complete", &T::is_complete)};
};

// The entry points of these records are compiled once, in persistence_json.cpp.
extern template struct Codec<audit::persistence::PersistenceFinding>;
extern template struct Codec<audit::persistence::PersistenceAuditReport>;

}  // namespace kelvanor::common::json
