#include "signatures/loader.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/json_codec.hpp"
#include "common/json_reader.hpp"
#include "common/json_source.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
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
// so that a second reader can work through a later part of the file at the same time.
class AtSource final : public common::json::ByteSource {
 public:
  AtSource(int fd, uint64_t offset) : fd_(fd), offset_(offset) {}
  std::expected<size_t, IoError> read(char* buffer, size_t size) override {
    auto n = files::read_at(fd_, offset_, buffer, size);
    if (n) offset_ += *n;
    return n;
  }

 private:
  int fd_;
  uint64_t offset_;
};

// How far the signatures have been staged, as the thread that stages them tells the thread
// that checks their provenance records.
class StagedProgress {
 public:
  // Called after each batch of entries is staged.
  void publish(size_t count) {
    count_.store(count, std::memory_order_release);
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }
  // Every entry is staged (`complete`), or the load is given up.
  void finish(bool complete) {
    std::lock_guard lock(mutex_);
    done_ = true;
    complete_ = complete;
    cv_.notify_all();
  }
  bool given_up() const { return given_up_.load(std::memory_order_relaxed); }
  // Gives the load up: a waiting reader of records returns at once.
  void give_up() {
    given_up_.store(true, std::memory_order_relaxed);
    finish(false);
  }
  // Waits until entry `i` is staged; false when the entries end before it or the load is
  // given up.
  bool wait_for(size_t i) {
    if (count_.load(std::memory_order_acquire) > i) return true;
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_ || count_.load(std::memory_order_acquire) > i; });
    return !given_up() && count_.load(std::memory_order_acquire) > i;
  }
  // Waits until every entry is staged: their count, or nothing when the load is given up.
  std::optional<size_t> wait_all() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    if (!complete_ || given_up()) return std::nullopt;
    return count_.load(std::memory_order_acquire);
  }

 private:
  std::atomic<size_t> count_{0};
  std::atomic<bool> given_up_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool complete_ = false;
};

// Reads the provenance array at the reader and checks each record against its staged entry
// as soon as that entry is staged. True when every record passed and each staged entry has
// exactly one.
bool read_records(common::json::TextReader& reader, const database::SignatureDatabase& db,
                  platform::time::Instant now, StagedProgress& progress) {
  // Records usually follow their entries' order, so each is first tried against the entry in
  // its own place; only a manifest that orders them otherwise waits for every entry and pays
  // for a table of their positions by ID. (Repeated IDs are refused when the entries are
  // committed.)
  std::optional<size_t> staged;
  std::optional<SignatureEntry> entry;  // the entry of the record being checked
  database::SlotIndex by_id;
  const auto position_of = [&](std::string_view id, uint32_t expected) -> uint32_t {
    if (progress.wait_for(expected) && entry.emplace(db.staged_entry(expected)).id == id) return expected;
    entry.reset();
    if (!staged) {
      staged = progress.wait_all();
      if (!staged || *staged == 0) return database::kNoSlot;
      by_id.reserve(*staged);
      for (uint32_t i = 0; i < *staged; ++i) {
        const std::string_view staged_id = db.staged_id(i);
        by_id.put(database::SignatureDatabase::hash_of_id(staged_id), i,
                  [&](uint32_t j) { return db.staged_id(j) == staged_id; });
      }
    }
    return by_id.find(database::SignatureDatabase::hash_of_id(id), [&](uint32_t j) { return db.staged_id(j) == id; });
  };
  std::vector<bool> matched;
  provenance::RecordChecker checker(now);
  uint32_t records = 0;
  if (!reader.begin_array()) return false;
  while (reader.next_element()) {
    if (progress.given_up()) return false;
    provenance::SignatureProvenanceRecord record;
    if (!reader.read(record)) return false;
    const uint32_t i = position_of(record.signature_id, records);
    if (i == database::kNoSlot) return false;
    if (i >= matched.size()) matched.resize(i + 1);
    if (matched[i]) return false;
    matched[i] = true;
    ++records;
    // The pairing is checked here (each ID once, every entry matched); the checker applies
    // the rest of the rules of the whole list.
    if (!entry) entry.emplace(db.staged_entry(i));
    if (!checker.check(*entry, record)) return false;
    entry.reset();
  }
  if (reader.failed()) return false;
  if (!staged) staged = progress.wait_all();
  return staged && *staged > 0 && records == *staged;
}

// Where the value of the first "provenance" key in the file starts, as a guess made without
// parsing: the offset just behind the key's closing quote (where a parser stands after
// reading the key) and the offset just behind its colon. Nothing when no such key is found.
struct ProvenanceGuess {
  uint64_t key_end = 0;
  uint64_t value_at = 0;
};
std::optional<ProvenanceGuess> guess_provenance(int fd, const StagedProgress& progress) {
  constexpr std::string_view kKey = "\"provenance\"";
  constexpr size_t kChunk = 1 << 20;
  constexpr size_t kKeep = 64;  // bytes carried over, so that no key is cut between chunks
  const std::boyer_moore_horspool_searcher searcher(kKey.begin(), kKey.end());
  std::string buffer(kChunk + kKeep, '\0');
  uint64_t base = 0;  // file offset of buffer[0]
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
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
      if (i >= text.size()) break;  // cut by the chunk: looked at again with the next one
      if (text[i] == ':') return ProvenanceGuess{base + at + kKey.size(), base + i + 1};
    }
    const size_t keep = std::min(kKeep, filled);
    std::memmove(buffer.data(), buffer.data() + filled - keep, keep);
    base += filled - keep;
    filled = keep;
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
// The records take longer to read than the entries, so a second thread reads them at the
// same time, from where a search of the raw bytes guesses the "provenance" key to be; it
// checks each record as soon as its entry is staged. The guess is only used when the main
// reader, parsing the document in order, meets that key at exactly that place; the main
// reader then skips the value (checking its syntax) and takes the second thread's verdict.
// Otherwise the second thread is stopped and the records are read here in order.
//
// Memory: one entry and one record at a time besides the staged entries, and for the
// records a table of 4-byte entry numbers by ID when they are out of order.
bool load_in_one_pass(database::SignatureDatabase& db, int fd, platform::time::Instant now, uint64_t& count) {
  namespace json = common::json;
  json::FdSource source(fd);
  json::TextReader reader(source, 256 * 1024);
  std::optional<std::string> schema_version, package_role, generated_at, expires_at;
  std::optional<uint64_t> package_version;
  bool seen_signatures = false;
  bool seen_provenance = false;

  // The second reader of records. Stopped and joined on every way out.
  StagedProgress progress;
  std::optional<ProvenanceGuess> guess;
  bool guessed = false;  // `guess` is set (to a place or to nothing)
  bool ahead_verdict = false;
  std::mutex guess_mutex;
  std::condition_variable guess_cv;
  // On a single processor the second reader would only add its search and the skip.
  const bool read_ahead = std::thread::hardware_concurrency() >= 2;
  if (!read_ahead) guessed = true;
  std::thread ahead;
  if (read_ahead) {
    // A thread that cannot be started leaves the records to be read here, in order.
    try {
      ahead = std::thread([&] {
        auto found = guess_provenance(fd, progress);
        {
          std::lock_guard lock(guess_mutex);
          guess = found;
          guessed = true;
        }
        guess_cv.notify_all();
        if (!found) return;
        AtSource at(fd, found->value_at);
        json::TextReader records_reader(at, 256 * 1024);
        ahead_verdict = read_records(records_reader, db, now, progress);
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
      if (!reader.skip_value()) return false;
      // The records usually take longer than the skip: the indexes are built meanwhile.
      db.prepare_commit();
      ahead.join();
      return ahead_verdict;
    }
    // Not where the guess was (or no guess): the records are read here, in order.
    progress.give_up();
    if (ahead.joinable()) ahead.join();
    StagedProgress all;
    all.publish(db.staged_count());
    all.finish(true);
    return read_records(reader, db, now, all);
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
    } else {
      fine = reader.skip_value();
    }
    if (!fine) return false;
  }
  if (reader.failed() || !reader.finish()) return false;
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

Result<uint64_t> SignatureLoader::load_from_dir(database::SignatureDatabase& db, const std::filesystem::path& folder) {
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
  if (load_in_one_pass(db, fd->get(), platform::time::now(), count) && db.commit_staged()) return count;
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
