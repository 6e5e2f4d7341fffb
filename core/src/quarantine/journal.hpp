#pragma once
// The journal of a quarantine item: a folder "journal" of numbered event files, each event
// recording the state the item entered. append_journal_event is the only writer and
// latest_journal_event the only reader; both work on a staging folder or a published item.
//
// An event file appears whole or not at all: it is written and flushed under a temporary
// name in the item folder and then renamed into the journal, so a crash in the middle of a
// write can never leave a torn event that would make the journal unreadable.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "quarantine/journal_state.hpp"

namespace kelvanor::quarantine::manager {

namespace fs = std::filesystem;

struct QuarantineJournalEvent {
  uint32_t schema_version = 1;
  // 1 for the first event of an item, each further event one more.
  uint64_t sequence = 0;
  std::string item_id;
  QuarantineTransactionState state = QuarantineTransactionState::Intent;
  // The quarantined file's canonical path (a restore writes its destination, the same path).
  std::string source_path;
  // 64 lowercase hexadecimal digits.
  std::string expected_sha256;
  // Whole seconds since the Unix epoch; 0 when the clock lies before it.
  uint64_t recorded_at = 0;
  std::string detail;

  bool operator==(const QuarantineJournalEvent&) const = default;
};

// "event-" + the sequence as 20 zero-padded digits + "-" + a UUID + ".json".
std::string journal_event_file_name(uint64_t sequence, std::string_view uuid);

// Appends the event of state `next` to the journal of `item_folder`, after reading and
// validating the whole journal and the transition; creates the "journal" folder for the
// first event. The event file and both folders are flushed before it returns.
Result<QuarantineJournalEvent> append_journal_event(const fs::path& item_folder, std::string_view item_id,
                                                    QuarantineTransactionState next, const fs::path& source_path,
                                                    std::string_view expected_sha256, std::string_view detail);

// The last event of a valid journal; none when the folder has no "journal" entry (a legacy
// item, or no folder at all). Any break of the reading rules is an error.
Result<std::optional<QuarantineJournalEvent>> latest_journal_event(const fs::path& item_folder);
// Every event of a valid journal in sequence order, read by the same rules; empty when the
// folder has no "journal" entry.
Result<std::vector<QuarantineJournalEvent>> journal_events(const fs::path& item_folder);

// The text of an event file (the generic form: pretty, keys in byte order) and its strict
// reader (every key required, no other key, one of the nine state names); the reader's
// error is its own message with the position.
Result<std::string> journal_event_text(const QuarantineJournalEvent& event);
TextResult<QuarantineJournalEvent> parse_journal_event(std::string_view text);

}  // namespace kelvanor::quarantine::manager
