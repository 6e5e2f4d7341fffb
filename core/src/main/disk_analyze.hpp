#pragma once
// "disk analyze": one read-only analysis run in the isolated worker, its files, its history
// rows and exactly one result on standard output (the summary, a JSON document, or the last
// line of the event stream).
//
// The command writes nothing before the analysis has returned its report; Ctrl-C only
// raises the cancel flag, so a cancelled run still writes, records and prints its partial
// report and ends with status 0. Outputs that already exist are refused before the run,
// except the JSON and HTML reports, which are replaced (main/disk_output.hpp).
//
// When no output but the JSON report needs the candidates, they are not kept: the JSON report
// goes into its temporary file while the worker hands its report over, and takes the
// report's name only once the worker has ended well (otherwise the temporary file is removed
// and the diagnostic report is written as usual). Either way the file holds the same bytes.
// The summary's caution classes are counted as the candidates pass, kept or not, so the
// summary reads the same whichever other outputs are asked for.

#include "disk_analyzer/worker.hpp"
#include "main/app.hpp"

namespace kelvanor_core {

struct CommandContext;

// The words after "analyze", run with the executable's own analysis worker.
Result<void> run_disk_analyze(CommandContext& context, Args args);

// The same with the analyzer and the worker program chosen by the caller (tests).
Result<void> run_disk_analyze_with(CommandContext& context, Args args,
                                   kelvanor::disk_analyzer::worker::AnalysisBackend& backend,
                                   const kelvanor::disk_analyzer::worker::WorkerLaunch& launch);

}  // namespace kelvanor_core
