// Services and drivers on the in-memory service database: which entries are examined, the
// findings for each kind of image path, and the lines of what could not be read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audit/persistence_registry.hpp"
#include "platform/memory_registry.hpp"

namespace {

namespace reg = kelvanor::platform::registry;
namespace ap = kelvanor::audit::persistence;

constexpr std::u16string_view kServices = u"SYSTEM\\CurrentControlSet\\Services";

// An empty optional means the value is not written at all, which differs from a written but empty
// one.
struct Service {
  std::u16string name;
  std::optional<uint32_t> start;
  std::optional<uint32_t> type;
  std::optional<std::u16string> image;
};

// subkey creates the service's own key. Start and Type are stored as REG_DWORD and ImagePath as
// REG_EXPAND_SZ, the types the readers accept.
void add(reg::MemoryRegistry& registry, const Service& s) {
  auto& key = registry.key(reg::kLocalMachine, kServices).subkey(s.name);
  if (s.start) key.set(u"Start", reg::kTypeDword, reg::dword_bytes(*s.start));
  if (s.type) key.set(u"Type", reg::kTypeDword, reg::dword_bytes(*s.type));
  if (s.image) key.set(u"ImagePath", reg::kTypeExpandString, reg::string_bytes(*s.image));
}

struct ServicesOutcome {
  std::vector<std::string> findings;  // "rule severity path", in report order
  std::vector<std::string> errors;
  // Count of services and drivers the audit examined.
  uint64_t inspected = 0;
};

ServicesOutcome audit_services(reg::MemoryRegistry& registry) {
  ap::PersistenceAuditReport report;
  // complete() is called as the whole audit would, so findings are sorted before they are
  // compared.
  ap::audit_windows_services(registry, report);
  report.complete();
  // Every service subkey opened during the audit must be closed again, on failure paths too.
  EXPECT_EQ(registry.open_key_count(), 0u) << "every key is closed";
  // Both locations are recorded on every run, even when the services key cannot be opened.
  EXPECT_EQ(report.scanned_locations,
            (std::vector<std::string>{"registry://HKLM/SYSTEM\\CurrentControlSet\\Services",
                                      "drivers://HKLM/SYSTEM\\CurrentControlSet\\Services"}));
  ServicesOutcome outcome{{}, report.errors, report.inspected_items};
  for (const auto& f : report.findings) {
    // The part after "://" is the service name, which must equal the label.
    EXPECT_EQ(f.path.substr(f.path.find("://") + 3), f.label);
    outcome.findings.push_back(fmt::format("{} {} {}", f.rule_id, f.severity, f.path));
  }
  return outcome;
}

// Only entries that start on their own are examined and counted; the image path then decides the
// findings, with severity depending on the kind and, for drivers, on the start value.
TEST(PersistenceServicesTest, EachStartedServiceAndDriverIsJudgedByItsImagePath) {
  struct Case {
    Service service;
    std::vector<std::string> findings;
    uint64_t inspected;
  };
  // Unquoted paths with a space, or an unquoted %ProgramFiles%, are flagged for .exe images but
  // not for a .dll. A missing or blank image is flagged for services, while a driver without one
  // gets no finding yet is counted. AppData paths are user-writable, and Temp adds
  // temporary_target. System driver paths in all shown forms pass; others are high at start 1 and
  // medium at start 2. Driver images must end in .sys before any arguments.
  const std::vector<Case> cases = {
      // Win32 services started by themselves (start below 3, a bit of 0x30 in the type).
      {{u"svc", 2, 0x10, u"C:\\Program Files\\Vendor App\\svc.exe -k x"},
       {"persistence.service_unquoted_path medium service://svc"}, 1},
      {{u"svc", 2, 0x20, u"\"C:\\Program Files\\Vendor App\\svc.exe\" -k x"}, {}, 1},
      {{u"svc", 2, 0x10, u"%ProgramFiles%\\Vendor\\svc.exe"}, {"persistence.service_unquoted_path medium service://svc"}, 1},
      {{u"svc", 2, 0x10, u"C:\\Program Files\\Vendor App\\svc.dll"}, {}, 1},
      {{u"svc", 2, 0x10, std::nullopt}, {"persistence.service_missing_image medium service://svc"}, 1},
      {{u"svc", 2, 0x10, u"   "}, {"persistence.service_missing_image medium service://svc"}, 1},
      {{u"svc", 2, 0x10, u"C:\\Users\\a\\AppData\\Roaming\\svc.exe"},
       {"persistence.service_user_writable_target medium service://svc"}, 1},
      {{u"svc", 2, 0x10, u"C:\\Users\\a\\AppData\\Local\\Temp\\svc.exe"},
       {"persistence.service_user_writable_target medium service://svc",
        "persistence.temporary_target medium service://svc"},
       1},
      // Not started by themselves: neither examined nor counted.
      {{u"svc", 3, 0x10, u"C:\\Users\\a\\svc.exe"}, {}, 0},
      {{u"svc", 4, 0x10, u"C:\\Users\\a\\svc.exe"}, {}, 0},
      {{u"svc", std::nullopt, 0x10, u"C:\\Users\\a\\svc.exe"}, {}, 0},
      // Drivers (start below 3, no bit of 0x30, a bit of 0x0b).
      {{u"drv", 1, 1, u"\\SystemRoot\\System32\\drivers\\x.sys"}, {}, 1},
      {{u"drv", 0, 2, u"system32\\DRIVERS\\x.sys"}, {}, 1},
      {{u"drv", 1, 8, u"\\??\\C:\\Windows\\System32\\drivers\\x.sys"}, {}, 1},
      {{u"drv", 1, 1, u"\"%SystemRoot%/System32/DriverStore/FileRepository/x.sys\""}, {}, 1},
      {{u"drv", 1, 1, u"C:\\Drivers\\x.sys"}, {"persistence.driver_non_system_target high driver://drv"}, 1},
      {{u"drv", 2, 1, u"C:\\Drivers\\x.sys"}, {"persistence.driver_non_system_target medium driver://drv"}, 1},
      {{u"drv", 1, 1, u"system32\\drivers\\x.dll"}, {"persistence.driver_unexpected_image high driver://drv"}, 1},
      {{u"drv", 1, 1, u"system32\\drivers\\x.sys /flag"}, {}, 1},
      {{u"drv", 1, 1, u"system32\\drivers\\x.sysx"}, {"persistence.driver_unexpected_image high driver://drv"}, 1},
      {{u"drv", 1, 1, u"C:\\Users\\a\\AppData\\x.sys"},
       {"persistence.driver_non_system_target high driver://drv",
        "persistence.driver_user_writable_target high driver://drv"},
       1},
      {{u"drv", 1, 1, std::nullopt}, {}, 1},
      // A driver type with a service bit is a service.
      {{u"both", 2, 0x11, u"C:\\Drivers\\x.sys"}, {}, 1},
      {{u"drv", 3, 1, u"C:\\Drivers\\x.dll"}, {}, 0},
      {{u"drv", 1, 0x4, u"C:\\Drivers\\x.dll"}, {}, 0},
  };
  for (const auto& c : cases) {
    reg::MemoryRegistry registry;
    add(registry, c.service);
    const ServicesOutcome outcome = audit_services(registry);
    // Missing values print as 0xFFFFFFFF for start and 0 for type, only in the failure message.
    const std::string label = fmt::format("start {} type {} image {}", c.service.start.value_or(0xFFFFFFFF),
                                          c.service.type.value_or(0), c.service.image.has_value());
    EXPECT_EQ(outcome.findings, c.findings) << label;
    EXPECT_TRUE(outcome.errors.empty()) << label;
    EXPECT_EQ(outcome.inspected, c.inspected) << label;
  }
}

TEST(PersistenceServicesTest, WhatCannotBeReadIsNamedAndTheRestIsStillExamined) {
  reg::MemoryRegistry registry;
  // A plain C:\Users path already counts as user-writable for a service.
  add(registry, {u"first", 2, 0x10, u"C:\\Users\\a\\svc.exe"});
  registry.key(reg::kLocalMachine, kServices).subkey(u"locked").fail_open(5);
  // Three faults on one service: Start stored as a QWORD fails with 234, Type's query is made to
  // fail with 5, and the odd-length ImagePath fails with 13. Each value gets its own line, and the
  // service is not counted.
  registry.key(reg::kLocalMachine, kServices)
      .subkey(u"odd")
      .set(u"Start", reg::kTypeQword, reg::qword_bytes(2))
      .set(u"Type", reg::kTypeDword, reg::dword_bytes(0x10))
      .set(u"ImagePath", reg::kTypeString, reg::string_bytes(u"x") + "y")
      .fail_query(u"Type", 5);
  // kMoreData on the name at index 3 is reported as an oversized name, and the enumeration
  // continues at index 4, so "hidden-by-the-long-name" is never examined.
  registry.key(reg::kLocalMachine, kServices).fail_subkey_at(3, reg::kMoreData);
  add(registry, {u"hidden-by-the-long-name", 2, 0x10, u"C:\\x.exe"});  // index 3 answers 234 instead
  add(registry, {u"last", 1, 1, u"C:\\Drivers\\x.sys"});
  const ServicesOutcome outcome = audit_services(registry);
  EXPECT_EQ(outcome.findings, (std::vector<std::string>{"persistence.driver_non_system_target high driver://last",
                                                        "persistence.service_user_writable_target medium service://first"}));
  EXPECT_EQ(outcome.errors, (std::vector<std::string>{"Unable to inspect Windows Service locked: error 5",
                                                      "Unable to read ImagePath for Windows Service odd: error 13",
                                                      "Unable to read Start for Windows Service odd: error 234",
                                                      "Unable to read Type for Windows Service odd: error 5",
                                                      "Skipped oversized Windows Service name at index 3"}));
  // Only first and last were examined; locked, odd and the skipped name add errors only.
  EXPECT_EQ(outcome.inspected, 2u);

  // An enumeration that fails takes back everything it had added.
  registry.key(reg::kLocalMachine, kServices).fail_subkey_at(5, 1018);
  const ServicesOutcome failed = audit_services(registry);
  EXPECT_TRUE(failed.findings.empty());
  // The single line names the whole services key with the code.
  EXPECT_EQ(failed.errors,
            std::vector<std::string>{"Unable to read HKLM\\SYSTEM\\CurrentControlSet\\Services: Windows error 1018"});
  EXPECT_EQ(failed.inspected, 0u);

  reg::MemoryRegistry denied;
  // Opening the services key itself fails, so the error names the key and no service is examined.
  denied.key(reg::kLocalMachine, kServices).fail_open(5);
  EXPECT_EQ(audit_services(denied).errors,
            std::vector<std::string>{"Unable to read HKLM\\SYSTEM\\CurrentControlSet\\Services: Windows error 5"});
  // Each call builds a new report, so the second run repeats the first.
  EXPECT_EQ(audit_services(denied).findings.size(), 0u);
}

// The subkeys have no values and so are never examined; only the limit line differs. 16383 names
// end the enumeration normally, while at 16384 the limit line appears even though no further name
// exists.
TEST(PersistenceServicesTest, TheEnumerationStopsAtItsLimitEvenWhenNothingFollows) {
  for (const uint32_t count : {16383u, 16384u}) {
    reg::MemoryRegistry registry;
    auto& services = registry.key(reg::kLocalMachine, kServices);
    for (uint32_t i = 0; i < count; ++i) {
      const std::string name = fmt::format("s{}", i);
      services.subkey(std::u16string(name.begin(), name.end()));
    }
    const ServicesOutcome outcome = audit_services(registry);
    const std::vector<std::string> limit_line = {"Windows Service audit stopped at the 16384-service safety limit"};
    EXPECT_EQ(outcome.errors, count == 16384 ? limit_line : std::vector<std::string>{}) << count;
  }
}

}  // namespace
