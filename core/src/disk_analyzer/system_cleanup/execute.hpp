#pragma once
// The one operation of the system cleanup that changes anything: the confirmed, journaled
// run of a sealed plan's native command, exactly once, without retry or rollback.
//
// In order, the first failure ending the execution with its error:
//   1. the plan is verified in full (seal.hpp), the adapter looked up under its adapter_id and
//      the plan verified against that definition again (the executable is hashed again);
//   2. the token must equal the plan's confirmation_token byte for byte:
//        Permission "system cleanup confirmation token mismatch; no command was started";
//   3. the plan must not have expired: expires_at must parse (Config "system cleanup plan
//      expiry is invalid") and the clock must read strictly before it (Config "system
//      cleanup plan expired; create and review a new dry-run plan"), so a plan is refused
//      from the very instant of its expiry;
//   4. the intent journal (status running) is sealed and created new at the journal path,
//      missing folders first; an existing name (file, link or folder) fails with Io before
//      anything is started. It is written into a flushed temporary file beside the journal
//      and given the journal's name only when whole, so the name never holds a part of it;
//   5. the native command runs once (runner.hpp); its outcome, or the runner's error, makes
//      the outcome journal:
//        exit code 0   complete   "Native system cleanup command completed successfully"
//        other code    failed     "Native system cleanup command failed; inspect the bounded diagnostic output"
//        time limit    timed_out  "Native command exceeded the 30 minute timeout and was terminated; inspect OS state before creating another plan"
//        runner error  failed     "Native command could not be started or monitored: {error's display text}"
//   6. the outcome journal is sealed and replaces the intent journal durably.
// A failed or timed-out run is a successful return; only a refusal before the start, or a
// failure to seal or write a journal, is an error.
//
// What a stop leaves: the journal path holds nothing (the intent was not yet whole, and
// nothing was started), the complete intent journal or the complete outcome journal at every
// moment, never a part of one and never nothing once the intent exists. The outcome goes into
// a new flushed temporary file ".{name}.{32 hex}.tmp" beside the journal, which is renamed
// over it in one step, and the folder is flushed. A process that dies between the start of
// the command and that rename leaves the intent journal: it verifies, says "running" (shown
// as "running / requires manual inspection"), and is never resumed, retried or completed. A temporary file of a failed replace is removed.
//
// Nothing records that a plan was executed: an unexpired plan can run again with another
// new journal path. Two executions cannot share a journal path (create-new).

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "disk_analyzer/system_cleanup/host.hpp"
#include "disk_analyzer/system_cleanup/journal.hpp"
#include "disk_analyzer/system_cleanup/plan.hpp"

namespace kelvanor::disk_analyzer::system_cleanup {

Result<SystemCleanupExecutionReport> execute_system_cleanup_plan(const SystemCleanupPlan& plan,
                                                                 std::string_view confirmation_token,
                                                                 const std::filesystem::path& journal_path,
                                                                 const Host& host = Host::system());

// A new file (mode 0600, missing folders made first) holding the pretty form and one line
// feed: written whole into a temporary file ".{name}.{32 hex}.tmp" beside it, flushed, given
// the name without replacing anything (an existing file, link or folder fails with EEXIST
// and stays as it is), and the folder flushed. A failure leaves no file under the name and
// removes the temporary file; a stop leaves at most the temporary file.
Result<void> write_private_json_new(const std::filesystem::path& path, const SystemCleanupExecutionReport& journal);
// Replaces the existing journal as described above. A folder, a link or any other
// non-regular file at the path fails with Config "system cleanup journal is not a regular
// file"; a missing journal is Io.
Result<void> write_private_json_atomic(const std::filesystem::path& path, const SystemCleanupExecutionReport& journal);

// Test points (base/fault_points.hpp), in the order an execution meets them; an errno
// makes the step fail with it. The replace's own steps are platform::files::FaultPoint's
// ReplaceWrite, ReplaceSync, ReplaceRename and ReplaceSyncDirectory.
enum class ExecutionFaultPoint {
  IntentCreated,  // the intent journal is whole under its name and the name is flushed
  IntentDurable,  // the journal is written; the command has not started
  CommandEnded,   // the runner has returned; the outcome is not journaled yet
};

}  // namespace kelvanor::disk_analyzer::system_cleanup
