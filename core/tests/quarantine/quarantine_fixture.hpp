#pragma once
// Shared pieces of the quarantine tests: a store in a fresh folder, scan results for files
// written there, items built through the store's own writers, and a snapshot of a folder
// tree to prove that an operation changed nothing.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/types.hpp"
#include "quarantine/manager.hpp"
#include "support/crash_harness.hpp"
#include "support/test_support.hpp"

namespace kelvanor::quarantine::testing {

namespace fs = std::filesystem;
using manager::QuarantineTransactionState;
using State = QuarantineTransactionState;

// A scan result that marks `file` (holding `content`) as infected by one threat.
common::types::ScanResult infected(const fs::path& file, std::string_view content);

// Every state of an item that went all the way into the store, in order.
inline const std::vector<State> kCommitted = {State::Intent, State::Staged, State::Verified, State::SourceRemoved,
                                              State::Committed};

// How a fixture item is laid out; everything is written by the store's own routines.
struct ItemLayout {
  std::string id{};      // empty: "item-" + a new UUID
  bool staging = false;  // ".<id>-staging" instead of "<id>"
  std::string content = "fixture bytes";
  fs::path source_path{};       // journaled and recorded as restoration_path
  std::vector<State> states{};  // appended in order (must be valid transitions)
  bool with_metadata = true;
  bool with_copy = true;
  bool with_journal = true;  // false: a legacy item without "journal"
};

// Builds the item under `root` and returns its folder.
fs::path build_item(const fs::path& root, ItemLayout item);

// The folder's journal states in sequence order (by reading every event through the
// journal reader's own parser).
std::vector<State> journal_states(const fs::path& item_folder);
// The last state, or nothing; fails the test when the journal does not read.
std::optional<State> last_state(const fs::path& item_folder);

// Relative path -> "file:" + contents, "dir", "link:" + target or "special", for every entry.
using kelvanor::testing::crash::snapshot;

// Names of the entries directly in a folder.
std::vector<std::string> entry_names(const fs::path& folder);

// The SHA-256 hex of a text.
std::string sha256_of(std::string_view bytes);

class QuarantineTest : public ::testing::Test {
 protected:
  void TearDown() override;

  // Writes `content` to home/<name> and returns its path.
  fs::path victim(std::string_view name, std::string_view content);

  kelvanor::testing::TempDir dir;
  fs::path root = dir / "store";
  fs::path home = dir / "home";
  manager::Quarantine store{root};
};

}  // namespace kelvanor::quarantine::testing
