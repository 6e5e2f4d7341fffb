#include "signatures/loader.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "common/json_reader.hpp"
#include "common/json_source.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"
#include "base/utf8.hpp"
#include "signatures/builtin.hpp"
#include "signatures/database.hpp"
#include "signatures/database_store.hpp"
#include "signatures/provenance.hpp"
#include "signatures/provenance_json.hpp"

namespace kelvanor::signatures::loader {
namespace {

namespace files = platform::files;
using common::types::SignatureEntry;
using common::error::IoError;
using common::error::IoErrorKind;

// Opens the manifest for reading. A link to it is followed (packaged layouts link their
// data), but only a regular file is ever opened, so a FIFO or device planted under the name
// cannot hang or disturb start-up.
Result<files::UniqueFd> open_manifest(const std::filesystem::path& path) {
  auto opened = files::open_regular_follow(path);
  if (!opened) return opened.error().to_error(path);
  return std::move(opened->fd);
}

KelvanorError not_utf8() {
  return KelvanorError::Io(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
}

// Checks that the whole file is UTF-8, chunk by chunk, and rewinds it. The manifest is then
// parsed from the file in chunks as well, so even a large manifest never sits in memory
// whole; judging the encoding first keeps a non-UTF-8 file a read failure, whatever its
// JSON looks like.
Result<void> check_utf8_and_rewind(int fd) {
  constexpr size_t kChunk = 64 * 1024;
  std::string buffer(kChunk + 4, '\0');
  size_t carried = 0;  // bytes of a sequence cut by the previous chunk
  for (;;) {
    auto n = files::read_some(fd, buffer.data() + carried, kChunk);
    if (!n) return KelvanorError::Io(n.error());
    const size_t filled = carried + *n;
    const auto problem = platform::utf8::validate(std::string_view(buffer.data(), filled));
    if (*n == 0) {
      if (problem) return not_utf8();
      break;
    }
    carried = 0;
    if (problem) {
      // Only a sequence cut at the end of the chunk may still turn out valid.
      if (problem->error_len || filled - problem->valid_up_to > 3) return not_utf8();
      carried = filled - problem->valid_up_to;
      std::memmove(buffer.data(), buffer.data() + problem->valid_up_to, carried);
    }
  }
  return files::rewind(fd);
}

bool has_upper_hex(const std::optional<std::string>& digest) {
  return digest && std::any_of(digest->begin(), digest->end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

// Reads from a fixed place in the file onwards, leaving the descriptor's own position alone,
// so that other readers can work through other parts of the file at the same time. With
// `opening` it first yields that one byte, so that a reader can start at an element in the
// middle of an array as if the array began there.
class AtSource final : public common::json::ByteSource {
 public:
  AtSource(int fd, uint64_t offset, std::optional<char> opening = std::nullopt)
      : fd_(fd), offset_(offset), opening_(opening) {}
  std::expected<size_t, IoError> read(char* buffer, size_t size) override {
    if (opening_ && size > 0) {
      buffer[0] = *std::exchange(opening_, std::nullopt);
      return 1;
    }
    auto n = files::read_at(fd_, offset_, buffer, size);
    if (n) offset_ += *n;
    return n;
  }

 private:
  int fd_;
  uint64_t offset_;
  std::optional<char> opening_;
};

// How far the signatures have been staged, as the thread that stages them tells the threads
// that check their provenance records.
class StagedProgress {
 public:
  // Called after each batch of entries is staged. Wakes only a reader that waits for an
  // entry: with several readers of records waiting for all entries, waking them for every
  // batch would cost the staging thread more than the staging.
  void publish(size_t count) {
    count_.store(count);
    if (waiting_.load() == 0) return;
    std::lock_guard lock(mutex_);
    next_cv_.notify_all();
  }
  // Every entry is staged (`complete`), or the load is given up.
  void finish(bool complete) {
    std::lock_guard lock(mutex_);
    done_ = true;
    complete_ = complete;
    if (complete && !given_up()) all_staged_.store(true, std::memory_order_release);
    next_cv_.notify_all();
    done_cv_.notify_all();
  }
  bool given_up() const { return given_up_.load(std::memory_order_relaxed); }
  // Gives the load up: a waiting reader of records returns at once.
  void give_up() {
    given_up_.store(true, std::memory_order_relaxed);
    finish(false);
  }
  // Every entry is staged: from now on nothing is staged any more, so the staged entries may
  // be read without the store's lock.
  bool all_staged() const { return all_staged_.load(std::memory_order_acquire); }
  // Waits until entry `i` is staged; false when the entries end before it or the load is
  // given up.
  bool wait_for(size_t i) {
    if (count_.load(std::memory_order_acquire) > i) return true;
    std::unique_lock lock(mutex_);
    // Announced before the count is looked at again, so that a batch staged meanwhile
    // either is seen here or wakes this reader.
    waiting_.fetch_add(1);
    next_cv_.wait(lock, [&] { return done_ || count_.load() > i; });
    waiting_.fetch_sub(1);
    return !given_up() && count_.load(std::memory_order_acquire) > i;
  }
  // Waits until every entry is staged: their count, or nothing when the load is given up.
  std::optional<size_t> wait_all() {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [&] { return done_; });
    if (!complete_ || given_up()) return std::nullopt;
    return count_.load(std::memory_order_acquire);
  }

 private:
  std::atomic<size_t> count_{0};
  std::atomic<int> waiting_{0};
  std::atomic<bool> given_up_{false};
  std::atomic<bool> all_staged_{false};
  std::mutex mutex_;
  std::condition_variable next_cv_;  // for readers waiting for an entry
  std::condition_variable done_cv_;  // for readers waiting for all of them
  bool done_ = false;
  bool complete_ = false;
};

// A stretch of the provenance array that one reader checks: from `begin` up to the element
// that starts at `end`, or up to the array's closing bracket. The first stretch begins at
// the array itself; a later one at the first byte of one of its elements.
struct RecordStretch {
  static constexpr uint64_t kToEnd = UINT64_MAX;
  uint64_t begin = 0;
  uint64_t end = kToEnd;
  bool at_array = true;
  // How far into the records the stretch begins (0 to 1), for finding its first entry.
  double share_before = 0;

  // What reading it found.
  bool passed = false;
  uint32_t records = 0;
  std::vector<bool> matched;  // by the place of the staged entry each record belongs to
  uint64_t after = 0;         // the last stretch: the offset just behind the closing bracket
};

// Reads the stretch of the provenance array at the reader (which reads from the stretch's
// begin, or is the manifest's own reader at the array) and checks each record against its
// staged entry as soon as that entry is staged. True when every record passed and the
// stretch ended exactly where it should; whether each staged entry has exactly one record is
// decided over all stretches (every_entry_once).
bool read_records(common::json::TextReader& reader, const database::SignatureDatabase& db,
                  platform::time::Instant now, StagedProgress& progress, RecordStretch& stretch) {
  // Where the reader is in the file.
  const auto file_offset = [&] { return stretch.begin + reader.offset() - (stretch.at_array ? 0 : 1); };
  // Once every entry is staged, they are read without the lock, so that many readers of
  // records do not queue for it.
  bool frozen = false;
  const auto id_at = [&](size_t i) { return frozen ? db.staged_id_unlocked(i) : db.staged_id(i); };
  // Records usually follow their entries' order, so each is first tried against the entry
  // after the one the previous record had. The first record of a later stretch is looked
  // for near the entry as far into the entries as the stretch begins into the records.
  // Only a manifest that orders them otherwise pays for a table of the entries' places by
  // ID. (Repeated IDs are refused when the entries are committed.)
  std::optional<size_t> next = stretch.at_array ? std::optional<size_t>(0) : std::nullopt;
  std::optional<size_t> staged;
  database::SlotIndex by_id;
  const auto position_of = [&](std::string_view id) -> uint32_t {
    if (next) {
      if (progress.wait_for(*next) && id_at(*next) == id) return static_cast<uint32_t>(*next);
    } else if (!staged) {
      staged = progress.wait_all();
      if (!staged || *staged == 0) return database::kNoSlot;
      frozen = true;
      constexpr size_t kNear = 4096;
      const auto guess = std::min(*staged - 1, static_cast<size_t>(stretch.share_before * static_cast<double>(*staged)));
      for (size_t d = 0; d <= kNear; ++d) {
        if (guess + d < *staged && id_at(guess + d) == id) return static_cast<uint32_t>(guess + d);
        if (d > 0 && d <= guess && id_at(guess - d) == id) return static_cast<uint32_t>(guess - d);
      }
    }
    if (!staged) {
      staged = progress.wait_all();
      if (!staged || *staged == 0) return database::kNoSlot;
      frozen = true;
    }
    if (by_id.size() == 0) {
      by_id.reserve(*staged);
      for (uint32_t i = 0; i < *staged; ++i) {
        const database::IdText staged_id = id_at(i);
        by_id.put(database::SignatureDatabase::hash_of_id(staged_id), i, [&](uint32_t j) { return id_at(j) == staged_id; });
      }
    }
    return by_id.find(database::SignatureDatabase::hash_of_id(id), [&](uint32_t j) { return id_at(j) == id; });
  };
  SignatureEntry entry;  // reused: its strings keep their memory from record to record
  provenance::RecordChecker checker(now);
  if (!reader.begin_array()) return false;
  while (reader.next_element()) {
    if (progress.given_up()) return false;
    if (stretch.end != RecordStretch::kToEnd) {
      reader.peek();
      if (file_offset() >= stretch.end) return !reader.failed() && file_offset() == stretch.end;
    }
    provenance::SignatureProvenanceRecord record;
    if (!reader.read(record)) return false;
    frozen = frozen || progress.all_staged();
    const uint32_t i = position_of(record.signature_id);
    if (i == database::kNoSlot) return false;
    if (i >= stretch.matched.size()) stretch.matched.resize(i + 1);
    if (stretch.matched[i]) return false;
    stretch.matched[i] = true;
    ++stretch.records;
    next = i + 1;
    // The pairing is checked here (each ID once, every entry matched); the checker applies
    // the rest of the rules of the whole list.
    if (frozen) {
      db.read_staged_unlocked(i, entry);
    } else {
      db.read_staged(i, entry);
    }
    if (!checker.check(entry, record)) return false;
  }
  if (reader.failed() || stretch.end != RecordStretch::kToEnd) return false;
  stretch.after = file_offset();
  return true;
}

// Whether the stretches' records together pair every one of the `staged` entries exactly once.
bool every_entry_once(std::span<const RecordStretch> stretches, size_t staged) {
  uint64_t records = 0;
  for (const RecordStretch& stretch : stretches) records += stretch.records;
  if (staged == 0 || records != staged) return false;
  std::vector<bool> seen(staged);
  for (const RecordStretch& stretch : stretches) {
    for (size_t i = 0; i < stretch.matched.size(); ++i) {
      if (!stretch.matched[i]) continue;
      if (i >= staged || seen[i]) return false;
      seen[i] = true;
    }
  }
  return true;
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A place at or before the end of the entries in a manifest of the usual shape (entries, then
// records), found by looking at a few dozen small windows of the text instead of every byte
// of the entries: a window whose first element key is "id" lies among the entries, one whose
// first is "signature_id" among the records, and the boundary between them is narrowed down
// by halves. 0 whenever a window says nothing clear or the ends are not on their sides, so
// that the search for the "provenance" key then starts at the beginning.
uint64_t entries_end_at_least(int fd, uint64_t file_size) {
  constexpr size_t kWindow = 4096;
  constexpr uint64_t kClose = 64 * 1024;  // near enough to search the rest byte by byte
  if (file_size < 4 * kClose) return 0;
  std::string window(kWindow, '\0');
  // -1 among the entries, +1 among the records, 0 when the window does not tell.
  const auto side = [&](uint64_t at) {
    const auto n = files::read_at(fd, at, window.data(), kWindow);
    if (!n) return 0;
    const std::string_view text(window.data(), *n);
    const size_t entry = text.find("\"id\":");
    const size_t record = text.find("\"signature_id\":");
    if (entry == record) return 0;  // neither
    return entry < record ? -1 : 1;
  };
  if (side(0) != -1 || side(file_size - kWindow) != 1) return 0;
  uint64_t entries = 0;
  uint64_t records = file_size - kWindow;
  while (records - entries > kClose) {
    const uint64_t middle = entries + (records - entries) / 2;
    const int found = side(middle);
    if (found == 0) return 0;
    (found < 0 ? entries : records) = middle;
  }
  return entries;
}

// Where the value of the first "provenance" key at or after `from` starts, as a guess made
// without parsing: the offset just behind the key's closing quote (where a parser stands
// after reading the key) and the offset just behind its colon. Nothing when no such key is
// found.
struct ProvenanceGuess {
  uint64_t key_end = 0;
  uint64_t value_at = 0;
};
std::optional<ProvenanceGuess> guess_provenance(int fd, uint64_t from, const StagedProgress& progress) {
  constexpr std::string_view kKey = "\"provenance\"";
  constexpr size_t kChunk = 1 << 20;
  constexpr size_t kKeep = 64;  // bytes carried over, so that no key is cut between chunks
  const std::boyer_moore_horspool_searcher searcher(kKey.begin(), kKey.end());
  std::string buffer(kChunk + kKeep, '\0');
  uint64_t base = from;  // file offset of buffer[0]
  size_t filled = 0;
  for (;;) {
    if (progress.given_up()) return std::nullopt;
    auto n = files::read_at(fd, base + filled, buffer.data() + filled, kChunk);
    if (!n || *n == 0) return std::nullopt;
    filled += *n;
    const std::string_view text(buffer.data(), filled);
    // Quotes are everywhere in JSON: a search that skips ahead by the key's length is many
    // times faster here than one that stops at every quote.
    const auto find_key = [&](size_t from) -> size_t {
      const auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), searcher);
      return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
    };
    for (size_t at = find_key(0); at != std::string_view::npos; at = find_key(at + 1)) {
      size_t i = at + kKey.size();
      while (i < text.size() && is_white_space(text[i])) ++i;
      if (i >= text.size()) break;  // cut by the chunk: looked at again with the next one
      if (text[i] == ':') return ProvenanceGuess{base + at + kKey.size(), base + i + 1};
    }
    const size_t keep = std::min(kKeep, filled);
    std::memmove(buffer.data(), buffer.data() + filled - keep, keep);
    base += filled - keep;
    filled = keep;
  }
}

// The first place at or after `from` that looks like the start of a provenance record in the
// middle of the array ('}', ',', '{' and the "signature_id" key, white space between them),
// found within a short window. A guess only: the reader of the stretch before it must end
// at exactly this place for it to count.
std::optional<uint64_t> guess_record_start(int fd, uint64_t from) {
  constexpr std::string_view kKey = "\"signature_id\"";
  constexpr size_t kWindow = 256 * 1024;
  std::string buffer(kWindow, '\0');
  auto n = files::read_at(fd, from, buffer.data(), kWindow);
  if (!n) return std::nullopt;
  const std::string_view text(buffer.data(), *n);
  for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    // Back over white space to '{', then ',' and '}'.
    size_t i = at;
    const auto back_to = [&](char wanted) {
      while (i > 0 && is_white_space(text[i - 1])) --i;
      if (i == 0 || text[i - 1] != wanted) return false;
      --i;
      return true;
    };
    if (!back_to('{')) continue;
    const size_t element = i;
    if (back_to(',') && back_to('}')) return from + element;
  }
  return std::nullopt;
}

// Splits the records from `value_at` to the end of the file into up to `count` stretches for
// as many readers. The first reader starts while the entries are still being staged, the
// others once they all are, so the first stretch is the longest.
std::vector<RecordStretch> split_records(int fd, uint64_t value_at, uint64_t file_size, unsigned count) {
  std::vector<RecordStretch> stretches(1);
  stretches[0].begin = value_at;
  if (count < 2 || file_size <= value_at) return stretches;
  const double records = static_cast<double>(file_size - value_at);
  const double first_share = count == 2 ? 0.6 : 0.4;
  for (unsigned k = 1; k < count; ++k) {
    const double share = first_share + (1 - first_share) * (k - 1) / (count - 1);
    const auto nominal = value_at + static_cast<uint64_t>(share * records);
    if (nominal <= stretches.back().begin) continue;
    const auto start = guess_record_start(fd, nominal);
    if (!start || *start <= stretches.back().begin || *start >= file_size) continue;
    stretches.back().end = *start;
    RecordStretch next;
    next.begin = *start;
    next.at_array = false;
    next.share_before = static_cast<double>(*start - value_at) / records;
    stretches.push_back(std::move(next));
  }
  return stretches;
}

// Whether, from `at` to the end of the file, there is only the closing brace of the
// top-level object with white space around it.
bool only_closing_brace_follows(int fd, uint64_t at) {
  char buffer[4096];
  bool brace = false;
  for (;;) {
    auto n = files::read_at(fd, at, buffer, sizeof buffer);
    if (!n) return false;
    if (*n == 0) return brace;
    for (size_t i = 0; i < *n; ++i) {
      if (is_white_space(buffer[i])) continue;
      if (buffer[i] != '}' || brace) return false;
      brace = true;
    }
    at += *n;
  }
}

// The manifest read in one pass straight into the store's compact memory, every rule checked
// on the way: each entry as it is read, each provenance record against its entry as soon as
// it is read, the package's own fields at the end. Only a manifest that passes everything
// is taken this way, and only in its usual shape (an object whose entries come before their
// records, digests in lower case). For anything else (a broken rule, a syntax error, an I/O
// failure, an unusual shape) the answer is "not here": the caller then reads the manifest
// the exact way, which refuses with the precise message or loads it after all. So this path
// never decides a refusal, and what it accepts, the exact reading accepts too.
//
// The records hold about twice the bytes of the entries, so other threads read them at the
// same time. One looks for the "provenance" key in the raw bytes (first narrowing down where
// the entries end, then searching byte by byte), splits the array behind it at guessed
// element starts into stretches, and reads the first stretch while the entries
// are still being staged; each later stretch has a thread of its own that starts once every
// entry is staged. Every record is checked as soon as its entry is staged.
//
// Why a guess cannot let anything through: the key's place is used only when the main
// reader, parsing the document in order, meets that key at exactly that place, so the first
// stretch starts at the manifest's own array; a stretch counts only when the one before it
// ended at exactly its first byte after a whole element and a comma, so by induction every
// stretch reads the very elements an ordered reading would; the last one ends at the
// array's closing bracket. When only the object's closing brace follows it, the document has
// been read whole; otherwise the main reader skips the array (checking its syntax) and goes
// on. A guess that misses (a stretch start inside a nested value, say) makes a reader fail
// and the whole pass say "not here".
//
// Memory: one entry and one record per reader besides the staged entries, a bit per entry
// for the pairing, and a table of 4-byte entry numbers by ID for a reader whose records are
// out of order.
//
// Why not a general on-demand parser (simdjson): it needs the whole document in memory and
// an index of it several times its size, so for a million signatures (a manifest of about
// 950 MB) a load grew the resident set by 2.4 GB instead of about 100 MB here, and on one
// thread it took several times the wall and processor time of this pass.
bool load_in_one_pass(database::SignatureDatabase& db, int fd, platform::time::Instant now, const LoadOptions& options,
                      uint64_t& count, unsigned& readers) {
  namespace json = common::json;
  json::FdSource source(fd);
  json::TextReader reader(source, 256 * 1024);
  std::optional<std::string> schema_version, package_role, generated_at, expires_at;
  std::optional<uint64_t> package_version;
  bool seen_signatures = false;
  bool seen_provenance = false;
  bool closed = false;  // the readers ahead read the document to its end

  // The readers of records ahead of the main reader. Stopped and joined on every way out.
  StagedProgress progress;
  std::optional<ProvenanceGuess> guess;
  bool guessed = false;  // `guess` is set (to a place or to nothing)
  std::mutex guess_mutex;
  std::condition_variable guess_cv;
  std::vector<RecordStretch> stretches;  // the main thread looks at them once it has joined
  // On a single processor the readers ahead would only add their search and the skip.
  constexpr unsigned kMaxReaders = 6;
  const unsigned record_readers =
      options.record_readers ? options.record_readers
                             : std::min(platform::process::usable_processors() - 1, kMaxReaders);
  const bool read_ahead = record_readers >= 1;
  if (!read_ahead) guessed = true;
  std::thread ahead;
  if (read_ahead) {
    // A thread that cannot be started leaves the records to be read here, in order.
    try {
      ahead = std::thread([&] {
        const auto info = files::stat_fd(fd);
        const uint64_t file_size = info ? info->size : 0;
        auto found = guess_provenance(fd, entries_end_at_least(fd, file_size), progress);
        {
          std::lock_guard lock(guess_mutex);
          guess = found;
          guessed = true;
        }
        guess_cv.notify_all();
        if (!found) return;
        stretches = split_records(fd, found->value_at, file_size, record_readers);
        const auto read_stretch = [&](RecordStretch& stretch) {
          AtSource at(fd, stretch.begin, stretch.at_array ? std::nullopt : std::optional<char>('['));
          json::TextReader records_reader(at, 256 * 1024);
          stretch.passed = read_records(records_reader, db, now, progress, stretch);
          // One stretch that fails fails them all: the others stop early.
          if (!stretch.passed) progress.give_up();
        };
        // Each later stretch on a thread of its own; one whose thread cannot be started is
        // read here after the first.
        std::vector<std::thread> helpers;
        std::vector<size_t> left;
        helpers.reserve(stretches.size());
        for (size_t k = 1; k < stretches.size(); ++k) {
          try {
            helpers.emplace_back([&, k] { read_stretch(stretches[k]); });
          } catch (const std::system_error&) {
            left.push_back(k);
          }
        }
        read_stretch(stretches[0]);
        for (const size_t k : left) read_stretch(stretches[k]);
        for (std::thread& helper : helpers) helper.join();
      });
    } catch (const std::system_error&) {
      guessed = true;
    }
  }
  struct Joiner {
    std::thread& thread;
    StagedProgress& progress;
    ~Joiner() {
      progress.give_up();
      if (thread.joinable()) thread.join();
    }
  } joiner{ahead, progress};

  const auto read_text = [&](std::optional<std::string>& field) {
    if (field) return false;  // a repeated key
    field.emplace();
    return reader.read(*field);
  };
  const auto read_signatures = [&] {
    if (seen_signatures || seen_provenance) return false;
    seen_signatures = true;
    if (!reader.begin_array()) return false;
    // Staged a few at a time, so that the reader of records seldom waits for the lock.
    constexpr size_t kBatch = 256;
    std::vector<SignatureEntry> batch(kBatch);
    size_t filled = 0;
    size_t staged = 0;
    const auto flush = [&] {
      db.stage(std::span<const SignatureEntry>(batch.data(), filled));
      staged += filled;
      filled = 0;
      progress.publish(staged);
    };
    while (reader.next_element()) {
      SignatureEntry& entry = batch[filled];
      entry = SignatureEntry{};
      if (!reader.read(entry)) return false;
      // The content hash covers the digests as written; they are stored lower-cased.
      if (has_upper_hex(entry.hash) || has_upper_hex(entry.md5)) return false;
      if (!database::SignatureDatabase::validate_entry(entry)) return false;
      if (++filled == kBatch) flush();
    }
    if (reader.failed()) return false;
    flush();
    progress.finish(true);
    return true;
  };
  const auto read_provenance = [&] {
    if (!seen_signatures || seen_provenance) return false;
    seen_provenance = true;
    std::unique_lock lock(guess_mutex);
    guess_cv.wait(lock, [&] { return guessed; });
    const bool ahead_reads_these = guess && guess->key_end == reader.offset();
    lock.unlock();
    if (ahead_reads_these) {
      // The records take longer than the entries: the indexes are built meanwhile.
      db.prepare_commit();
      ahead.join();
      if (stretches.empty()) return false;
      for (const RecordStretch& stretch : stretches) {
        if (!stretch.passed) return false;
      }
      if (!every_entry_once(stretches, db.staged_count())) return false;
      readers = static_cast<unsigned>(stretches.size());
      // The stretches read the array to its end; when only the object's closing brace
      // follows, the document is whole and read. Otherwise the main reader goes on from
      // here, past the array, to what follows it.
      if (only_closing_brace_follows(fd, stretches.back().after)) {
        closed = true;
        return true;
      }
      return reader.skip_value();
    }
    // Not where the guess was (or no guess): the records are read here, in order.
    progress.give_up();
    if (ahead.joinable()) ahead.join();
    StagedProgress all;
    all.publish(db.staged_count());
    all.finish(true);
    RecordStretch whole;
    readers = 0;
    return read_records(reader, db, now, all, whole) && every_entry_once(std::span(&whole, 1), db.staged_count());
  };

  if (!reader.begin_object()) return false;
  std::string_view key;
  while (reader.next_key(key)) {
    bool fine = true;
    if (key == "schema_version") {
      fine = read_text(schema_version);
    } else if (key == "package_role") {
      fine = read_text(package_role);
    } else if (key == "generated_at") {
      fine = read_text(generated_at);
    } else if (key == "expires_at") {
      fine = read_text(expires_at);
    } else if (key == "package_version") {
      fine = !package_version && reader.read(package_version.emplace());
    } else if (key == "signatures") {
      fine = read_signatures();
    } else if (key == "provenance") {
      fine = read_provenance();
      if (fine && closed) break;
    } else {
      fine = reader.skip_value();
    }
    if (!fine) return false;
  }
  if (!closed && (reader.failed() || !reader.finish())) return false;
  if (!schema_version || !package_role || !package_version || !generated_at || !expires_at || !seen_provenance) {
    return false;
  }
  if (*schema_version != provenance::kBundledSchemaVersion || *package_role != provenance::kBundledPackageRole) {
    return false;
  }
  if (!provenance::validate_package_window(*package_version, *generated_at, *expires_at, now)) return false;
  count = db.staged_count();
  return true;
}

}  // namespace

Result<uint64_t> SignatureLoader::load_from_dir(database::SignatureDatabase& db, const std::filesystem::path& folder,
                                                const LoadOptions& options, LoadStats* stats) {
  LoadStats ignored;
  if (!stats) stats = &ignored;
  *stats = {};
  if (!files::stat_follow(folder)) {
    return KelvanorError::NotFound(
        fmt::format("Signatures directory not found: {}", platform::utf8::path_to_utf8_lossy(folder)));
  }
  const auto path = folder / builtin::kManifestFileName;
  auto fd = open_manifest(path);
  if (!fd) return fd.error();
  // The one pass reads only valid UTF-8: the reader checks every string, and any other byte
  // outside the ASCII of JSON's syntax refuses the text.
  uint64_t count = 0;
  if (load_in_one_pass(db, fd->get(), platform::time::now(), options, count, stats->record_readers) &&
      db.commit_staged()) {
    stats->one_pass = true;
    return count;
  }
  stats->record_readers = 0;
  // The exact reading: the precise refusal, or the manifest after all in an unusual shape.
  db.discard_staged();
  if (auto rewound = files::rewind(fd->get()); !rewound) return rewound.error();
  if (auto utf8 = check_utf8_and_rewind(fd->get()); !utf8) return utf8.error();
  common::json::FdSource source(fd->get());
  auto manifest = provenance::read_manifest(source);
  if (!manifest) {
    if (const auto& io = manifest.error().io_error()) return KelvanorError::Io(*io);
    return KelvanorError::Parse(fmt::format("Failed to parse {}: {}", platform::utf8::path_to_utf8_lossy(path),
                                            manifest.error().to_string()));
  }
  // The whole manifest is judged before the first entry is added.
  if (auto valid = manifest->validate(platform::time::now()); !valid) return valid.error();
  if (auto valid = database::SignatureDatabase::validate_entries(manifest->signatures); !valid) return valid.error();

  manifest->provenance = {};
  count = manifest->signatures.size();
  db.reserve(manifest->signatures.size());
  for (auto& entry : manifest->signatures) {
    if (auto added = db.add(std::move(entry)); !added) return added.error();
  }
  return count;
}

}  // namespace kelvanor::signatures::loader
