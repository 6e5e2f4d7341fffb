/*
 * Reads the JSON snapshot that the PowerShell WMI collector prints and turns each command-line and
 * script consumer into findings. The Codec and Record specializations give the shared JSON reader
 * the snapshot's shape: list elements past the object limit are parsed and only counted, and event
 * filters and bindings are only checked to be valid JSON. The audit entry point runs the
 * collector, parses its output, checks the schema version and the per-class totals, and then hands
 * each kept consumer to audit_consumer. Each failing step adds one error line and ends the audit.
 */
#include "audit/persistence_wmi.hpp"

#include <fmt/format.h>

#include "audit/persistence_detail.hpp"
#include "base/ascii.hpp"
#include "common/json_codec.hpp"

namespace kelvanor::audit::persistence {
namespace {
// Any edit to the collector script must update this length, so a change to the script cannot go
// unnoticed.
static_assert(kWmiScript.size() == 942, "the collector script changed length");
}  // namespace
}  // namespace kelvanor::audit::persistence

namespace kelvanor::common::json {

namespace ap = audit::persistence;

// An element that is checked to be JSON and otherwise passed over.
template <>
struct Codec<ap::WmiUnexamined> {
  // Only checks that a whole valid value is there; the element keeps no data.
  static bool read(TextReader& r, ap::WmiUnexamined&) { return r.skip_value(); }
};

// The first kWmiObjectLimit elements are kept; the rest are read (so a malformed one is
// still refused) into one scratch element and only counted.
template <class T>
struct Codec<ap::WmiObjectList<T>> {
  // The element total counts every element, kept or not, so a list longer than the limit is still
  // measured exactly.
  static bool read(TextReader& r, ap::WmiObjectList<T>& out) {
    if (!r.begin_array()) return false;
    // Clears an earlier result so that a reused list starts empty.
    out = {};
    T scratch{};
    while (r.next_element()) {
      ++out.total;
      if (out.kept.size() < ap::kWmiObjectLimit) {
        out.kept.emplace_back();
        if (!Codec<T>::read(r, out.kept.back())) return false;
      } else {
        // Reset for each surplus element so that no field from the one before carries over.
        scratch = T{};
        if (!Codec<T>::read(r, scratch)) return false;
      }
    }
    // next_element also returns false on a parse error, so failed() tells a clean end from a
    // broken array.
    return !r.failed();
  }
};

template <>
struct Record<ap::WmiCommandConsumer> {
  using T = ap::WmiCommandConsumer;
  static constexpr std::string_view name = "WmiCommandConsumer";
  // Members are matched by their exact JSON names, and members not listed here are skipped rather
  // than refused.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto fields =
      std::tuple{defaulted("Name", &T::Name), defaulted("CommandLineTemplate", &T::CommandLineTemplate),
                 defaulted("ExecutablePath", &T::ExecutablePath)};
};

template <>
struct Record<ap::WmiScriptConsumer> {
  using T = ap::WmiScriptConsumer;
  static constexpr std::string_view name = "WmiScriptConsumer";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto fields = std::tuple{defaulted("Name", &T::Name), defaulted("ScriptingEngine", &T::ScriptingEngine),
                                            defaulted("ScriptText", &T::ScriptText)};
};

// The snapshot's top-level object has the same five keys that the collector script writes.
template <>
struct Record<ap::WmiSubscriptionSnapshot> {
  using T = ap::WmiSubscriptionSnapshot;
  static constexpr std::string_view name = "WmiSubscriptionSnapshot";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto fields =
      std::tuple{defaulted("schema_version", &T::schema_version), defaulted("filters", &T::filters),
                 defaulted("command_consumers", &T::command_consumers),
                 defaulted("script_consumers", &T::script_consumers), defaulted("bindings", &T::bindings)};
};

}  // namespace kelvanor::common::json

namespace kelvanor::audit::persistence {
namespace {

// Both the location recorded for this audit and the prefix of every consumer source.
constexpr std::string_view kLocation = "wmi://root/subscription";

// What distinguishes the two kinds of consumer in their findings.
struct ConsumerKind {
  std::string_view class_name;
  std::string_view unnamed_label;
  std::string_view rule_id;
  std::string_view reason;
  UserWritableTarget target;
};

constexpr ConsumerKind kCommandConsumer{
    "CommandLineEventConsumer", "Unnamed command consumer", "persistence.wmi_command_consumer",
    "Постоянный WMI consumer может запускать команду при системном событии. Kelvanor прочитал конфигурацию, но не "
    "запускал и не изменял её.",
    UserWritableTarget::WmiCommandLineConsumer};
constexpr ConsumerKind kScriptConsumer{
    "ActiveScriptEventConsumer", "Unnamed script consumer", "persistence.wmi_script_consumer",
    "Постоянный WMI consumer содержит сценарий, запускаемый системным событием. Kelvanor анализировал его только как "
    "текст.",
    UserWritableTarget::WmiScriptConsumer};

// The first and second values are the consumer's two command texts, for example ExecutablePath and
// CommandLineTemplate.
void audit_consumer(const ConsumerKind& kind, const std::optional<std::string>& name, const std::optional<std::string>& first,
                    const std::optional<std::string>& second, PersistenceAuditReport& report) {
  // The name is bounded and cleaned; an empty or absent one takes the kind's fallback label.
  const std::string label = powershell::bounded_label(name, kind.unnamed_label);
  const std::string source = wmi_consumer_source(kind.class_name, label);
  // Every consumer gets this medium finding, whatever it runs.
  detail::add_finding(report, kind.rule_id, "medium", source, label, kind.reason);
  // Both values always take part, an absent one as the empty text.
  const std::string values[] = {first.value_or(std::string()), second.value_or(std::string())};
  // Joined with one space, so the user-writable check sees the pair as a single command line.
  if (auto finding = user_writable_target_finding(kind.target, values[0] + " " + values[1], source, label)) {
    report.findings.push_back(std::move(*finding));
  }
  // The command heuristics then see each value on its own.
  detail::append_findings(report, findings_for_source(source, label, values));
}

}  // namespace

const powershell::CollectorInstance& wmi_collector_instance() {
  // Built once, on the first call, and then shared by every later run.
  static const powershell::CollectorInstance instance = powershell::wmi_collector_instance(kWmiScript);
  return instance;
}

powershell::CollectorResult collect_windows_wmi_snapshot() { return powershell::run_collector(wmi_collector_instance()); }

std::expected<WmiSubscriptionSnapshot, std::string> parse_wmi_subscription_snapshot(std::string_view bytes) {
  auto snapshot = common::json::from_text<WmiSubscriptionSnapshot>(bytes);
  // The JSON reader's error is kept after a fixed prefix, which becomes the audit's error line.
  if (!snapshot) return std::unexpected("invalid WMI snapshot JSON: " + snapshot.error().to_string());
  return std::move(*snapshot);
}

std::string wmi_consumer_source(std::string_view class_name, std::string_view label) {
  // Percent-encoding example: the label "My Consumer" becomes
  // ".../CommandLineEventConsumer/My%20Consumer", the space byte 0x20 written as "%20".
  std::string out = fmt::format("{}/{}/", kLocation, class_name);
  for (const char c : label) {
    // Tests single bytes, so each byte of a multibyte UTF-8 character is encoded separately.
    if (common::ascii::is_alpha(c) || common::ascii::is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(common::ascii::hex_digit(byte >> 4, common::ascii::HexCase::Upper));
      out.push_back(common::ascii::hex_digit(byte, common::ascii::HexCase::Upper));
    }
  }
  return out;
}

void audit_windows_wmi_subscriptions(PersistenceAuditReport& report) {
  // The default run uses the system's PowerShell; the overload below takes any collector, so a
  // caller can supply its own output.
  audit_windows_wmi_subscriptions(report, [] { return collect_windows_wmi_snapshot(); });
}

void audit_windows_wmi_subscriptions(PersistenceAuditReport& report, const WmiCollector& collect) {
  // The location is recorded first, so it is listed even when the collector fails.
  report.scanned_locations.emplace_back(kLocation);
  const powershell::CollectorResult output = collect();
  if (!output) {
    report.errors.push_back("Unable to audit WMI subscriptions: " + output.error());
    return;
  }
  auto snapshot = parse_wmi_subscription_snapshot(*output);
  if (!snapshot) {
    report.errors.push_back("Unable to audit WMI subscriptions: " + snapshot.error());
    return;
  }
  // Only the version the script writes is understood; any other version is reported in bounded
  // form and nothing is examined.
  if (snapshot->schema_version != "1.0") {
    report.errors.push_back("Unsupported WMI snapshot schema: " +
                            powershell::bounded_diagnostic(snapshot->schema_version, 512));
    return;
  }
  const std::pair<std::string_view, uint64_t> counts[] = {
      {"__EventFilter", snapshot->filters.total},
      {"CommandLineEventConsumer", snapshot->command_consumers.total},
      {"ActiveScriptEventConsumer", snapshot->script_consumers.total},
      {"__FilterToConsumerBinding", snapshot->bindings.total},
  };
  for (const auto& [class_name, total] : counts) {
    // The script asks for at most 4097 objects per class, so a total above 4096 means the class
    // held more than is examined.
    if (total > kWmiObjectLimit) {
      report.errors.push_back(
          fmt::format("WMI {} audit stopped at the {}-object safety limit", class_name, kWmiObjectLimit));
    }
  }
  // All four classes add to the inspected count, each capped at the limit: totals of 4097, 3, 0
  // and 3 add 4102.
  for (const auto& [class_name, total] : counts) report.inspected_items += std::min(total, kWmiObjectLimit);
  for (const auto& c : snapshot->command_consumers.kept) {
    // The executable path goes first, so the joined text reads as a program followed by its
    // template.
    audit_consumer(kCommandConsumer, c.Name, c.ExecutablePath, c.CommandLineTemplate, report);
  }
  for (const auto& s : snapshot->script_consumers.kept) {
    // For scripts, the engine name and the script text form the pair.
    audit_consumer(kScriptConsumer, s.Name, s.ScriptingEngine, s.ScriptText, report);
  }
}

}  // namespace kelvanor::audit::persistence
