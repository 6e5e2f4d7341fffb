#include "signatures/loader.hpp"

#include <fcntl.h>

#include <cstdint>

#include <fmt/format.h>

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

KelvanorError not_regular(const std::filesystem::path& path, files::FileKind kind) {
  return IoError::custom(IoErrorKind::InvalidInput,
                         fmt::format("{} is a {}, not a regular file", platform::utf8::path_to_utf8_lossy(path),
                                     files::file_kind_name(kind)));
}

// The whole manifest as UTF-8 text. A link to the manifest is followed (packaged layouts link
// their data), but only a regular file is ever opened, so a FIFO or device planted under the
// name cannot hang or disturb start-up.
Result<std::string> read_manifest_text(const std::filesystem::path& path) {
  auto info = files::stat_follow(path);
  if (!info) return info.error();
  if (!info->is_regular()) return not_regular(path, info->kind);

  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return KelvanorError::Io(IoError::last_os_error());
  auto opened = files::stat_fd(fd.get());
  if (!opened) return opened.error();
  if (!opened->is_regular()) return not_regular(path, opened->kind);

  auto bytes = files::read_limited(fd.get(), UINT64_MAX - 1, opened->size);
  if (!bytes) return bytes.error().to_error(path);
  if (!platform::utf8::is_valid(*bytes)) {
    return KelvanorError::Io(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return std::move(*bytes);
}

}  // namespace

Result<uint64_t> SignatureLoader::load_from_dir(database::SignatureDatabase& db, const std::filesystem::path& folder) {
  if (!files::stat_follow(folder)) {
    return KelvanorError::NotFound(
        fmt::format("Signatures directory not found: {}", platform::utf8::path_to_utf8_lossy(folder)));
  }
  const auto path = folder / builtin::kManifestFileName;
  auto text = read_manifest_text(path);
  if (!text) return text.error();

  auto manifest = provenance::read_manifest(*text);
  if (!manifest) {
    return KelvanorError::Parse(
        fmt::format("Failed to parse {}: {}", platform::utf8::path_to_utf8_lossy(path), manifest.error()));
  }
  // The whole manifest is judged before the first entry is added.
  if (auto valid = manifest->validate(platform::time::now()); !valid) return valid.error();
  if (auto valid = database::SignatureDatabase::validate_entries(manifest->signatures); !valid) return valid.error();

  const uint64_t count = manifest->signatures.size();
  for (auto& entry : manifest->signatures) {
    if (auto added = db.add(std::move(entry)); !added) return added.error();
  }
  return count;
}

}  // namespace kelvanor::signatures::loader
