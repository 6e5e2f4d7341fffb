/*
 * Turns one run of the PowerShell collector into the Defender status report. The collector's
 * standard output, or its failure text, goes to windows_defender_status_from. That function parses
 * the output with the strict JSON records defined here and checks the schema version and report
 * type. It then derives the state and detail from three core members, and any failure on the way
 * becomes the "unavailable" report plus one logged warning. Both public entry points share the
 * collector instance, which is built once. The timestamp is stamped only after collection and
 * parsing are done.
 */
#include "audit/windows_defender.hpp"

#include "common/json_codec.hpp"
#include "common/log.hpp"
#include "platform/time.hpp"

namespace kelvanor::audit::windows_defender {
namespace {
// The log target of the one warning written when Defender's status cannot be read.
constexpr std::string_view kLogTarget = "kelvanor::audit::windows_defender";

// Ties the script's length to a fixed number, so any edit to kDefenderScript stops the build until
// this number is changed with it.
static_assert(kDefenderScript.size() == 1143, "the collector script changed length");

// The three values the report's state takes; each is set together with the detail text of the same
// kind below.
constexpr std::string_view kEnabledState = "defender_reports_enabled";
constexpr std::string_view kAttentionState = "attention_required";
constexpr std::string_view kUnavailableState = "unavailable";
constexpr std::string_view kEnabledDetail =
    "Microsoft Defender reports its core antivirus and real-time components as enabled. This is not a Kelvanor "
    "enforcement layer.";
constexpr std::string_view kAttentionDetail =
    "Microsoft Defender reports one or more core antivirus components as disabled or unavailable. Review Windows "
    "Security.";
constexpr std::string_view kUnavailableDetail =
    "Microsoft Defender status could not be read. Kelvanor did not change Windows Security or infer protection state.";
}  // namespace
}  // namespace kelvanor::audit::windows_defender

namespace kelvanor::common::json {

namespace wd = audit::windows_defender;

// Every member may be missing, in the object form and past the end of the array form; the
// unlisted members of a newer script are skipped.
template <>
struct Record<wd::MpComputerStatusSnapshot> {
  using T = wd::MpComputerStatusSnapshot;
  static constexpr std::string_view name = "MpComputerStatusSnapshot";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  // schema_version and report_type are defaulted too, so a document lacking them still parses with
  // empty strings. The contract check in parse_mp_computer_status_snapshot then refuses it.
  static constexpr auto fields = std::tuple{
      defaulted("schema_version", &T::schema_version),
      defaulted("report_type", &T::report_type),
      defaulted("service_enabled", &T::service_enabled),
      defaulted("antivirus_enabled", &T::antivirus_enabled),
      defaulted("real_time_protection_enabled", &T::real_time_protection_enabled),
      defaulted("behavior_monitor_enabled", &T::behavior_monitor_enabled),
      defaulted("ioav_protection_enabled", &T::ioav_protection_enabled),
      defaulted("network_inspection_enabled", &T::network_inspection_enabled),
      defaulted("on_access_protection_enabled", &T::on_access_protection_enabled),
      defaulted("signature_version", &T::signature_version),
      defaulted("signature_last_updated", &T::signature_last_updated),
      defaulted("quick_scan_age_days", &T::quick_scan_age_days),
      defaulted("full_scan_age_days", &T::full_scan_age_days)};
};

// The record used to write the report's protection object; every member is optional, so the
// unavailable report can carry all of them absent.
template <>
struct Record<wd::DefenderProtectionStatus> {
  using T = wd::DefenderProtectionStatus;
  static constexpr std::string_view name = "DefenderProtectionStatus";
  static constexpr auto fields = std::tuple{
      optional("service_enabled", &T::service_enabled),
      optional("antivirus_enabled", &T::antivirus_enabled),
      optional("real_time_protection_enabled", &T::real_time_protection_enabled),
      optional("behavior_monitor_enabled", &T::behavior_monitor_enabled),
      optional("ioav_protection_enabled", &T::ioav_protection_enabled),
      optional("network_inspection_enabled", &T::network_inspection_enabled),
      optional("on_access_protection_enabled", &T::on_access_protection_enabled),
      optional("signature_version", &T::signature_version),
      optional("signature_last_updated", &T::signature_last_updated),
      optional("quick_scan_age_days", &T::quick_scan_age_days),
      optional("full_scan_age_days", &T::full_scan_age_days)};
};

template <>
struct Record<wd::WindowsDefenderStatusReport> {
  using T = wd::WindowsDefenderStatusReport;
  static constexpr std::string_view name = "WindowsDefenderStatusReport";
  // Every report member is required, so the writer emits all nine, with protection and its members
  // in declaration order.
  static constexpr auto fields = std::tuple{
      required("schema_version", &T::schema_version), required("report_type", &T::report_type),
      required("generated_at", &T::generated_at),     required("read_only", &T::read_only),
      required("provider", &T::provider),             required("state", &T::state),
      required("source", &T::source),                 required("protection", &T::protection),
      required("detail", &T::detail)};
};

}  // namespace kelvanor::common::json

namespace kelvanor::audit::windows_defender {

const powershell::CollectorInstance& defender_collector_instance() {
  // A function-local static is built on the first call, and its initialisation is thread-safe by
  // the language. The reference stays valid for the rest of the program. LeaveChild gives up at
  // once on a missing pipe without killing the child. Diagnostic turns a non-zero exit into
  // "collector exited unsuccessfully: " followed by the standard error diagnostic, which may be
  // empty. 262'144 bytes is 256 KiB, the cap per stream and for both together.
  static const powershell::CollectorInstance instance{
      .script = kDefenderScript,
      .deadline = std::chrono::seconds(8),
      .byte_cap = 262'144,
      .diagnostic_chars = 320,
      .reader_failure_name = "Defender",
      .lost_pipe = powershell::LostPipe::LeaveChild,
      .output_pipe_missing = "unable to capture collector output",
      .error_pipe_missing = "unable to capture collector diagnostics",
      .wait_failure_prefix = "unable to wait for collector: ",
      .exit_report = powershell::ExitReport::Diagnostic,
      .exit_prefix = "collector exited unsuccessfully: ",
  };
  return instance;
}

powershell::CollectorResult collect_windows_defender_snapshot() {
  // Uses the operating system's own system folder; tests go through the overload that takes a
  // locator.
  return powershell::run_collector(defender_collector_instance());
}

std::expected<MpComputerStatusSnapshot, std::string> parse_mp_computer_status_snapshot(std::string_view bytes) {
  // Applies the strict record above: unknown members are skipped, but wrong types and trailing
  // values are refused.
  auto snapshot = common::json::from_text<MpComputerStatusSnapshot>(bytes);
  if (!snapshot) return std::unexpected("invalid Defender status JSON: " + snapshot.error().to_string());
  // Both are compared byte for byte with the header's constants. A document with schema "1.1", or
  // one that leaves out schema_version (empty by default), gives "unsupported Defender status
  // snapshot contract".
  if (snapshot->schema_version != kSchemaVersion || snapshot->report_type != kReportType) {
    return std::unexpected(std::string("unsupported Defender status snapshot contract"));
  }
  return std::move(*snapshot);
}

namespace {

// DefenderProtectionStatus is built by positional aggregate initialisation, so the order of the
// braced members must match that struct's declaration order. A reordered member would land in the
// wrong field without any error.
WindowsDefenderStatusReport report_from(const MpComputerStatusSnapshot& s) {
  WindowsDefenderStatusReport report;
  report.protection = DefenderProtectionStatus{
      s.service_enabled,         s.antivirus_enabled,          s.real_time_protection_enabled,
      s.behavior_monitor_enabled, s.ioav_protection_enabled,    s.network_inspection_enabled,
      s.on_access_protection_enabled, s.signature_version,     s.signature_last_updated,
      s.quick_scan_age_days,     s.full_scan_age_days};
  // Only the three core components decide; a member Defender left out counts as not enabled.
  const bool core_enabled = s.service_enabled.value_or(false) && s.antivirus_enabled.value_or(false) &&
                            s.real_time_protection_enabled.value_or(false);
  // Example: service and antivirus true with real-time protection missing makes core_enabled
  // false, so the state is attention_required even though Defender never said it was disabled.
  report.state = core_enabled ? kEnabledState : kAttentionState;
  report.detail = core_enabled ? kEnabledDetail : kAttentionDetail;
  return report;
}

}  // namespace

WindowsDefenderStatusReport windows_defender_status_from(const powershell::CollectorResult& collected) {
  // A collector failure and a parse refusal are folded into one error text, so a single branch
  // below handles both.
  std::expected<MpComputerStatusSnapshot, std::string> snapshot =
      collected ? parse_mp_computer_status_snapshot(*collected) : std::unexpected(collected.error());
  WindowsDefenderStatusReport report;
  if (snapshot) {
    report = report_from(*snapshot);
  } else {
    // The reason goes only to the log. The report keeps the default protection, with every member
    // absent, plus the unavailable state and detail.
    common::log::warn(kLogTarget, "Microsoft Defender status is unavailable: {}", snapshot.error());
    report.state = kUnavailableState;
    report.detail = kUnavailableDetail;
  }
  // Taken once the collector has finished, so the time says when the answer was complete.
  report.generated_at = platform::time::format_rfc3339(platform::time::now());
  return report;
}

WindowsDefenderStatusReport current_windows_defender_status() {
  // Runs the collector anew on each call; nothing is cached between reports.
  return windows_defender_status_from(collect_windows_defender_snapshot());
}

WindowsDefenderStatusReport current_windows_defender_status(const powershell::SystemDirectoryLocator& locate) {
  // Same path as above, but PowerShell is looked up under the folder the locator returns.
  return windows_defender_status_from(powershell::run_collector(defender_collector_instance(), locate));
}

Result<std::string> windows_defender_report_json(const WindowsDefenderStatusReport& report) {
  auto text = common::json::to_pretty(report);
  // A serialisation failure is reported as a Parse error holding the codec's own text.
  if (!text) return KelvanorError::Parse(text.error().to_string());
  return std::move(*text);
}

}  // namespace kelvanor::audit::windows_defender
