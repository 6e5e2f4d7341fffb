#pragma once
// Reads, validates and loads the packaged baseline manifest of a definitions folder.

#include <cstdint>
#include <filesystem>

#include "common/error.hpp"

namespace kelvanor::signatures::database {
class SignatureDatabase;
}

namespace kelvanor::signatures::loader {

class SignatureLoader {
 public:
  // Reads "known_malware.json" of `folder` whole, validates the manifest with its provenance
  // and every entry at the current time, and only then adds the entries in manifest order.
  // A manifest that breaks any rule adds nothing. Returns the number of entries.
  static Result<uint64_t> load_from_dir(database::SignatureDatabase& db, const std::filesystem::path& folder);
};

}  // namespace kelvanor::signatures::loader
