#include "signatures/database_state.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "signatures/database.hpp"

namespace kelvanor::signatures::database {
namespace {

namespace files = platform::files;

std::string os_text(int code) { return common::error::IoError::from_errno(code).display(); }

}  // namespace

fs::path state_file_path(const fs::path& store_path, std::string_view name) {
  const std::string component = store_path.filename().native();
  const bool has_extension = component != ".." && component.find('.', 1) != std::string::npos;
  if (!has_extension) return store_path / name;
  return store_path.parent_path() / (platform::utf8::to_lossy(component) + "." + std::string(name));
}

fs::path SignatureDatabase::root_state_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kRootStateFile);
}
fs::path SignatureDatabase::metadata_state_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kMetadataStateFile);
}
fs::path SignatureDatabase::verified_update_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kVerifiedUpdateFile);
}
fs::path SignatureDatabase::rollout_identity_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kRolloutIdentityFile);
}
fs::path SignatureDatabase::rollout_telemetry_path_for(const fs::path& db_path) {
  return state_file_path(db_path, kRolloutTelemetryFile);
}

StateLoad<std::string> read_bounded_state_file(const fs::path& path, uint64_t cap, std::string_view label) {
  auto bytes = files::read_regular_file(path, cap);
  if (bytes) return std::move(*bytes);
  const auto& failure = bytes.error();
  if (failure.not_found()) return std::nullopt;
  const std::string shown = platform::utf8::path_to_utf8_lossy(path);
  using Reason = files::ReadFailure::Reason;
  using Step = files::ReadStep;
  switch (failure.reason) {
    case Reason::NotRegular: return std::unexpected(fmt::format("{} is not a bounded regular file: {}", label, shown));
    case Reason::TooLarge:
      // A size seen before reading is refused like any other unfit file; only a file that
      // grew while it was read is reported as too large.
      if (failure.step == Step::Read) return std::unexpected(fmt::format("{} is too large: {}", label, shown));
      return std::unexpected(fmt::format("{} is not a bounded regular file: {}", label, shown));
    case Reason::Io: break;
  }
  switch (failure.step) {
    case Step::InspectPath:
    case Step::Open: return std::unexpected(fmt::format("Cannot open {}: {}", shown, os_text(failure.os_error)));
    case Step::InspectHandle:
      return std::unexpected(fmt::format("Cannot inspect {}: {}", shown, os_text(failure.os_error)));
    case Step::Read: break;
  }
  return std::unexpected(fmt::format("Cannot read {}: {}", shown, os_text(failure.os_error)));
}

Result<void> write_state_file(const fs::path& target, std::string_view bytes) {
  return files::durable_replace(target, bytes);
}

fs::path folder_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Result<void> create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::error::IoError::from_errno(ec.value());
  return ok();
}

}  // namespace kelvanor::signatures::database
