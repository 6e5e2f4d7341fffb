#pragma once
// Start-up of the shared signature store: open it on the data directory, load the packaged
// baseline and re-activate the persisted online package.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "main/app.hpp"

namespace kelvanor_core {

struct SignatureStartup {
  uint64_t packaged_count = 0;
  // Display text of a failed re-activation; only kept for the health words.
  std::optional<std::string> activation_error;
  uint64_t signature_count() const;
  uint64_t database_version() const;
};

// Fails when the packaged manifest cannot be loaded, or when re-activation fails and
// `report_activation_error` is false.
Result<SignatureStartup> start_signature_store(const std::filesystem::path& data_dir, bool report_activation_error);

}  // namespace kelvanor_core
