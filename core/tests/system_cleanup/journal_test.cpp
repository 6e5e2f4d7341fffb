// The execution journal document: each verification text in its order, and the reader.
#include <gtest/gtest.h>

#include <functional>

#include "base/ascii.hpp"
#include "disk_analyzer/system_cleanup/journal.hpp"
#include "platform/uuid.hpp"

namespace {

namespace sc = kelvanor::disk_analyzer::system_cleanup;
using Status = sc::SystemCleanupExecutionStatus;

// Seals a copy and returns it. If sealing fails, the test fails, but the journal is still
// returned, so the case that used it still runs and reports its verdict.
sc::SystemCleanupExecutionReport sealed(sc::SystemCleanupExecutionReport j) {
  EXPECT_TRUE(sc::seal_execution(j));
  return j;
}

// A sealed intent journal as the execution writes it.
sc::SystemCleanupExecutionReport intent() {
  // Status stays at its default, which the reader test shows is written as "running". Finish time,
  // exit code and excerpts stay empty, as a running journal requires.
  sc::SystemCleanupExecutionReport j;
  j.schema_version = "1.0";
  j.document_type = "kelvanor.disk-system-cleanup.execution";
  // New random v4 ids on each call, so no case depends on a particular id, only on its form.
  j.execution_id = kelvanor::platform::uuid::new_v4().to_string();
  j.plan_id = kelvanor::platform::uuid::new_v4().to_string();
  // 64 lower-case hex characters, the form a plan digest must take. The upper-case and
  // 63-character edits below are refused as metadata.
  j.plan_integrity_sha256 = std::string(64, 'a');
  j.adapter_id = "windows-component-store";
  j.provider = "dism";
  j.started_at = "2026-08-01T10:00:00.250+00:00";
  j.estimated_managed_bytes_upper_bound = 0;
  j.message = "Intent journaled before starting the native cleanup command";
  // Takes the library's own limitation list, so changing its second entry alters sealed content.
  j.limitations = sc::execution_limitations();
  return sealed(j);
}

// Copies the intent journal, sets a final status, finish time, exit code and excerpt, then seals
// it again. The result verifies unless the status and code disagree.
sc::SystemCleanupExecutionReport finished(Status status, std::optional<int32_t> code) {
  sc::SystemCleanupExecutionReport j = intent();
  j.status = status;
  j.finished_at = "2026-08-01T10:05:00+00:00";
  j.exit_code = code;
  j.stdout_excerpt = "done";
  return sealed(j);
}

// Reduces verification to one string: "accepted" or the error message, so each case compares with
// a single EXPECT_EQ.
std::string verdict(const sc::SystemCleanupExecutionReport& j) {
  auto verified = sc::verify_system_cleanup_execution(j);
  return verified ? "accepted" : verified.error().message();
}

TEST(SystemCleanupJournal, VerificationRefusesInItsOrder) {
  const std::string metadata = "system cleanup execution journal metadata is invalid";
  const std::string inconsistent = "system cleanup execution status is inconsistent";
  const std::string integrity = "system cleanup execution integrity check failed";
  using Edit = std::function<void(sc::SystemCleanupExecutionReport&)>;
  const struct {
    const char* name;
    sc::SystemCleanupExecutionReport base;
    Edit edit;
    // With reseal set, the edited journal gets a new digest, so any refusal must come from a field
    // check. Without it the old digest stays, and content edits end as integrity failures. The
    // schema edit is the exception: it is refused as metadata even unsealed, which shows the
    // schema is checked before the digest.
    bool reseal;
    std::string expected;
  } cases[] = {
      {"intent", intent(), [](auto&) {}, false, "accepted"},
      {"complete", finished(Status::Complete, 0), [](auto&) {}, false, "accepted"},
      {"failed without code", finished(Status::Failed, std::nullopt), [](auto&) {}, false, "accepted"},
      {"failed with 3", finished(Status::Failed, 3), [](auto&) {}, false, "accepted"},
      {"execution id upper case", intent(), [](auto& j) { kelvanor::common::ascii::upper_in_place(j.execution_id); },
       true, "accepted"},
      {"execution id simple form", intent(), [](auto& j) { std::erase(j.execution_id, '-'); }, true, "accepted"},
      {"message changed", finished(Status::Complete, 0), [](auto& j) { j.message += "."; }, false, integrity},
      {"limitation changed", finished(Status::Complete, 0), [](auto& j) { j.limitations[1] += "."; }, false, integrity},
      {"excerpt changed", finished(Status::Complete, 0), [](auto& j) { j.stdout_excerpt = "Done"; }, false, integrity},
      {"estimate changed", finished(Status::Complete, 0), [](auto& j) { j.estimated_managed_bytes_upper_bound = 1; },
       false, integrity},
      {"reclaimed set", finished(Status::Complete, 0), [](auto& j) { j.actual_reclaimed_bytes = 1; }, false, integrity},
      {"upper-case digest", intent(), [](auto& j) { kelvanor::common::ascii::upper_in_place(j.integrity_sha256); },
       false, integrity},
      {"schema", finished(Status::Complete, 0), [](auto& j) { j.schema_version = "1.1"; }, false, metadata},
      {"document type", intent(), [](auto& j) { j.document_type = "cleanup_execution"; }, true, metadata},
      {"execution id", intent(), [](auto& j) { j.execution_id = "run-1"; }, true, metadata},
      {"plan id", intent(), [](auto& j) { j.plan_id = ""; }, true, metadata},
      {"started", intent(), [](auto& j) { j.started_at = "now"; }, true, metadata},
      {"adapter id", intent(), [](auto& j) { j.adapter_id = "Windows"; }, true, metadata},
      {"provider empty", intent(), [](auto& j) { j.provider.clear(); }, true, metadata},
      {"plan digest upper case", intent(), [](auto& j) { j.plan_integrity_sha256 = std::string(64, 'A'); }, true, metadata},
      {"plan digest short", intent(), [](auto& j) { j.plan_integrity_sha256.pop_back(); }, true, metadata},
      {"finished not a time", finished(Status::Failed, 1), [](auto& j) { j.finished_at = "later"; }, true, metadata},
      {"running with finish", intent(), [](auto& j) { j.finished_at = "2026-08-01T10:05:00+00:00"; }, true, inconsistent},
      {"timed out without finish", finished(Status::TimedOut, 1), [](auto& j) { j.finished_at.reset(); }, true,
       inconsistent},
      {"running with code", intent(), [](auto& j) { j.exit_code = 0; }, true,
       "running system cleanup journal contains impossible command output"},
      {"running with stderr", intent(), [](auto& j) { j.stderr_excerpt = "x"; }, true,
       "running system cleanup journal contains impossible command output"},
      {"complete without code", finished(Status::Complete, std::nullopt), [](auto&) {}, false,
       "completed system cleanup journal has a non-success exit code"},
      {"complete with 3", finished(Status::Complete, 3), [](auto&) {}, false,
       "completed system cleanup journal has a non-success exit code"},
  };
  // Each case copies its base, so edits never leak from one case into the next.
  for (const auto& c : cases) {
    sc::SystemCleanupExecutionReport j = c.base;
    c.edit(j);
    if (c.reseal) j = sealed(j);
    EXPECT_EQ(verdict(j), c.expected) << c.name;
  }
}

TEST(SystemCleanupJournal, TheReaderTakesOptionalKeysAsNullAndRefusesTheRest) {
  const sc::SystemCleanupExecutionReport j = intent();
  // The pretty text of a sealed intent journal. The edits below search for its exact lines, so
  // they rely on its two-space indent and one key per line.
  const std::string text = sc::execution_to_pretty(j).value();
  auto read = [](const std::string& t) {
    auto r = sc::parse_system_cleanup_execution(t);
    return r ? std::string("read") : r.error().message();
  };
  auto without = [&](std::string_view line) {
    std::string t = text;
    t.erase(t.find(line), line.size());
    return t;
  };
  auto parsed = sc::parse_system_cleanup_execution(text);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(*parsed, j);
  // An optional key whose value is null may be left out entirely. A required key such as message
  // may not, and the error names the missing field.
  EXPECT_EQ(read(without("  \"exit_code\": null,\n")), "read");
  const std::string prefix = "invalid disk system cleanup artifact JSON: ";
  EXPECT_TRUE(read(without("  \"message\": \"Intent journaled before starting the native cleanup command\",\n"))
                  .starts_with(prefix + "missing field `message`"));
  std::string extra = text;
  // Index 2 falls just after the opening brace and newline, so the inserted key comes first.
  // Unknown keys are refused, and the message lists the expected ones.
  extra.insert(2, "\"retry\": true,\n");
  EXPECT_TRUE(read(extra).starts_with(prefix + "unknown field `retry`, expected one of `schema_version`"));
  std::string status = text;
  // 9 is the length of "running" with its quotes. The replacement word is not a status, so it is
  // refused as an unknown variant.
  status.replace(status.find("\"running\""), 9, "\"resumed\"");
  EXPECT_TRUE(read(status).starts_with(prefix + "unknown variant `resumed`"));
  std::string big = text;
  // 17 is the length of `"exit_code": null`. 2147483648 is one more than the largest int32_t, so
  // the exit code no longer fits its type and the read fails.
  big.replace(big.find("\"exit_code\": null"), 17, "\"exit_code\": 2147483648");
  EXPECT_TRUE(read(big).starts_with(prefix));
}

TEST(SystemCleanupJournal, StatusWords) {
  // The display wording differs from the JSON word: timed out versus timed_out.
  EXPECT_EQ(sc::display_name(Status::Running), "running / requires manual inspection");
  EXPECT_EQ(sc::display_name(Status::TimedOut), "timed out");
  EXPECT_EQ(sc::json_name(Status::TimedOut), "timed_out");
}

}  // namespace
