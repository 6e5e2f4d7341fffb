#pragma once
// The analysis report in its generic form (every object's keys in ascending byte order, as a
// document assembled as a generic value prints them: the result line of "disk analyze
// --events ndjson"), written straight into a JSON writer. The same bytes as writing the
// report's generic tree, without building that tree: a report of a million candidates would
// otherwise be held a second time, as a tree, only to be printed.

#include "common/json_writer.hpp"
#include "disk_analyzer/models.hpp"

namespace kelvanor::disk_analyzer::models {

void write_sorted(common::json::Writer& w, const AnalysisReport& report);

}  // namespace kelvanor::disk_analyzer::models
