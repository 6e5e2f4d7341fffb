/*
 * Locates and loads the packaged signature manifest and builds the built-in test entry.
 * load_bundled_signatures prefers the folder named by KELVANOR_SIGNATURES_DIR. Otherwise it asks
 * the platform for the loaded object, the executable and the working directory, and
 * candidate_folders turns these into an ordered folder list. The first folder whose manifest is a
 * regular file is loaded. push_unique keeps that list free of paths that are equal by path_key, so
 * a library that is the executable adds no folder twice.
 */
#include "signatures/builtin.hpp"


#include <fmt/format.h>

#include "common/digest.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"
#include "signatures/database.hpp"
#include "signatures/loader.hpp"

namespace kelvanor::signatures::builtin {
namespace {

namespace fs = std::filesystem;
using common::types::SignatureEntry;

// A path's parent, or none for a root or an empty path.
std::optional<fs::path> parent_of(const fs::path& path) {
  // has_relative_path is false for "" and "/", which have no parent to search; "/opt/k/bin/app"
  // gives "/opt/k/bin".
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

struct PathKey {
  bool absolute = false;
  std::vector<std::string> components;
  bool operator==(const PathKey&) const = default;
};

PathKey path_key(const std::string& text) {
  PathKey key;
  key.absolute = !text.empty() && text.front() == '/';
  size_t pos = 0;
  // The inclusive bound also reads the piece after a final separator. Empty pieces and "." are
  // dropped, while ".." and letter case are kept: "/a//b/./" yields absolute with components a, b.
  while (pos <= text.size()) {
    size_t next = text.find('/', pos);
    if (next == std::string::npos) next = text.size();
    std::string part = text.substr(pos, next - pos);
    if (!part.empty() && part != ".") key.components.push_back(std::move(part));
    pos = next + 1;
  }
  return key;
}

bool is_manifest_folder(const fs::path& folder) {
  // The link is followed and only a regular file counts, so a folder or a dangling link with the
  // manifest's name is passed over.
  auto info = platform::files::stat_follow(folder / kManifestFileName);
  return info && info->is_regular();
}

}  // namespace

std::string eicar_test_string() {
  // Two halves joined at run time: this source and the program are never the test file.
  std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  text += "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return text;
}

std::string eicar_rule_text() {
  std::string escaped;
  for (char c : eicar_test_string()) {
    // Backslashes are doubled so that the quoted string in the rule reads back as the test string
    // itself.
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  const std::string in4(16, ' ');
  const std::string in5(20, ' ');
  const std::string in6(24, ' ');
  return "rule eicar_test {\n" + in5 + "meta:\n" + in6 + "description = \"EICAR Standard Anti-Virus Test File\"\n" +
         in5 + "strings:\n" + in6 + "$a = \"" + escaped + "\"\n" + in5 + "condition:\n" + in6 + "$a\n" + in4 + "}";
}

SignatureEntry eicar_test_entry(common::types::SystemTime added_at) {
  const std::string file = eicar_test_string();
  SignatureEntry entry;
  entry.id = "KELV.EICAR.001";
  entry.name = "EICAR-Test-Signature";
  entry.category = common::types::ThreatCategory::Virus;
  entry.severity = common::types::Severity::Medium;
  // Both digests are taken over the assembled string, so they identify exactly the bytes
  // eicar_test_string returns.
  entry.hash = common::digest::sha256_hex(file);
  entry.md5 = common::digest::md5_hex(file);
  entry.yara_rule = eicar_rule_text();
  entry.pattern = std::vector<uint8_t>(file.begin(), file.end());
  entry.file_size_min = 68;
  entry.file_size_max = 72;
  entry.version = 1;
  entry.added_at = added_at;
  return entry;
}

void push_unique(std::vector<fs::path>& folders, const fs::path& folder) {
  const PathKey key = path_key(folder.string());
  for (const auto& listed : folders) {
    if (path_key(listed.string()) == key) return;
  }
  folders.push_back(folder);
}

std::vector<fs::path> candidate_folders(const std::optional<fs::path>& library,
                                        const std::optional<fs::path>& executable,
                                        const std::optional<fs::path>& working_dir, const InstallLayout& layout) {
  std::vector<fs::path> folders;
  // The folders a program file keeps its definitions in, relative to its own folder: an
  // application bundle, beside it, one folder up, and the data folder of the installation
  // the file belongs to.
  const auto beside = [&](const std::optional<fs::path>& file, const fs::path& installed) {
    const std::optional<fs::path> dir = file ? parent_of(*file) : std::nullopt;
    if (!dir) return;
    push_unique(folders, *dir / "../Resources/signatures");
    push_unique(folders, *dir / "signatures");
    if (auto above = parent_of(*dir)) push_unique(folders, *above / "signatures");
    // An empty layout path adds nothing, so only the at most three relative folders above are
    // tried for this file.
    if (!installed.empty()) push_unique(folders, *dir / installed);
  };
  // The library's folders come before the executable's; when both are the same file, push_unique
  // drops the repeats.
  beside(library, layout.from_own_file);
  beside(executable, layout.from_executable);
  if (working_dir) {
    push_unique(folders, *working_dir / "signatures");
    push_unique(folders, *working_dir / "../signatures");
  }
  return folders;
}

Result<uint64_t> load_from_directory(SignatureDatabase& db, const fs::path& folder) {
  const fs::path manifest = folder / kManifestFileName;
  // This is checked first so that a missing manifest is reported as NotFound, naming the manifest
  // path.
  if (!is_manifest_folder(folder)) {
    return KelvanorError::NotFound(
        fmt::format("signature manifest not found: {}", platform::utf8::path_to_utf8_lossy(manifest)));
  }
  return loader::SignatureLoader::load_from_dir(db, folder);
}

Result<uint64_t> load_bundled_signatures(SignatureDatabase& db, const InstallLayout& layout) {
  if (const auto configured = platform::paths::environment_variable(kSignaturesDirVariable)) {
    // With the variable set, only its folder is tried: a failure becomes a Config error, and the
    // candidate folders are not searched.
    auto loaded = load_from_directory(db, fs::path(*configured));
    if (loaded) return loaded;
    return KelvanorError::Config(fmt::format("{}={} is not a valid signature package: {}", kSignaturesDirVariable,
                                             platform::utf8::to_lossy(*configured), loaded.error().display()));
  }

  // The file this code was loaded from: a shared library finds the definitions installed
  // with it before any of its host program's; linked into the executable, it is the
  // executable and adds nothing.
  std::optional<fs::path> library;
  // The address of this function is used to ask which loaded file holds this code.
  if (auto own = platform::paths::loaded_object_path(reinterpret_cast<const void*>(&load_bundled_signatures))) {
    library = std::move(*own);
  }
  std::optional<fs::path> executable;
  if (auto exe = platform::paths::executable_path()) executable = std::move(*exe);
  std::optional<fs::path> working_dir;
  if (auto cwd = platform::paths::current_directory()) working_dir = std::move(*cwd);

  for (const auto& folder : candidate_folders(library, executable, working_dir, layout)) {
    // The first folder with a manifest decides: its load result, success or failure, is returned,
    // and later folders are skipped.
    if (is_manifest_folder(folder)) return load_from_directory(db, folder);
  }
  // No folder held a manifest, which means nothing was loaded; this is not an error.
  return uint64_t{0};
}

}  // namespace kelvanor::signatures::builtin
