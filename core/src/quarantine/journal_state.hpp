#pragma once
// The nine states of a quarantine item's journal and the transitions allowed between them.
// The state of an item is the state of its last journal event; this table is its state
// machine, enforced when an event is appended and again when a journal is read back.

#include <array>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "common/json.hpp"

namespace kelvanor::quarantine::manager {

enum class QuarantineTransactionState {
  Intent,             // a quarantine was opened, before any byte is copied
  Staged,             // the private copy is written and flushed
  Verified,           // copy and metadata verified
  SourceRemoved,      // published, and the source removed
  Committed,          // the quarantine is complete
  ReconcileRequired,  // needs a decision reconciliation does not take by itself
  Corrupt,            // failed an integrity test; final
  RestoreIntent,      // a restore started; the destination was absent
  Restored,           // the restored copy is in place and durable
};

inline constexpr std::array<QuarantineTransactionState, 9> kAllTransactionStates = {
    QuarantineTransactionState::Intent,    QuarantineTransactionState::Staged,
    QuarantineTransactionState::Verified,  QuarantineTransactionState::SourceRemoved,
    QuarantineTransactionState::Committed, QuarantineTransactionState::ReconcileRequired,
    QuarantineTransactionState::Corrupt,   QuarantineTransactionState::RestoreIntent,
    QuarantineTransactionState::Restored,
};

// "intent", "staged", ..., "restored": the name in event files and documents (the JSON
// words declared below).
std::string_view state_json_name(QuarantineTransactionState state);
// "Intent", "Staged", ..., "Restored": the name in error texts.
std::string_view state_variant_name(QuarantineTransactionState state);
std::optional<QuarantineTransactionState> state_from_json_name(std::string_view name);

// Nothing when `next` may follow `previous` (none: the journal has no event yet), else
// Quarantine "Invalid quarantine journal transition from None to Staged" (or "from
// Some(Staged) to Committed").
Result<void> validate_journal_transition(std::optional<QuarantineTransactionState> previous,
                                         QuarantineTransactionState next);

}  // namespace kelvanor::quarantine::manager

namespace kelvanor::common::json {

template <>
struct Enum<quarantine::manager::QuarantineTransactionState> {
  static constexpr std::string_view name = "QuarantineTransactionState";
  static constexpr std::array<std::string_view, 9> words = {"intent",         "staged",         "verified",
                                                            "source_removed", "committed",      "reconcile_required",
                                                            "corrupt",        "restore_intent", "restored"};
};

}  // namespace kelvanor::common::json
