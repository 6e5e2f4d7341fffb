#pragma once
// Real files for the tests of apply, rollback, purge and reconciliation: a scope folder in a
// fresh temporary folder, files in it with a known modification time, the analysis report
// that lists them, and sealed plans made from that report.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_analyzer/cleanup/apply.hpp"
#include "disk_analyzer/cleanup/create.hpp"
#include "disk_analyzer/cleanup/journal.hpp"
#include "disk_analyzer/models.hpp"
#include "support/test_support.hpp"

namespace kelvanor::testing::cleanup {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
namespace dm = kelvanor::disk_analyzer::models;
namespace of = kelvanor::disk_analyzer::open_files;

inline constexpr int64_t kFileTime = 1'700'000'000;

inline void set_mtime(const fs::path& path, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A probe answer that lets a file move.
inline of::OpenFileCheck not_detected() { return {of::OpenFileState::NotDetected, "test_probe", "no other handle"}; }

class Scene {
 public:
  // The scope folder is `scope` inside the temporary folder.
  explicit Scene(const fs::path& scope = "scope") {
    fs::create_directories(dir.path() / scope);
    root = fs::canonical(dir.path() / scope);
    report.session_id = "3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
    report.config.paths = {root.string()};
  }

  // A file under the scope root (or at an absolute path) and its candidate; returns its ID.
  std::string file(const fs::path& relative, std::string_view content) {
    const fs::path path = relative.is_absolute() ? relative : root / relative;
    write_file(path, content);
    set_mtime(path, kFileTime);
    return candidate(path, content.size());
  }
  // A candidate for a path as the analysis would list it (the path is not resolved).
  std::string candidate(const fs::path& path, uint64_t size) {
    dm::DiskCandidate c;
    c.path = path.string();
    c.id = dm::candidate_id(c.path, size, kFileTime);
    c.category = dm::DiskCategory::Temporary;
    c.logical_bytes = size;
    c.allocated_bytes = size;
    c.modified_at_unix = kFileTime;
    c.risk_score = 10;
    c.confidence_score = 90;
    c.action_class = dm::ActionClass::AutoSafe;
    c.recommended = true;
    c.evidence = {{"rule", "reason"}};
    report.candidates.push_back(c);
    return c.id;
  }

  dc::CleanupPlan plan(std::vector<std::string> ids, dc::CleanupAction action = dc::CleanupAction::MoveToRecovery,
                       std::optional<fs::path> recovery_root = std::nullopt) {
    auto made = dc::create_cleanup_plan_with_action(report, ids, recovery_root, action);
    EXPECT_TRUE(made) << made.error().display();
    return made ? *made : dc::CleanupPlan{};
  }

  // Apply with a probe and a Trash mover of the test's choice (by default: nothing holds the
  // file open, and the Trash refuses).
  Result<dc::CleanupExecutionReport> apply(const dc::CleanupPlan& plan, uint64_t retention_days = 7,
                                           dc::OpenFileProbe probe = nullptr, dc::TrashMover mover = nullptr) {
    if (!probe) probe = [](const fs::path&) { return not_detected(); };
    if (!mover) mover = [](const fs::path&) -> std::expected<kelvanor::disk_analyzer::trash::TrashMoveResult, std::string> {
      return std::unexpected("no Trash in this test");
    };
    return dc::execute_cleanup_plan_with_retention_probe_and_trash(plan, plan.confirmation_token, journal, retention_days,
                                                                   probe, mover);
  }

  fs::path path_of(const dc::CleanupPlan& plan, size_t i) const { return plan.items[i].canonical_source_path; }

  TempDir dir;
  fs::path root;
  fs::path journal = dir / "journals" / "exec.json";
  dm::AnalysisReport report;
};

}  // namespace kelvanor::testing::cleanup
