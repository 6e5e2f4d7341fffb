/*
 * Builds quarantine items on disk for the tests through the store's own writers, and reads their
 * journals back through the store's own readers. build_item lays out one item folder from an
 * ItemLayout: a private copy of the content, metadata built from the scan result that infected
 * fabricates, and one journal event per listed state. journal_states and last_state then read
 * those events back through the manager's parser. Every hash comes from sha256_of, so the scan
 * result, the metadata and the journal all carry the same digest. QuarantineTest clears injected
 * faults after each test, so a fault set in one test cannot fire in the next.
 */
#include "quarantine_fixture.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "platform/uuid.hpp"
#include "support/faults.hpp"

namespace kelvanor::quarantine::testing {

namespace types = common::types;

// Fixed threat fields and a fixed detection time give the same result for the same file and
// content; the threat and the result share one SHA-256 of content.
types::ScanResult infected(const fs::path& file, std::string_view content) {
  types::Threat threat;
  threat.id = "KELV-TEST-0001";
  threat.name = "Test.Quarantine.Sample";
  threat.category = types::ThreatCategory::Trojan;
  threat.severity = types::Severity::High;
  threat.file_path = file.string();
  threat.hash = sha256_of(content);
  // The optional is dereferenced without a check, so converting this fixed seconds value must
  // succeed.
  threat.detected_at = *types::SystemTime::from_unix(1'780'000'000, 0);
  types::ScanResult result;
  result.file_path = file.string();
  result.file_size = content.size();
  result.hash = threat.hash;
  result.threats = {threat};
  result.is_infected = true;
  return result;
}

// The layout is taken by value so that its empty id and source can be filled in here without
// touching the caller's copy.
fs::path build_item(const fs::path& root, ItemLayout item) {
  // A fresh UUID for each call keeps items built in one root from colliding when the caller gives
  // no id.
  if (item.id.empty()) item.id = "item-" + platform::uuid::new_v4().to_string();
  // The default source lies under dir/home beside the store root, and build_item never creates it,
  // so a default item has no source file.
  if (item.source_path.empty()) item.source_path = root.parent_path() / "home" / "gone.bin";
  fs::create_directories(root);
  const fs::path folder = root / (item.staging ? manager::staging_folder_name(item.id) : item.id);
  fs::create_directory(folder);
  const std::string hash = sha256_of(item.content);
  // The content goes to a scratch file first and is then copied in by the store's own private-copy
  // routine, so the copy is made exactly as the store makes one.
  if (item.with_copy) {
    kelvanor::testing::TempDir scratch;
    const fs::path bytes = scratch.write("bytes", item.content);
    EXPECT_TRUE(manager::copy_private_file(bytes, folder / "original.bin"));
  }
  // The source path is recorded both as the original path and as the restoration path, and
  // quarantined_at is a fixed value, so metadata is repeatable across runs.
  if (item.with_metadata) {
    types::ScanResult result = infected(item.source_path, item.content);
    manager::ItemMetadataFacts facts;
    facts.item_id = item.id;
    facts.original_path = item.source_path.string();
    facts.original_hash = hash;
    facts.restoration_path = item.source_path.string();
    facts.file_size = item.content.size();
    facts.quarantined_at = 1'780'000'100;
    EXPECT_TRUE(manager::write_private_metadata(folder / "meta.json",
                                                manager::build_item_metadata(result.threats.front(), facts)));
  }
  // Each state is appended as its own event with the detail "fixture event", which tests later
  // meet as an issue detail. A failed append reports its error, and the remaining states are still
  // tried.
  if (item.with_journal) {
    for (const State state : item.states) {
      auto event = manager::append_journal_event(folder, item.id, state, item.source_path, hash, "fixture event");
      EXPECT_TRUE(event) << event.error().display();
    }
  }
  return folder;
}

// Events are ordered by their own sequence numbers, because directory_iterator yields entries in
// no set order. A file that does not parse fails the test and is left out.
std::vector<State> journal_states(const fs::path& item_folder) {
  std::vector<std::pair<uint64_t, State>> events;
  for (const auto& entry : fs::directory_iterator(item_folder / "journal")) {
    auto event = manager::parse_journal_event(kelvanor::testing::read_file(entry.path()));
    EXPECT_TRUE(event) << event.error();
    if (event) events.emplace_back(event->sequence, event->state);
  }
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<State> states;
  for (const auto& [sequence, state] : events) states.push_back(state);
  return states;
}

// A journal that cannot be read fails the test and gives nothing. A journal that reads but holds
// no event gives nothing without failing.
std::optional<State> last_state(const fs::path& item_folder) {
  auto last = manager::latest_journal_event(item_folder);
  EXPECT_TRUE(last) << last.error().display();
  if (!last || !*last) return std::nullopt;
  return (*last)->state;
}

// Sorted so that comparisons do not depend on directory order.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string sha256_of(std::string_view bytes) { return common::digest::sha256_hex(bytes); }

// Faults are process-wide, so they are cleared after every test.
void QuarantineTest::TearDown() { kelvanor::faults::clear_faults(); }

// dir/home is the fixture's home member, so victims land where build_item's default source and the
// gone() path point.
fs::path QuarantineTest::victim(std::string_view name, std::string_view content) {
  return dir.write("home/" + std::string(name), content);
}

}  // namespace kelvanor::quarantine::testing
