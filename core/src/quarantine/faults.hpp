#pragma once
// Interruption points of the quarantine's transactions, for the crash tests.
//
// Every step after which a crash leaves a different picture on disk has a named point
// (base/fault_points.hpp). A test registers an action for a point; the action runs when the
// operation reaches it and may end the process there (_exit, abort), which is how the crash
// tests stop a transaction half-way in a child process, or return an errno that makes the
// step fail with it, which is how the error paths are driven. Journal points are tagged with
// the state whose event is being written, so an action can be narrowed to one event.

#include <string_view>

#include "base/fault_points.hpp"

namespace kelvanor::quarantine::faults {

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
  // reconciliation: a restore's temporary copy left beside the destination matched the item;
  // its removal is next (a point to stop at only).
  RestoreCopyExamined,
  // An item folder is about to be removed (restore, reconciliation of a restore).
  ItemRemovalStarted,
  // The recovery copy and "meta.json" are removed; the journal is still there.
  ItemRemovalPartial,
  // The item folder is gone; the root is not flushed yet.
  ItemRemoved,
};

std::string_view point_name(Point point);

}  // namespace kelvanor::quarantine::faults
