#pragma once
// Interruption points of the quarantine's transactions, for the crash tests.
//
// Every step after which a crash leaves a different picture on disk has a named point. A
// test registers an action for a point; the action runs when the operation reaches it and
// may end the process there (_exit, abort), which is how the crash tests stop a transaction
// half-way in a child process, or return an errno that makes the step fail with it, which
// is how the error paths are driven. Journal points can be narrowed to the event of one
// state. Compiled only into test builds (KELVANOR_FAULT_INJECTION); elsewhere every point is
// the constant 0 and costs nothing.

#ifdef KELVANOR_FAULT_INJECTION

#include <functional>
#include <optional>
#include <string_view>

#include "quarantine/journal_state.hpp"

namespace kelvanor::quarantine::faults {

using manager::QuarantineTransactionState;

enum class Point {
  // quarantine_file: the staging folder was created; the root is not flushed yet.
  StagingCreated,
  // append_journal_event: the "journal" folder was created; no event file exists yet.
  JournalFolderCreated,
  // append_journal_event: the event's temporary file holds the first half of its bytes.
  EventPartial,
  // append_journal_event: the temporary file is complete and flushed, not yet renamed.
  EventFlushed,
  // append_journal_event: the event file has its final name; folders not flushed yet.
  EventRenamed,
  // append_journal_event: the event and both folders are durable (the step is complete).
  EventDurable,
  // copy_private_file: the destination holds the first part of the bytes.
  CopyPartial,
  // copy_private_file: the destination is complete and flushed.
  CopyFlushed,
  // quarantine_file: "meta.json" is written; the staging folder is not flushed yet.
  MetadataWritten,
  // quarantine_file: every check passed; the staging folder is about to be renamed.
  BeforePublish,
  // quarantine_file: the item is published; the root is not flushed yet.
  Published,
  // quarantine_file: the source is about to be removed.
  BeforeSourceRemoval,
  // quarantine_file: the source is removed; its folder is not flushed yet.
  SourceRemoved,
  // restore_file: the verified temporary copy is about to be renamed onto the destination.
  BeforeRestoreRename,
  // restore_file: the copy has the destination's name; its folder is not flushed yet.
  RestoreRenamed,
  // An item folder is about to be removed (restore, reconciliation of a restore).
  ItemRemovalStarted,
  // The recovery copy and "meta.json" are removed; the journal is still there.
  ItemRemovalPartial,
  // The item folder is gone; the root is not flushed yet.
  ItemRemoved,
};

std::string_view point_name(Point point);

// Runs `action` whenever `point` is reached; with `state`, only at journal points while the
// event of that state is appended. A non-zero return makes the step fail with that errno.
// Per thread (a forked child inherits the registrations of the thread that forked).
void set_fault(Point point, std::function<int()> action, std::optional<QuarantineTransactionState> state = {});
void clear_faults();

// Called by the operations at each point; the errno to fail with, or 0.
int hit(Point point, std::optional<QuarantineTransactionState> state = {});

}  // namespace kelvanor::quarantine::faults

#define KELVANOR_QUARANTINE_FAULT(point, ...) \
  ::kelvanor::quarantine::faults::hit(::kelvanor::quarantine::faults::Point::point __VA_OPT__(, ) __VA_ARGS__)

#else

// The state argument is still named so that the callers' variables count as used.
#define KELVANOR_QUARANTINE_FAULT(point, ...) (__VA_OPT__((void)(__VA_ARGS__), ) 0)

#endif
