#include "signatures/loader.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "common/json_source.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"
#include "signatures/builtin.hpp"
#include "signatures/database.hpp"
#include "signatures/provenance.hpp"
#include "signatures/provenance_json.hpp"

namespace kelvanor::signatures::loader {
namespace {

namespace files = platform::files;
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

}  // namespace

Result<uint64_t> SignatureLoader::load_from_dir(database::SignatureDatabase& db, const std::filesystem::path& folder) {
  if (!files::stat_follow(folder)) {
    return KelvanorError::NotFound(
        fmt::format("Signatures directory not found: {}", platform::utf8::path_to_utf8_lossy(folder)));
  }
  const auto path = folder / builtin::kManifestFileName;
  auto fd = open_manifest(path);
  if (!fd) return fd.error();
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
  const uint64_t count = manifest->signatures.size();
  db.reserve(manifest->signatures.size());
  for (auto& entry : manifest->signatures) {
    if (auto added = db.add(std::move(entry)); !added) return added.error();
  }
  return count;
}

}  // namespace kelvanor::signatures::loader
