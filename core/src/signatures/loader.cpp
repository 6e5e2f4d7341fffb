#include "signatures/loader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

// The manifest read in one pass straight into the store's compact memory, every rule checked
// on the way: each entry as it is read, each provenance record against its entry as soon as
// it is read, the package's own fields at the end. Only a manifest that passes everything
// is taken this way, and only in its usual shape (an object whose entries come before their
// records, digests in lower case). For anything else (a broken rule, a syntax error, an I/O
// failure, an unusual shape) the answer is "not here": the caller then reads the manifest
// the exact way, which refuses with the precise message or loads it after all. So this path
// never decides a refusal, and what it accepts, the exact reading accepts too.
//
// Memory: one entry and one record at a time besides the staged entries, and for the
// records a table of 4-byte entry numbers by ID.
bool load_in_one_pass(database::SignatureDatabase& db, int fd, platform::time::Instant now, uint64_t& count) {
  namespace json = common::json;
  json::FdSource source(fd);
  json::TextReader reader(source, 256 * 1024);
  std::optional<std::string> schema_version, package_role, generated_at, expires_at;
  std::optional<uint64_t> package_version;
  bool seen_signatures = false;
  bool seen_provenance = false;

  const auto read_text = [&](std::optional<std::string>& field) {
    if (field) return false;  // a repeated key
    field.emplace();
    return reader.read(*field);
  };
  const auto read_signatures = [&] {
    if (seen_signatures || seen_provenance) return false;
    seen_signatures = true;
    if (!reader.begin_array()) return false;
    while (reader.next_element()) {
      SignatureEntry entry;
      if (!reader.read(entry)) return false;
      // The content hash covers the digests as written; they are stored lower-cased.
      if (has_upper_hex(entry.hash) || has_upper_hex(entry.md5)) return false;
      if (!database::SignatureDatabase::validate_entry(entry)) return false;
      db.stage(entry);
    }
    return !reader.failed();
  };
  const auto read_provenance = [&] {
    if (!seen_signatures || seen_provenance) return false;
    seen_provenance = true;
    const size_t staged = db.staged_count();
    if (staged == 0) return false;
    const auto id_at = [&](uint32_t i) { return db.staged_id(db.staged_slot(i)); };
    // Records usually follow their entries' order, so each is first tried against the entry
    // in its own place; only a manifest that orders them otherwise pays for a table of the
    // entries' positions by ID. (Repeated IDs are refused when the entries are committed.)
    database::SlotIndex by_id;
    const auto position_of = [&](std::string_view id, uint32_t expected) -> uint32_t {
      if (expected < staged && id_at(expected) == id) return expected;
      if (by_id.size() == 0) {
        by_id.reserve(staged);
        for (uint32_t i = 0; i < staged; ++i) {
          const std::string_view staged_id = id_at(i);
          by_id.put(database::SignatureDatabase::hash_of_id(staged_id), i,
                    [&](uint32_t j) { return id_at(j) == staged_id; });
        }
      }
      return by_id.find(database::SignatureDatabase::hash_of_id(id), [&](uint32_t j) { return id_at(j) == id; });
    };
    std::vector<bool> matched(staged);
    provenance::RecordChecker checker(now);
    uint32_t records = 0;
    if (!reader.begin_array()) return false;
    while (reader.next_element()) {
      provenance::SignatureProvenanceRecord record;
      if (!reader.read(record)) return false;
      const uint32_t i = position_of(record.signature_id, records);
      if (i == database::kNoSlot || matched[i]) return false;
      matched[i] = true;
      ++records;
      // The pairing is checked here (each ID once, every entry matched); the checker applies
      // the rest of the rules of the whole list.
      const SignatureEntry entry = db.staged_entry(db.staged_slot(i));
      if (!checker.check(entry, record)) return false;
    }
    return !reader.failed() && records == staged;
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
