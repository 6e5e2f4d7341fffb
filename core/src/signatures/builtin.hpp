#pragma once
// The signatures that ship with the program: the packaged baseline manifest
// "known_malware.json", found in a folder of packaged definitions, and the one built-in
// entry that detects the harmless industry antivirus test file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "common/types.hpp"

namespace kelvanor::signatures::database {
class SignatureDatabase;
}

namespace kelvanor::signatures::builtin {

using database::SignatureDatabase;

inline constexpr const char* kManifestFileName = "known_malware.json";
inline constexpr const char* kSignaturesDirVariable = "KELVANOR_SIGNATURES_DIR";

// The 68-byte test file published by EICAR, assembled at run time so that no file of the
// program is itself the test file.
std::string eicar_test_string();
// The rule text of the built-in entry (325 bytes, no final line feed).
std::string eicar_rule_text();
// The built-in test entry "KELV.EICAR.001", stamped with `added_at`.
common::types::SignatureEntry eicar_test_entry(common::types::SystemTime added_at);

// Where an installed copy keeps its packaged set, relative to the folder of each program file
// of the copy. The build knows both from the install folders it was configured with: a
// library folder may lie deeper than one below the prefix (lib/x86_64-linux-gnu), so no one
// fixed path serves every layout. A path that is relative to the prefix on both ends holds
// for any prefix the copy is installed into.
struct InstallLayout {
  // From the folder of the file this code was loaded from: the shared library of the C
  // interface, or the executable it is linked into.
  std::filesystem::path from_own_file;
  // From the folder of the running executable (the host program of the C interface).
  std::filesystem::path from_executable;
};

// Loads the packaged baseline into `db`: from KELVANOR_SIGNATURES_DIR when it is set (any
// failure is then a Config error naming the variable), else from the first candidate folder
// that holds the manifest, whose failure is returned unchanged (later folders are not
// looked at). Returns the number of entries loaded; 0 when no folder holds one.
Result<uint64_t> load_bundled_signatures(SignatureDatabase& db, const InstallLayout& layout);
// Loads the manifest of `folder`; NotFound when the folder holds no manifest file.
Result<uint64_t> load_from_directory(SignatureDatabase& db, const std::filesystem::path& folder);

// Appends `folder` unless an equal path is already listed. Paths are compared component by
// component: repeated and trailing separators and "." components do not matter, letter case
// and ".." do.
void push_unique(std::vector<std::filesystem::path>& folders, const std::filesystem::path& folder);

// The folders searched for the manifest when the variable is unset, in order, given the
// file this code was loaded from (the shared library of the C interface; the executable
// otherwise), the running executable's path and the working directory (any may be
// unknown). Beside each program file, in order: "../Resources/signatures", "signatures",
// its parent folder's "signatures", and the installed set through `layout` (from_own_file
// for the first file, from_executable for the second; an empty path adds none); then the
// working directory's "signatures" and "../signatures". A folder already listed is not
// repeated.
std::vector<std::filesystem::path> candidate_folders(const std::optional<std::filesystem::path>& library,
                                                     const std::optional<std::filesystem::path>& executable,
                                                     const std::optional<std::filesystem::path>& working_dir,
                                                     const InstallLayout& layout);

}  // namespace kelvanor::signatures::builtin
