// The hidden worker mode: this executable started again by the disk analysis supervisor
// runs one analysis for it, speaking the worker protocol on its standard streams.
#include "disk_analyzer/worker.hpp"
#include "main/commands.hpp"

namespace kelvanor_core {

// Further arguments are ignored: the request on standard input says everything.
Result<void> run_disk_analysis_worker(CommandContext&) { return kelvanor::disk_analyzer::worker::run_worker_stdio(); }

}  // namespace kelvanor_core
