#pragma once
// Reconciliation: one walk over the store's root that tells, for every folder, whether it
// holds a complete item, a legacy item, an interrupted transaction or a damaged one. In
// repair mode it also finishes what can be settled from the disk alone (a commit whose
// source is confirmed gone, a restore whose destination matches the recovery copy), parks
// every other interrupted transaction as reconcile_required for a user decision, and marks
// items that fail their integrity test corrupt. It only appends journal events and, for a
// confirmed restore, removes that item's folder (also when the restore itself had journaled
// its completion but was cut short while removing the folder); it never moves or overwrites
// a user's file.
//
// The one file it removes outside the store is a restore's own leftover: when it settles an
// item whose restore was interrupted (last state restore_intent, or parked right after it)
// and whose copy passed the integrity test, it removes from the destination's folder every
// regular file named ".kelvanor-restore-" + a UUID whose SHA-256 is the item's, so the
// detected bytes do not stay hidden beside the user's files. Each such file gets an issue in
// the report ("Removed a temporary restore copy of the quarantined file: {path}"), and so
// does each file under such a name that it leaves because it holds other bytes, such as a
// copy cut short ("Temporary restore file does not hold the quarantined file and was left in
// place: {path}"). Links, folders and every other name are left alone.
//
// A copy is removed by its name once the name is seen leading to it, and the outcome is told
// from the copy held open: a process of the user who owns the folder can exchange that name
// for another of its files in the instant between, and the removal then takes that file. The
// report says so, and where the copy is now, instead of claiming the copy was removed
// ("Another file was removed in place of a temporary restore copy, which was not removed and
// is now at {path}").
//
// A folder is removed only once the restored destination is seen holding the recorded
// bytes. Every other folder is kept however little it holds (a staging folder without a
// journal or a copy, a journal cut short, an item whose copy is gone): its absent copy may
// just as well be the sign of a damaged store as of a finished operation, so it is reported
// (corrupt, or parked for a decision) and left to the user's delete or purge.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace kelvanor::quarantine::manager {

namespace fs = std::filesystem;

struct QuarantineReconciliationIssue {
  // From the folder name; a staging folder's without its "." and "-staging".
  std::string item_id;
  // "staging" or "published".
  std::string location;
  // A state name.
  std::string state;
  std::string detail;

  bool operator==(const QuarantineReconciliationIssue&) const = default;
};

struct QuarantineReconciliationReport {
  std::string schema_version = "1.0";
  std::string report_type = "kelvanor.quarantine_reconciliation";
  bool read_only = true;
  uint64_t inspected_entries = 0;
  uint64_t committed_entries = 0;
  uint64_t legacy_unjournaled_entries = 0;
  uint64_t reconcile_required_entries = 0;
  uint64_t corrupt_entries = 0;
  // Entries that received at least one event, or whose folder was removed after a confirmed
  // restore (counted once each).
  uint64_t repaired_entries = 0;
  std::vector<QuarantineReconciliationIssue> issues;

  bool operator==(const QuarantineReconciliationReport&) const = default;
};

// The report as compact JSON, fields in declaration order.
Result<std::string> reconciliation_report_json(const QuarantineReconciliationReport& report);

// The walk over `root`: inspection when `repair` is false (writes nothing), repair when true.
Result<QuarantineReconciliationReport> run_reconciliation(const fs::path& root, bool repair);

}  // namespace kelvanor::quarantine::manager
