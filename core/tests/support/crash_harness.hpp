#pragma once
// The crash harness of journaled operations. A case kills an operation at a test point in a
// forked child (the child ends there with _exit or abort, as a crash would), then recovers in
// the test process and checks where the data is, then proves that recovery converges: a second
// run may still make only the changes the case allows, and a third run changes nothing.
//
// A journal's crash test is then a table of cases and two functions:
//
//   const CrashOutcome outcome = run_crash_case({
//       .tree = dir.path(),
//       .crashes = {{[&](faults::Action die) { faults::set_fault(Point::EventFlushed, die, State::Staged); },
//                    [&] { (void)store.quarantine_file(result); }}},
//       .recover = [&] { reports.push_back(store.reconcile().value()); },
//       .check = [&] { check_placement(c.outcome); },
//   });

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/faults.hpp"

namespace kelvanor::testing::crash {

enum class Death { Exit, Abort };

// One interrupted operation: `arm` registers the action it is handed at the point where the
// child must die; `operation` then runs in the child.
struct Crash {
  std::function<void(faults::Action die)> arm;
  std::function<void()> operation;
  Death death = Death::Exit;
};

// Runs the crash in a forked child and waits for it; a fatal test failure when the child did
// not die at the point (it finished, or died otherwise).
void crash_in_child(const Crash& crash);

// Relative path -> "file:" + contents, "dir", "link:" + target or "special" (never opened),
// for every entry below the folder; empty when the folder is missing.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::filesystem::path& folder);

// A difference between two snapshots; `before` or `after` is absent for an added or removed
// entry.
struct Change {
  std::string path;
  std::optional<std::string> before;
  std::optional<std::string> after;
};
std::vector<Change> changes_between(const Snapshot& before, const Snapshot& after);

struct CrashCase {
  std::filesystem::path tree;  // the folder whose state must converge
  std::vector<Crash> crashes;  // run in turn, each in its own child
  std::function<void()> recover;
  std::function<void()> check;  // after the first recovery
  // Which changes the second recovery may still make; none when absent.
  std::function<bool(const Change&)> second_run_may_change;
};

struct CrashOutcome {
  std::vector<Change> second_run_changes;
};

// Crashes, recovers, checks and proves convergence, failing the test at the first deviation.
CrashOutcome run_crash_case(const CrashCase& c);

}  // namespace kelvanor::testing::crash
