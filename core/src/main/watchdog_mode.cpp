// The hidden watchdog mode: this executable started again by the self-defense monitor,
// staying alive beside the engine until it is ended from outside.
#include "common/self_defense.hpp"
#include "main/commands.hpp"

namespace kelvanor_core {

// The mode reads the process's own arguments; the dispatch's slice is not needed.
Result<void> run_watchdog_mode(CommandContext&) { return kelvanor::common::self_defense::watchdog_main(); }

}  // namespace kelvanor_core
