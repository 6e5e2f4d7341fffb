#pragma once
// Start-up of the shared signature store: open it on the data directory, load the packaged
// baseline and re-activate the persisted online package.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "main/app.hpp"
#include "signatures/database.hpp"

namespace kelvanor_core {

struct SignatureStartup {
  // The store the scanner, the update client and the health report share.
  std::shared_ptr<kelvanor::signatures::database::SignatureDatabase> db;
  // Definitions the packaged baseline manifest contributed (0 when none was found).
  uint64_t packaged_count = 0;
  // Display text of a failed re-activation; only kept for the health words.
  std::optional<std::string> activation_error;

  uint64_t signature_count() const;
  uint64_t database_version() const;
};

// Opens the store on `data_dir`/signatures and loads the packaged baseline. Fails when the
// packaged manifest cannot be loaded, or when re-activation fails and
// `report_activation_error` is false.
Result<SignatureStartup> start_signature_store(const std::filesystem::path& data_dir, bool report_activation_error);

}  // namespace kelvanor_core
