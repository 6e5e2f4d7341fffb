// WMI subscriptions from snapshot documents as the collector would print them: findings,
// counts, the schema check, the object limit and every way a document is refused.
#include "audit/persistence_wmi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

namespace ap = kelvanor::audit::persistence;

// Gathers one audit's result in comparable form, so a whole case is checked by a single EXPECT_EQ
// through the defaulted equality, and any extra or missing finding or error fails it.
struct WmiOutcome {
  std::vector<std::string> findings;  // "rule severity path label", in the completed report's order
  std::vector<std::string> errors;
  // Holds only what this audit added, since audit_wmi subtracts the 10 items it preset.
  uint64_t inspected = 0;
  bool operator==(const WmiOutcome&) const = default;
};

// Google Test finds this through argument-dependent lookup, so a failed comparison lists each
// finding and error on its own line.
void PrintTo(const WmiOutcome& o, std::ostream* os) {
  for (const auto& f : o.findings) *os << "\n  finding " << f;
  for (const auto& e : o.errors) *os << "\n  error " << e;
  *os << "\n  inspected " << o.inspected;
}

// Runs the audit with a collector lambda that hands back the given result instead of starting
// PowerShell, then completes the report before anything is read from it.
WmiOutcome audit_wmi(const kelvanor::audit::powershell::CollectorResult& collected) {
  ap::PersistenceAuditReport report;
  report.inspected_items = 10;  // what earlier locations counted stays
  ap::audit_windows_wmi_subscriptions(report, [&] { return collected; });
  // Findings are read after complete(), so each expected list follows the completed report's
  // order. In the unnamed-consumer case the script consumer comes first, although the document
  // lists the command consumers first.
  report.complete();
  // Every case passes through here, including refused documents and failed collectors, so the
  // location is expected to be recorded once whatever the outcome.
  EXPECT_EQ(report.scanned_locations, std::vector<std::string>{"wmi://root/subscription"});
  // Subtracting the preset 10 also checks that the audit adds to inspected_items. Had it reset the
  // counter, 4 new items would give 4 - 10, which wraps around in uint64_t and fails the
  // comparison.
  WmiOutcome outcome{{}, report.errors, report.inspected_items - 10};
  for (const auto& f : report.findings) {
    // Labels may contain spaces, so the joined string is compared whole and never split back into
    // fields.
    outcome.findings.push_back(fmt::format("{} {} {} {}", f.rule_id, f.severity, f.path, f.label));
  }
  return outcome;
}

// Doubled braces are fmt's escape for literal ones, so snapshot("\"filters\":[]") gives
// {"schema_version":"1.0","filters":[]}.
std::string snapshot(std::string_view members) { return fmt::format("{{\"schema_version\":\"1.0\",{}}}", members); }

// Builds a JSON array of `count` identical named objects, with a comma before every one but the
// first. objects(0) is "[]" and objects(2) is [{"Name":"f"},{"Name":"f"}].
std::string objects(size_t count) {
  std::string list = "[";
  for (size_t i = 0; i < count; ++i) list += i == 0 ? "{\"Name\":\"f\"}" : ",{\"Name\":\"f\"}";
  return list + "]";
}

// A snapshot whose one filter nests arrays so that the document has `levels` levels in all.
std::string nested(size_t levels) {
  // The outer object and the filters array are two of the levels, so levels - 2 bracket pairs go
  // inside. For example, nested(4) is {"schema_version":"1.0","filters":[[[]]]}. Callers pass at
  // least 2.
  return snapshot("\"filters\":[" + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "]");
}

// Finding paths are these prefixes followed by the consumer's percent-encoded name.
const std::string kCommands = "wmi://root/subscription/CommandLineEventConsumer/";
const std::string kScripts = "wmi://root/subscription/ActiveScriptEventConsumer/";

TEST(PersistenceWmiTest, SnapshotsGiveTheirFindingsCountsAndLines) {
  struct Case {
    const char* name;
    std::string document;
    WmiOutcome expected;
  };
  const std::string invalid = "Unable to audit WMI subscriptions: invalid WMI snapshot JSON: ";
  // Inspected counts add up across the four lists: two filters, one binding and one command
  // consumer give 4. 5000 filters stop at 4096 with one error, while exactly 4096 bindings pass
  // with none. A script consumer written as an array instead of an object is still counted and
  // labelled.
  const Case cases[] = {
      {"an empty snapshot", snapshot("\"filters\":[],\"command_consumers\":[],\"script_consumers\":[],\"bindings\":[]"),
       {}},
      {"a command consumer with an encoded PowerShell command; filters and bindings are only counted",
       snapshot("\"filters\":[{\"Name\":\"a\"},{\"Name\":\"b\"}],\"bindings\":[{\"Filter\":1,\"Consumer\":2}],"
                "\"command_consumers\":[{\"Name\":\"Updater\",\"CommandLineTemplate\":\"powershell.exe -enc AAAA\","
                "\"ExecutablePath\":null}]"),
       {{"persistence.encoded_command medium " + kCommands + "Updater Updater",
         "persistence.shell_interpreter low " + kCommands + "Updater Updater",
         "persistence.wmi_command_consumer medium " + kCommands + "Updater Updater"},
        {},
        4}},
      {"a script consumer naming a user folder",
       snapshot("\"script_consumers\":[{\"Name\":\"S\",\"ScriptingEngine\":\"VBScript\","
                "\"ScriptText\":\"Set f = GetFile(\\\"C:\\\\Users\\\\Public\\\\x.vbs\\\")\"}]"),
       {{"persistence.wmi_script_consumer medium " + kScripts + "S S",
         "persistence.wmi_user_writable_target medium " + kScripts + "S S"},
        {},
        1}},
      {"consumers without a name, with a null name or a blank one get the kind's label",
       snapshot("\"command_consumers\":[{},{\"Name\":null},{\"Name\":\" \\t\\n\"}],"
                "\"script_consumers\":[[null,\"JScript\"]]"),
       {{"persistence.wmi_script_consumer medium " + kScripts + "Unnamed%20script%20consumer Unnamed script consumer",
         "persistence.wmi_command_consumer medium " + kCommands + "Unnamed%20command%20consumer Unnamed command consumer",
         "persistence.wmi_command_consumer medium " + kCommands + "Unnamed%20command%20consumer Unnamed command consumer",
         "persistence.wmi_command_consumer medium " + kCommands + "Unnamed%20command%20consumer Unnamed command consumer"},
        {},
        4}},
      {"a name is percent-encoded in the path and kept readable in the label",
       snapshot("\"command_consumers\":[{\"Name\":\"a/é\\nb~_.-\"}]"),
       {{"persistence.wmi_command_consumer medium " + kCommands + "a%2F%C3%A9%20b~_.- a/é b~_.-"}, {}, 1}},
      {"more objects of a class than the limit", snapshot("\"filters\":" + objects(5000)),
       {{}, {"WMI __EventFilter audit stopped at the 4096-object safety limit"}, 4096}},
      {"exactly the limit", snapshot("\"bindings\":" + objects(4096)), {{}, {}, 4096}},
      {"another schema", "{\"schema_version\":\"2.0\",\"filters\":[{}]}",
       {{}, {"Unsupported WMI snapshot schema: 2.0"}, 0}},
      {"no schema", "{\"command_consumers\":[{\"Name\":\"x\"}]}", {{}, {"Unsupported WMI snapshot schema: "}, 0}},
      {"members the record does not list are ignored", snapshot("\"extra\":{\"a\":[1,2]},\"filters\":[1]"),
       {{}, {}, 1}},
  };
  // The case name is printed on failure, telling which row of the table broke.
  for (const auto& c : cases) EXPECT_EQ(audit_wmi(c.document), c.expected) << c.name;
}

TEST(PersistenceWmiTest, DocumentsThatAreNoSnapshotAndFailedCollectorsAreOneLineEach) {
  const std::string prefix = "Unable to audit WMI subscriptions: ";
  struct Case {
    std::string document;
    std::string starts_with;
  };
  // Each document here is refused whole, with one error, no findings and nothing counted.
  // nested(128) is the first depth refused, and the line after the loop shows that 127 is
  // accepted.
  const Case refused[] = {
      {"{\"schema_version\":\"1.0\",\"filters\":null}", "invalid WMI snapshot JSON: invalid type: null, expected a sequence"},
      {"{\"schema_version\":\"1.0\",\"command_consumers\":[\"x\"]}",
       "invalid WMI snapshot JSON: invalid type: string \"x\", expected struct WmiCommandConsumer"},
      {"{\"schema_version\":\"1.0\",\"schema_version\":\"1.0\"}", "invalid WMI snapshot JSON: duplicate field"},
      {"{\"schema_version\":\"1.0\",\"script_consumers\":[[null,null,null,null]]}", "invalid WMI snapshot JSON: "},
      {"{\"schema_version\":\"1.0\"} {}", "invalid WMI snapshot JSON: trailing characters"},
      {"", "invalid WMI snapshot JSON: EOF while parsing a value"},
      {nested(128), "invalid WMI snapshot JSON: recursion limit exceeded"},
  };
  for (const auto& c : refused) {
    const WmiOutcome outcome = audit_wmi(c.document);
    ASSERT_EQ(outcome.errors.size(), 1u) << c.document;
    // Only the start of each message is fixed, so the row with four nulls pins nothing past the
    // prefix.
    EXPECT_TRUE(outcome.errors[0].starts_with(prefix + c.starts_with)) << outcome.errors[0];
    EXPECT_TRUE(outcome.findings.empty());
    EXPECT_EQ(outcome.inspected, 0u);
  }
  // 127 levels are still a snapshot: one filter, never looked into.
  EXPECT_EQ(audit_wmi(nested(127)), (WmiOutcome{{}, {}, 1}));

  // A collector failure reaches the report as one error, with its text kept after the prefix. The
  // std::unexpected converts to the CollectorResult that audit_wmi takes.
  const WmiOutcome timed_out = audit_wmi(std::unexpected(std::string("collector exceeded the 15-second timeout")));
  EXPECT_EQ(timed_out.errors, std::vector<std::string>{prefix + "collector exceeded the 15-second timeout"});

  // On this system there is no PowerShell to ask: the location says so.
  ap::PersistenceAuditReport report;
  // Without a collector argument the audit asks the system's PowerShell, and the system-directory
  // error surfaces under the same prefix.
  ap::audit_windows_wmi_subscriptions(report);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_TRUE(report.errors[0].starts_with(prefix + "unable to resolve the Windows system directory: "))
      << report.errors[0];
}

// The WMI audit runs this instance, whose script is the fixed kWmiScript. The length check pins
// the text, so any edit that changes its size has to be reflected here.
TEST(PersistenceWmiTest, TheCollectorRunsTheFixedScriptUnderItsLimits) {
  const auto& instance = ap::wmi_collector_instance();
  EXPECT_EQ(instance.script, ap::kWmiScript);
  EXPECT_EQ(instance.script.size(), 942u);
  EXPECT_EQ(instance.deadline, std::chrono::seconds(15));
  // 4194304 is 4 × 1024 × 1024 bytes.
  EXPECT_EQ(instance.byte_cap, 4194304u);
}

}  // namespace
