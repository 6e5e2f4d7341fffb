/*
 * Reads, validates and appends the per-item event journal. append_journal_event reads the whole
 * journal through latest_journal_event and journal_events, then checks the transition and derives
 * the next sequence. It serializes the event through the Record mapping below and publishes the
 * file via publish_event_file, then flushes the journal and the item folder. journal_events parses
 * every file strictly, rejects duplicate sequences and sorts by sequence. It then requires a
 * gapless chain from 1 in which every event repeats the first event's id, source path and hash,
 * and each state is an allowed successor of the previous one. Fault points between the steps let
 * crash tests stop or fail each stage.
 */
#include "quarantine/journal.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"
#include "base/utf8.hpp"
#include "platform/uuid.hpp"
#include "quarantine/faults.hpp"
#include "quarantine/store_files.hpp"

namespace kelvanor::common::json {

// Binds each JSON key to its member for the generic codec. A member added to the event is neither
// written nor read until it is listed here.
template <>
struct Record<quarantine::manager::QuarantineJournalEvent> {
  using E = quarantine::manager::QuarantineJournalEvent;
  static constexpr std::string_view name = "QuarantineJournalEvent";
  static constexpr auto fields = std::tuple{required("schema_version", &E::schema_version),
                                            required("sequence", &E::sequence),
                                            required("item_id", &E::item_id),
                                            required("state", &E::state),
                                            required("source_path", &E::source_path),
                                            required("expected_sha256", &E::expected_sha256),
                                            required("recorded_at", &E::recorded_at),
                                            required("detail", &E::detail)};
};

}  // namespace kelvanor::common::json

namespace kelvanor::quarantine::manager {

namespace files = platform::files;
namespace json = common::json;
using common::error::IoError;
using State = QuarantineTransactionState;

namespace {

KelvanorError chain_broken() {
  return KelvanorError::Quarantine("Quarantine journal chain is incomplete or inconsistent");
}

uint64_t unix_seconds_now() {
  const int64_t seconds = platform::time::now().seconds;
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

// The extension rule of the journal: the text after the last dot, none when the only dot
// is the first character.
bool has_json_extension(const fs::path& entry) { return entry.extension().native() == ".json"; }

// Writes the event under a temporary name in the item folder, flushes it and renames it into
// the journal without replacing anything. On a failure before the rename the temporary file
// is removed; the journal itself never holds a partial event.
Result<void> publish_event_file(const fs::path& item_folder, const fs::path& target, std::string_view text,
                                State state) {
  // The temporary file lives in the item folder, not the journal, so a leftover never trips the
  // ".json" rule of journal_events. For example, "event-...-x.json" becomes
  // ".event-...-x.json.tmp".
  const fs::path temp = item_folder / fmt::format(".{}.tmp", target.filename().native());
  auto fd = files::create_new(temp, 0600);
  if (!fd) return fd.error();
  // The descriptor is closed before the temporary file is removed. A removal error is ignored so
  // that the step's own error is returned.
  auto fail = [&](KelvanorError error) -> Result<void> {
    fd->reset();
    (void)files::remove_file(temp);
    return error;
  };
  // The text is written in two halves only so that EventPartial can stop with half the bytes on
  // disk. For example, a 301-byte text is written as 150 bytes, then 151.
  const size_t half = text.size() / 2;
  if (auto r = files::write_all(fd->get(), text.substr(0, half)); !r) return fail(r.error());
  if (const int code = KELVANOR_FAULT(faults::Point::EventPartial, state)) return fail(KelvanorError::from_errno(code));
  if (auto r = files::write_all(fd->get(), text.substr(half)); !r) return fail(r.error());
  if (auto r = files::sync_fd(fd->get()); !r) return fail(r.error());
  // The close result is checked because write errors can surface at close.
  if (auto r = fd->close(); !r) return fail(r.error());
  if (const int code = KELVANOR_FAULT(faults::Point::EventFlushed, state)) return fail(KelvanorError::from_errno(code));
  // The event is renamed without replacing, so an existing event file is never overwritten.
  if (auto r = files::rename_no_replace(temp, target, files::WithoutNoReplace::LinkThenUnlink); !r) {
    return fail(r.error());
  }
  // After the rename the temporary name no longer exists, so fail is not used; a fault here leaves
  // the complete event in the journal.
  if (const int code = KELVANOR_FAULT(faults::Point::EventRenamed, state)) return KelvanorError::from_errno(code);
  return ok();
}

Result<QuarantineJournalEvent> read_event_file(const fs::path& path) {
  auto text = read_private_text(path);
  if (!text) return text.error();
  auto event = parse_journal_event(*text);
  if (!event) {
    return KelvanorError::Quarantine(
        fmt::format("Invalid quarantine journal event {}: {}", display_path(path), event.error()));
  }
  // These rules go beyond parsing: schema 1, a nonzero sequence, a non-empty id and a valid hash.
  // The file name is not compared with the sequence.
  const bool contract = event->schema_version == 1 && event->sequence != 0 && !event->item_id.empty() &&
                        normalize_sha256(event->expected_sha256).has_value();
  if (!contract) {
    return KelvanorError::Quarantine(fmt::format("Invalid quarantine journal event contract: {}", display_path(path)));
  }
  return std::move(*event);
}

}  // namespace

std::string journal_event_file_name(uint64_t sequence, std::string_view uuid) {
  // Twenty digits hold any uint64_t, so names sort by text in sequence order. For example,
  // sequence 7 gives "event-00000000000000000007-<uuid>.json".
  return fmt::format("event-{:020}-{}.json", sequence, uuid);
}

Result<std::string> journal_event_text(const QuarantineJournalEvent& event) {
  // Any exception thrown while building or dumping the tree becomes a Quarantine error instead of
  // escaping.
  try {
    auto tree = json::to_tree(event);
    if (!tree) return KelvanorError::Quarantine(tree.error().to_string());
    return json::dump(*tree, json::Style::Pretty);
  } catch (const std::exception& e) {
    return KelvanorError::Quarantine(e.what());
  }
}

TextResult<QuarantineJournalEvent> parse_journal_event(std::string_view text) {
  auto event = json::from_text<QuarantineJournalEvent>(text);
  if (!event) return std::unexpected(event.error().to_string());
  return std::move(*event);
}

Result<std::optional<QuarantineJournalEvent>> latest_journal_event(const fs::path& item_folder) {
  auto events = journal_events(item_folder);
  if (!events) return events.error();
  if (events->empty()) return std::optional<QuarantineJournalEvent>();
  return std::optional<QuarantineJournalEvent>(std::move(events->back()));
}

Result<std::vector<QuarantineJournalEvent>> journal_events(const fs::path& item_folder) {
  const fs::path journal = item_folder / kJournalFolderName;
  // A missing entry or dangling link means no journal. The own-type check below then rejects a
  // link, even one to a directory.
  if (!files::stat_follow(journal)) return std::vector<QuarantineJournalEvent>();

  auto own = files::stat_no_follow(journal);
  if (!own) return own.error();
  if (own->kind != files::FileKind::Directory) {
    return KelvanorError::Quarantine(fmt::format("Invalid quarantine journal directory: {}", display_path(journal)));
  }

  std::vector<QuarantineJournalEvent> events;
  auto listing = files::list_folder(journal);
  if (!listing) return listing.error();
  for (const auto& listed : *listing) {
    const fs::path entry = journal / listed.name;
    // Any other entry, such as a leftover temporary file or a subfolder, fails the whole read.
    if (!has_json_extension(entry)) {
      return KelvanorError::Quarantine(fmt::format("Unexpected file in quarantine journal: {}", display_path(entry)));
    }
    auto event = read_event_file(entry);
    if (!event) return event.error();
    const bool duplicate = std::any_of(events.begin(), events.end(),
                                       [&](const QuarantineJournalEvent& e) { return e.sequence == event->sequence; });
    if (duplicate)
      return KelvanorError::Quarantine(fmt::format("Duplicate quarantine journal sequence {}", event->sequence));
    events.push_back(std::move(*event));
  }
  // An existing but empty journal folder is an error, unlike an absent folder, which reads as no
  // events.
  if (events.empty()) return KelvanorError::Quarantine("Quarantine journal directory is empty");

  std::sort(events.begin(), events.end(),
            [](const QuarantineJournalEvent& a, const QuarantineJournalEvent& b) { return a.sequence < b.sequence; });
  const QuarantineJournalEvent& first = events.front();
  // After sorting, the sequences must run 1, 2, 3, and so on. For example, 1, 2, 4 fails at index
  // 2, where 3 is expected.
  if (first.sequence != 1) return chain_broken();
  if (auto allowed = validate_journal_transition(std::nullopt, first.state); !allowed) return allowed.error();
  for (size_t i = 1; i < events.size(); ++i) {
    const QuarantineJournalEvent& event = events[i];
    if (event.sequence != i + 1 || event.item_id != first.item_id || event.source_path != first.source_path ||
        event.expected_sha256 != first.expected_sha256) {
      return chain_broken();
    }
    if (auto allowed = validate_journal_transition(events[i - 1].state, event.state); !allowed) return allowed.error();
  }
  return events;
}

Result<QuarantineJournalEvent> append_journal_event(const fs::path& item_folder, std::string_view item_id, State next,
                                                    const fs::path& source_path, std::string_view expected_sha256,
                                                    std::string_view detail) {
  // The hash is normalized first, so a malformed hash fails before the journal is read.
  auto hash = normalize_sha256(expected_sha256);
  if (!hash) return hash.error();
  auto last = latest_journal_event(item_folder);
  if (!last) return last.error();
  const std::optional<State> previous = *last ? std::optional<State>((*last)->state) : std::nullopt;
  if (auto allowed = validate_journal_transition(previous, next); !allowed) return allowed.error();

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The increment saturates at the maximum, and the maximum itself is refused. After sequence
  // kMax-1 the next would be kMax, so the append fails with "exhausted".
  const uint64_t sequence = !*last ? 1 : ((*last)->sequence == kMax ? kMax : (*last)->sequence + 1);
  if (sequence == kMax) return KelvanorError::Quarantine("Quarantine journal sequence exhausted");

  QuarantineJournalEvent event;
  event.schema_version = 1;
  event.sequence = sequence;
  event.item_id = std::string(item_id);
  event.state = next;
  // A path that is not valid UTF-8 is stored in lossy form, so source_path can differ from the
  // real bytes.
  event.source_path = platform::utf8::path_to_utf8_lossy(source_path);
  event.expected_sha256 = std::move(*hash);
  event.recorded_at = unix_seconds_now();
  event.detail = std::string(detail);

  const fs::path journal = item_folder / kJournalFolderName;
  // The journal folder is created only for the first event. The item folder is flushed so that the
  // new folder entry is durable before events go in.
  if (!files::stat_follow(journal)) {
    if (auto created = files::create_directory(journal); !created) return created.error();
    if (const int code = KELVANOR_FAULT(faults::Point::JournalFolderCreated, next)) return KelvanorError::from_errno(code);
    if (auto synced = files::sync_directory(item_folder); !synced) return synced.error();
  }

  // A fresh UUID per event gives each file name a unique suffix beyond its sequence.
  const fs::path target = journal / journal_event_file_name(sequence, platform::uuid::new_v4().to_string());
  auto text = journal_event_text(event);
  if (!text) return text.error();
  if (auto published = publish_event_file(item_folder, target, *text, next); !published) return published.error();

  // Flushing the journal makes the rename durable. Flushing the item folder covers the temporary
  // name that was created and removed there.
  if (auto synced = files::sync_directory(journal); !synced) return synced.error();
  if (auto synced = files::sync_directory(item_folder); !synced) return synced.error();
  if (const int code = KELVANOR_FAULT(faults::Point::EventDurable, next)) return KelvanorError::from_errno(code);
  return event;
}

}  // namespace kelvanor::quarantine::manager
