#pragma once
// Reads, validates and loads the packaged baseline manifest of a definitions folder.

#include <cstdint>
#include <filesystem>

#include "base/error.hpp"

namespace kelvanor::signatures::database {
class SignatureDatabase;
}

namespace kelvanor::signatures::loader {

// How a load may use the machine.
struct LoadOptions {
  // Threads that read the provenance records beside the one that reads the entries; 0 for
  // one per usable processor but one, at most six.
  unsigned record_readers = 0;
};

// How a load went, for tests and benchmarks: whether the manifest was read in its usual
// shape in one pass (else the exact reading took it), and by how many readers of records.
struct LoadStats {
  bool one_pass = false;
  unsigned record_readers = 0;
};

class SignatureLoader {
 public:
  // Reads "known_malware.json" of `folder` whole, validates the manifest with its provenance
  // and every entry at the current time, and only then adds the entries in manifest order.
  // A manifest that breaks any rule adds nothing. Returns the number of entries.
  static Result<uint64_t> load_from_dir(database::SignatureDatabase& db, const std::filesystem::path& folder,
                                        const LoadOptions& options = {}, LoadStats* stats = nullptr);
};

}  // namespace kelvanor::signatures::loader
