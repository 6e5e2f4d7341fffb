// Sealed plans: creation, the order of the verification texts, the lifetime at its edges,
// and the strict document form.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "common/json_writer.hpp"
#include "disk_analyzer/system_cleanup/seal.hpp"
#include "platform/time.hpp"
#include "system_cleanup/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = kelvanor::disk_analyzer::system_cleanup;
namespace ptime = kelvanor::platform::time;
using kelvanor::testing::TempDir;
using kelvanor::testing::system_cleanup::WindowsFolder;

// A plan edited and sealed again, so that only the checks before the seal can refuse it.
sc::SystemCleanupPlan resealed(sc::SystemCleanupPlan plan) {
  // Recomputes the digest over the edited plan and derives a matching token from it. The integrity
  // check then passes, and only the other checks can refuse the plan.
  plan.integrity_sha256 = sc::calculate_plan_integrity(plan).value();
  plan.confirmation_token = sc::confirmation_token(plan.integrity_sha256);
  return plan;
}

class SystemCleanupPlanTest : public ::testing::Test {
 protected:
  // dir is declared before windows, so it is built first and the folder can be made inside it.
  SystemCleanupPlanTest() : windows(dir) {}
  // Plans come from the fixture host, so the command points at the copied executable in the test's
  // folder.
  sc::SystemCleanupPlan fresh() {
    auto plan = sc::create_system_cleanup_plan("windows-component-store", windows.host());
    EXPECT_TRUE(plan) << plan.error().display();
    return *plan;
  }
  // Verification uses the same host, so the plan is compared with whatever executable the folder
  // holds now.
  std::string verify_text(const sc::SystemCleanupPlan& plan) {
    auto verified = sc::verify_system_cleanup_plan(plan, windows.host());
    return verified ? "accepted" : verified.error().display();
  }
  TempDir dir;
  WindowsFolder windows;
};

TEST_F(SystemCleanupPlanTest, AFreshPlanIsSealedForOneDay) {
  const sc::SystemCleanupPlan plan = fresh();
  EXPECT_EQ(verify_text(plan), "accepted");
  const auto created = ptime::parse_rfc3339(plan.created_at).value();
  const auto expires = ptime::parse_rfc3339(plan.expires_at).value();
  // The expiry is exactly one day later: 86400 seconds, with the same fractional part.
  EXPECT_EQ(expires.seconds - created.seconds, 86400);
  EXPECT_EQ(expires.nanos, created.nanos);
  EXPECT_TRUE(plan.created_at.ends_with("+00:00"));
  EXPECT_EQ(plan.integrity_sha256.size(), 64u);
  // 35 characters: the 23-character "CONFIRM-SYSTEM-CLEANUP-" prefix plus the first 12 digest
  // characters, upper-cased.
  EXPECT_EQ(plan.confirmation_token.size(), 35u);
  std::string upper = plan.integrity_sha256.substr(0, 12);
  kelvanor::common::ascii::upper_in_place(upper);
  EXPECT_EQ(plan.confirmation_token, "CONFIRM-SYSTEM-CLEANUP-" + upper);
  EXPECT_EQ(plan.command.program, windows.executable.string());
  EXPECT_EQ(plan.estimated_managed_bytes_upper_bound, 0u);
  // The warning must be the fixed text, which is pinned here by its length.
  EXPECT_EQ(plan.warning.size(), 167u);
}

TEST_F(SystemCleanupPlanTest, CreationRefusesBadIdsBeforeTheLookupAndAMissingExecutable) {
  // Upper case, an empty id and a 65-character id all fail the form check. The error says
  // "invalid" rather than "unknown", because the form is checked before the adapter is looked up.
  for (const std::string& id : std::vector<std::string>{"WINDOWS-COMPONENT-STORE", "", std::string(65, 'a')}) {
    auto plan = sc::create_system_cleanup_plan(id, windows.host());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().display(), "Configuration error: system cleanup adapter ID is invalid");
  }
  // A well-formed id that no adapter matches passes the form check and is refused at lookup for
  // the windows platform.
  auto unknown = sc::create_system_cleanup_plan("linux-apt-cache", windows.host());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Platform unsupported: unknown system cleanup adapter for windows: linux-apt-cache");
  // Once the executable is gone, the known adapter is reported unavailable rather than unknown.
  fs::remove(windows.executable);
  auto unavailable = sc::create_system_cleanup_plan("windows-component-store", windows.host());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().display(),
            "Platform unsupported: system cleanup adapter is unavailable: windows-component-store");
}

TEST_F(SystemCleanupPlanTest, VerificationRefusesInItsOrder) {
  const std::string unsupported = "Configuration error: unsupported or incompatible system cleanup plan";
  const std::string mismatch = "Configuration error: system cleanup plan no longer matches the built-in adapter policy";
  const std::string integrity = "Configuration error: system cleanup plan integrity check failed";
  const std::string lifetime = "Configuration error: system cleanup plan lifetime is invalid";
  using Edit = std::function<void(sc::SystemCleanupPlan&)>;
  // Moves an RFC 3339 time by whole seconds, then by nanoseconds, carrying across the second
  // boundary. For example, nanos 0 shifted by -1 becomes 999999999, and one second is taken away.
  auto shift = [](std::string& text, int64_t seconds, int64_t nanos = 0) {
    auto at = ptime::parse_rfc3339(text).value();
    at = *ptime::add_seconds(at, seconds);
    int64_t n = static_cast<int64_t>(at.nanos) + nanos;
    if (n < 0) n += 1'000'000'000, at.seconds -= 1;
    if (n >= 1'000'000'000) n -= 1'000'000'000, at.seconds += 1;
    at.nanos = static_cast<uint32_t>(n);
    text = ptime::format_rfc3339(at);
  };
  // Cases left unsealed keep the old digest, so changing the id, moving both times together,
  // changing the estimate or altering just the token all end at the integrity check. Resealed
  // cases pass the digest and reach the field checks, including the one-day lifetime exact to the
  // nanosecond and the comparison with the built-in adapter policy.
  const struct {
    const char* name;
    Edit edit;
    bool reseal;
    std::string expected;
  } cases[] = {
      {"plan id another uuid", [](auto& p) { p.plan_id = "00000000-0000-4000-8000-000000000000"; }, false, integrity},
      {"both times moved", [&](auto& p) { shift(p.created_at, 60), shift(p.expires_at, 60); }, false, integrity},
      {"estimate", [](auto& p) { p.estimated_managed_bytes_upper_bound = 5; }, false, integrity},
      {"token only", [](auto& p) { p.confirmation_token[23] = p.confirmation_token[23] == 'A' ? 'B' : 'A'; }, false,
       integrity},
      {"upper-case digest", [](auto& p) { kelvanor::common::ascii::upper_in_place(p.integrity_sha256); },
       false, integrity},
      {"plan id not a uuid", [](auto& p) { p.plan_id = "plan-1"; }, true, unsupported},
      {"schema 1.1", [](auto& p) { p.schema_version = "1.1"; }, true, unsupported},
      {"platform linux", [](auto& p) { p.platform = "linux"; }, true, unsupported},
      {"engine version", [](auto& p) { p.engine_version = "0.2.0"; }, true, unsupported},
      {"created not a time", [](auto& p) { p.created_at = "yesterday"; }, true,
       "Configuration error: system cleanup plan timestamp is invalid"},
      {"expires not a time", [](auto& p) { p.expires_at = "tomorrow"; }, true,
       "Configuration error: system cleanup plan expiry is invalid"},
      {"one nanosecond longer", [&](auto& p) { shift(p.expires_at, 0, 1); }, true, lifetime},
      {"one nanosecond shorter", [&](auto& p) { shift(p.expires_at, 0, -1); }, true, lifetime},
      {"expiry before creation", [&](auto& p) { shift(p.expires_at, -2 * 86400); }, true, lifetime},
      {"adapter id form", [](auto& p) { p.adapter_id = "Windows"; }, true,
       "Configuration error: system cleanup adapter ID is invalid"},
      {"adapter unknown", [](auto& p) { p.adapter_id = "other"; }, true,
       "Platform unsupported: unknown system cleanup adapter for windows: other"},
      {"title", [](auto& p) { p.title += "!"; }, true, mismatch},
      {"rollback claimed", [](auto& p) { p.rollback_supported = true; }, true, mismatch},
      {"elevation", [](auto& p) { p.requires_elevation = false; }, true, mismatch},
      {"warning", [](auto& p) { p.warning = "ok"; }, true, mismatch},
      {"argument added", [](auto& p) { p.command.arguments.push_back("/ResetBase"); }, true, mismatch},
      {"program", [](auto& p) { p.command.program = "/bin/sh"; }, true, mismatch},
      {"executable digest", [](auto& p) { p.command.executable_sha256 = std::string(64, '0'); }, true, mismatch},
  };
  // One plan is created, and each case edits its own copy of it.
  const sc::SystemCleanupPlan plan = fresh();
  for (const auto& c : cases) {
    sc::SystemCleanupPlan edited = plan;
    c.edit(edited);
    if (c.reseal) edited = resealed(edited);
    EXPECT_EQ(verify_text(edited), c.expected) << c.name;
  }
}

TEST_F(SystemCleanupPlanTest, TheLifetimeComparesInstantsWhateverTheOffset) {
  sc::SystemCleanupPlan plan = fresh();
  const auto expires = ptime::parse_rfc3339(plan.expires_at).value();
  // The same instant two hours east of UTC.
  const std::string east = ptime::format_rfc3339(*ptime::add_seconds(expires, 7200));
  // The time was moved 7200 seconds forward, and its 6-character "+00:00" suffix becomes "+02:00".
  // For example, 10:00+00:00 becomes 12:00+02:00, the same instant.
  plan.expires_at = east.substr(0, east.size() - 6) + "+02:00";
  // The envelope check accepts this, because it compares instants rather than text.
  EXPECT_TRUE(sc::verify_plan_envelope(plan));
  // The text changed, so the seal no longer holds.
  EXPECT_EQ(verify_text(plan), "Configuration error: system cleanup plan integrity check failed");
}

TEST_F(SystemCleanupPlanTest, AReplacedOrRemovedExecutableInvalidatesEveryPlan) {
  const sc::SystemCleanupPlan plan = fresh();
  fs::remove(windows.executable);
  // A different binary in the same place changes the executable's digest, and a removed one leaves
  // nothing to match. Either way the plan no longer fits the policy.
  fs::copy_file("/bin/true", windows.executable);
  const std::string mismatch = "Configuration error: system cleanup plan no longer matches the built-in adapter policy";
  EXPECT_EQ(verify_text(plan), mismatch);
  fs::remove(windows.executable);
  EXPECT_EQ(verify_text(plan), mismatch);
}

TEST_F(SystemCleanupPlanTest, AWrittenPlanReadsBackEqual) {
  const sc::SystemCleanupPlan plan = fresh();
  std::string text;
  kelvanor::common::json::StringSink sink(text);
  ASSERT_TRUE(plan.serialize(sink));
  // Written with a trailing newline, which the file reader must accept.
  const fs::path file = dir.write("plan.json", text + "\n");
  auto read = sc::read_system_cleanup_plan_file(file);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, plan);
  // The compact forms must also match byte for byte, not just compare equal as structures.
  EXPECT_EQ(sc::plan_to_compact(*read).value(), sc::plan_to_compact(plan).value());
  EXPECT_EQ(verify_text(*read), "accepted");
}

TEST(SystemCleanupPlanDocument, CompactFormIsExact) {
  sc::SystemCleanupPlan plan;
  // A whole-second instant, expected to be printed with no fractional digits.
  plan.created_at = ptime::format_rfc3339(ptime::Instant{1'785'600'000, 0});
  plan.command.program = "C:\\Windows\\System32\\dism.exe";
  plan.warning = std::string(sc::kPlanWarning);
  const std::string compact = sc::plan_to_compact(plan).value();
  // The backslashes in the program path appear escaped in the JSON.
  EXPECT_NE(compact.find(R"("program":"C:\\Windows\\System32\\dism.exe")"), std::string::npos) << compact;
  EXPECT_NE(compact.find(std::string(sc::kPlanWarning)), std::string::npos);
  EXPECT_NE(compact.find(R"("created_at":"2026-08-01T16:00:00+00:00")"), std::string::npos) << compact;
  // An absent estimate is still written, as an explicit null.
  EXPECT_NE(compact.find(R"("estimated_managed_bytes_upper_bound":null,)"), std::string::npos);
  plan.warning.clear();
  const std::string plain = sc::plan_to_compact(plan).value();
  // Once the warning is emptied, the compact text has no spaces or newlines, so the spaces seen
  // before came only from the warning.
  EXPECT_EQ(plain.find(' '), std::string::npos) << plain;
  EXPECT_EQ(plain.find('\n'), std::string::npos);
}

TEST(SystemCleanupPlanDocument, TheReaderIsStrict) {
  sc::SystemCleanupPlan plan;
  plan.schema_version = "1.0";
  // A single argument keeps the arguments array from being empty. The other fields keep their
  // defaults.
  plan.command.arguments = {"/Online"};
  const std::string object = sc::plan_to_compact(plan).value();
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = object;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  auto message = [](const std::string& text) {
    auto read = sc::parse_system_cleanup_plan(text);
    return read ? std::string("read") : read.error().message();
  };
  const std::string prefix = "invalid disk system cleanup artifact JSON: ";

  // The estimate may be left out and reads as null. The warning, even when empty, may not.
  EXPECT_EQ(message(with(R"("estimated_managed_bytes_upper_bound":null,)", "")), "read");
  EXPECT_TRUE(message(with(R"("warning":"",)", "")).starts_with(prefix + "missing field `warning` at line 1 column "));
  // Unknown keys are refused both at the top level and inside the command object. Each message
  // lists the expected keys of that object.
  EXPECT_TRUE(message(with(R"({"schema_version")", R"({"extra":1,"schema_version")"))
                  .starts_with(prefix + "unknown field `extra`, expected one of `schema_version`, `document_type`"));
  EXPECT_TRUE(message(with(R"("program")", R"("shell":"sh","program")"))
                  .starts_with(prefix + "unknown field `shell`, expected one of `program`, `arguments`, "
                                        "`executable_sha256` at line 1"));
  // A repeated key is refused instead of letting one value win.
  EXPECT_TRUE(message(with(R"("title":"")", R"("title":"","title":"")"))
                  .starts_with(prefix + "duplicate field `title`"));
  // The estimate must be an unsigned integer, so -1 and 1.5 are both refused.
  for (const char* estimate : {"-1", "1.5"}) {
    EXPECT_TRUE(message(with("\"estimated_managed_bytes_upper_bound\":null",
                             std::string("\"estimated_managed_bytes_upper_bound\":") + estimate))
                    .starts_with(prefix))
        << estimate;
  }
  // A boolean field does not accept the string "true".
  EXPECT_TRUE(message(with(R"("requires_elevation":false)", R"("requires_elevation":"true")")).starts_with(prefix));
  // Anything after the object other than whitespace is refused, while trailing whitespace alone is
  // accepted.
  EXPECT_TRUE(message(object + " {}").starts_with(prefix + "trailing characters"));
  EXPECT_TRUE(message(object + "x").starts_with(prefix + "trailing characters"));
  EXPECT_EQ(message(object + " \t\r\n"), "read");

  // The values in declaration order read like the object; one short fails with the count.
  const auto tree = nlohmann::ordered_json::parse(object);
  // ordered_json keeps key order, so this array lists the values in the order the compact text
  // wrote them. The reader accepts that array as the plan. With the last value dropped, 18 of the
  // 19 elements remain, and the read fails with that count.
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (const auto& [key, value] : tree.items()) values.push_back(value);
  auto as_array = sc::parse_system_cleanup_plan(values.dump());
  ASSERT_TRUE(as_array) << as_array.error().display();
  EXPECT_EQ(*as_array, *sc::parse_system_cleanup_plan(object));
  values.erase(values.size() - 1);
  EXPECT_TRUE(message(values.dump())
                  .starts_with(prefix + "invalid length 18, expected struct SystemCleanupPlan with 19 elements"));
}

}  // namespace
