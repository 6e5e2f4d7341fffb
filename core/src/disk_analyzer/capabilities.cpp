/*
 * Assembles the capability document that describes cleanup on this installation. The no-argument
 * overload takes the trash environment from the running process and hands it to the second
 * overload, which probes the trash once and fills every other entry with fixed values. The two
 * Record specializations give the JSON codec each struct's name and its fields, all required, in
 * the order to_pretty_json writes them.
 */
#include "disk_analyzer/capabilities.hpp"

#include "common/json.hpp"
#include "common/json_codec.hpp"
#include "disk_analyzer/trash.hpp"
#include "platform/open_files.hpp"

namespace kelvanor::common::json {

template <>
struct Record<disk_analyzer::capabilities::CapabilityStatus> {
  using T = disk_analyzer::capabilities::CapabilityStatus;
  static constexpr std::string_view name = "CapabilityStatus";
  static constexpr auto fields = std::tuple{required("available", &T::available), required("provider", &T::provider),
                                            required("detail", &T::detail)};
};

template <>
struct Record<disk_analyzer::capabilities::DiskPlatformCapabilities> {
  using T = disk_analyzer::capabilities::DiskPlatformCapabilities;
  static constexpr std::string_view name = "DiskPlatformCapabilities";
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version), required("document_type", &T::document_type),
      required("platform", &T::platform),             required("kelvanor_recovery", &T::kelvanor_recovery),
      required("system_trash", &T::system_trash),     required("open_file_guard", &T::open_file_guard),
      required("notes", &T::notes)};
};

}  // namespace kelvanor::common::json

namespace kelvanor::disk_analyzer::capabilities {

DiskPlatformCapabilities disk_platform_capabilities() {
  return disk_platform_capabilities(platform::trash::Environment::from_process());
}

DiskPlatformCapabilities disk_platform_capabilities(const platform::trash::Environment& env) {
  // This is the only probe, so system_trash is the one entry that reflects the given environment;
  // passing a chosen Environment changes that entry alone.
  const trash::TrashCapability bin = trash::trash_capability(env);
  DiskPlatformCapabilities doc;
  doc.schema_version = "1.0";
  doc.document_type = "disk_capabilities";
  doc.platform = "linux";
  // Brace order is available, provider, detail, matching the CapabilityStatus members.
  doc.kelvanor_recovery = {true, "kelvanor_recovery",
                           "default cleanup destination with Kelvanor rollback and verified purge"};
  // The probe's three values are copied as they are, so an unavailable trash still gets an entry,
  // with available false.
  doc.system_trash = {bin.available, bin.provider, bin.detail};
  // The probe always has the process tables to fall back on, so the guard is always there.
  doc.open_file_guard = {
      true, std::string(platform::open_files::method_id(platform::open_files::Method::WriteLease)),
      "Linux write-lease open-file guard is available, with a scan of the process tables where no lease can be taken"};
  doc.notes = {"System Trash bytes are not reclaimed until the operating system Trash is emptied",
               "Path-specific access failures are reported by each read-only analysis session"};
  return doc;
}

std::string to_pretty_json(const DiskPlatformCapabilities& document) {
  // Texts that are not UTF-8 are replaced, never refused, so writing cannot fail.
  auto text = common::json::to_pretty(document, common::json::InvalidUtf8::Replace);
  // An empty string stands for a rendering that produced no text.
  return text ? std::move(*text) : std::string();
}

}  // namespace kelvanor::disk_analyzer::capabilities
