#include "disk_analyzer/analyzer.hpp"
#include "disk_analyzer/analyzer_session.hpp"

namespace kelvanor::disk_analyzer {

// Placeholder until the platform walker lands.
Result<void> DiskAnalyzer::walk(Session&) { return ok(); }

}  // namespace kelvanor::disk_analyzer
