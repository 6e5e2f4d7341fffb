#pragma once
// The pretty form of the cleanup reports (rollback, purge, reconciliation): every member in
// the order of the report's field table, written through the table declared in the report's
// own source file, which is where these are instantiated.

#include <string>

#include "base/error.hpp"
#include "common/json_codec.hpp"

namespace kelvanor::disk_analyzer::cleanup {

template <class Report>
Result<void> write_pretty_report(common::json::Sink& sink, const Report& report) {
  namespace json = common::json;
  if (auto written = json::write(sink, report, json::WriteOptions{json::Style::Pretty}); !written) {
    return KelvanorError::Parse(written.error().to_string());
  }
  return ok();
}

template <class Report>
Result<std::string> pretty_report_text(const Report& report) {
  std::string out;
  common::json::StringSink sink(out);
  if (auto written = write_pretty_report(sink, report); !written) return written.error();
  return out;
}

}  // namespace kelvanor::disk_analyzer::cleanup
