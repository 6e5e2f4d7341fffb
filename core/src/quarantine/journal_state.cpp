#include "quarantine/journal_state.hpp"

#include <fmt/format.h>

namespace kelvanor::quarantine::manager {

using State = QuarantineTransactionState;

std::string_view state_json_name(State state) { return common::json::word_of(state); }

std::string_view state_variant_name(State state) {
  switch (state) {
    case State::Intent: return "Intent";
    case State::Staged: return "Staged";
    case State::Verified: return "Verified";
    case State::SourceRemoved: return "SourceRemoved";
    case State::Committed: return "Committed";
    case State::ReconcileRequired: return "ReconcileRequired";
    case State::Corrupt: return "Corrupt";
    case State::RestoreIntent: return "RestoreIntent";
    case State::Restored: return "Restored";
  }
  return "Corrupt";
}

std::optional<State> state_from_json_name(std::string_view name) {
  return common::json::from_word<State>(name);
}

namespace {

bool transition_allowed(std::optional<State> previous, State next) {
  if (!previous) return next == State::Intent;
  switch (*previous) {
    case State::Intent:
    case State::Staged:
    case State::Verified: {
      const State forward = *previous == State::Intent   ? State::Staged
                            : *previous == State::Staged ? State::Verified
                                                         : State::SourceRemoved;
      return next == forward || next == State::ReconcileRequired || next == State::Corrupt;
    }
    // The source is already gone: only the commit (or an integrity failure) may follow, so
    // a removed source is never parked waiting for a decision.
    case State::SourceRemoved: return next == State::Committed || next == State::Corrupt;
    case State::Committed: return next == State::Corrupt || next == State::RestoreIntent;
    // Committed again: a restore cut short before its destination was written, whose item
    // is whole, goes back to the state from which it can be restored (reconciliation decides).
    case State::ReconcileRequired:
      return next == State::ReconcileRequired || next == State::Corrupt || next == State::Committed;
    case State::Corrupt: return false;
    case State::RestoreIntent:
      return next == State::ReconcileRequired || next == State::Corrupt || next == State::Restored ||
             next == State::Committed;
    case State::Restored: return next == State::Corrupt;
  }
  return false;
}

}  // namespace

Result<void> validate_journal_transition(std::optional<State> previous, State next) {
  if (transition_allowed(previous, next)) return ok();
  const std::string from = previous ? fmt::format("Some({})", state_variant_name(*previous)) : std::string("None");
  return KelvanorError::Quarantine(
      fmt::format("Invalid quarantine journal transition from {} to {}", from, state_variant_name(next)));
}

}  // namespace kelvanor::quarantine::manager
