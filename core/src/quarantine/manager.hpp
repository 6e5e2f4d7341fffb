#pragma once
// The quarantine store: detected files are moved into a folder of their own under one root,
// with a private copy of their bytes, a metadata document and a journal of every step, and
// can be listed, restored, deleted, purged and reconciled after a crash.
//
// Layout under the root:
//   item-<uuid>/original.bin        the file's bytes, nothing else
//   item-<uuid>/meta.json           metadata, written once
//   item-<uuid>/journal/event-<20-digit sequence>-<uuid>.json
//   .item-<uuid>-staging/           an item being built; renamed to item-<uuid> to publish it
// A restore writes ".kelvanor-restore-<uuid>" beside its destination and renames it into
// place without ever replacing an entry that is there.
//
// No byte is lost at any step: the source is removed only after a verified copy has been
// published durably, an item is removed only after its restored copy is verified and
// durable at the destination, and every step is journaled before the next one starts, so
// that reconciliation can finish or park whatever a crash interrupted.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "common/types.hpp"
#include "quarantine/journal.hpp"
#include "quarantine/journal_state.hpp"
#include "quarantine/metadata.hpp"
#include "quarantine/reconcile.hpp"
#include "quarantine/store_files.hpp"

namespace kelvanor::quarantine::manager {

class Quarantine {
 public:
  // The store on `root` (the data directory's "quarantine" folder). Creates the folder and
  // any missing parents; a failure to do so is ignored here and shows in the operations.
  explicit Quarantine(fs::path root);

  const fs::path& root() const { return root_; }

  // Moves the file of a scan result that carries a threat into a new item and returns the
  // item id. On any failure before publication the source is untouched and no staging
  // folder is left; after publication the item keeps the last event written.
  Result<std::string> quarantine_file(const common::types::ScanResult& result);

  // Puts an item's file back at its recorded path, never replacing an entry there, then
  // removes the item. Accepts items whose last event is committed, and legacy items.
  Result<void> restore_file(std::string_view item_id);

  // Every published item: its metadata plus "id", "transaction_state", "integrity_state" and
  // "recovery_action", in the order the root is enumerated. One bad item fails the call.
  // The objects are generic JSON documents: callers include common/json.hpp to use them.
  Result<std::vector<nlohmann::json>> list() const;

  // Removes one item folder, or failing that its staging folder; no journal event is
  // written. A missing item is no error. (The operation called "delete" elsewhere.)
  Result<void> delete_item(std::string_view item_id);

  // Removes every folder under the root; files in the root are left alone.
  Result<void> purge();

  // The sizes of the recovery copies in the root's folders, summed (0 without a root).
  Result<uint64_t> total_size() const;

  // The reconciliation report without changing anything.
  Result<QuarantineReconciliationReport> inspect_reconciliation() const;
  // Finishes the interrupted transactions that can be settled safely and parks the others.
  Result<QuarantineReconciliationReport> reconcile();
  // The walk behind both: repair = false inspects, repair = true reconciles.
  Result<QuarantineReconciliationReport> reconciliation_report(bool repair);

 private:
  fs::path root_;
};

}  // namespace kelvanor::quarantine::manager
