#pragma once
// Real files for the tests of apply, rollback, purge and reconciliation: a scope folder in a
// fresh temporary folder, files in it with a known modification time, the analysis report
// that lists them, and sealed plans made from that report.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_analyzer/cleanup/apply.hpp"
#include "disk_analyzer/cleanup/create.hpp"
#include "disk_analyzer/cleanup/journal.hpp"
#include "disk_analyzer/models.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace kelvanor::testing::cleanup {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
namespace dm = kelvanor::disk_analyzer::models;
namespace of = kelvanor::disk_analyzer::open_files;

inline constexpr int64_t kFileTime = 1'700'000'000;

inline void set_mtime(const fs::path& path, int64_t seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Exchanges two names in one step (rename with RENAME_EXCHANGE), as someone racing the
// cleanup would; false when the system refuses.
inline bool exchange_names(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// A test point action that runs `act` at its nth hit only and lets every step go on.
inline faults::Action run_at_hit(int nth, std::function<void()> act) {
  return [count = std::make_shared<int>(0), nth, act = std::move(act)] {
    if (++*count == nth) act();
    return 0;
  };
}

// A probe answer that lets a file move.
inline of::OpenFileCheck not_detected() { return {of::OpenFileState::NotDetected, "test_probe", "no other handle"}; }

// Points the system temporary folder at a memory file system while it lives, when there is
// one: for tests that make many trees and flushes (crash cases, races), whose files need to
// outlive a process, never a power loss.
inline std::optional<ScopedEnv> memory_temp_folder() {
  if (!fs::is_directory("/dev/shm") || ::access("/dev/shm", W_OK) != 0) return std::nullopt;
  return std::optional<ScopedEnv>(std::in_place, "TMPDIR", "/dev/shm");
}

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
    if (!mover) mover = [](const platform::trash::HeldFile&) -> std::expected<kelvanor::disk_analyzer::trash::TrashMoveResult, std::string> {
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

// Where the bytes of each journal record's file are: its source path, its recovery path, the
// files of a Trash folder. Every settled state names exactly one of them (a purged file is
// nowhere), a pending state one of the two it stands between. `bytes` maps a record's
// source path to its file's content.
inline void expect_records_true(const dc::CleanupExecutionReport& journal,
                                const std::map<std::string, std::string>& bytes, const fs::path& trash_files) {
  using S = dc::CleanupItemStatus;
  for (const dc::CleanupActionRecord& record : journal.records) {
    SCOPED_TRACE(record.source_path + " " + std::string(dc::json_name(record.status)) + ": " + record.message);
    const std::string& content = bytes.at(record.source_path);
    auto holds = [&](const fs::path& path) {
      return !path.empty() && fs::is_regular_file(fs::symlink_status(path)) && read_file(path) == content;
    };
    std::vector<std::string> found;
    if (holds(record.source_path)) found.push_back("source");
    if (holds(record.recovery_path)) found.push_back("recovery");
    if (fs::is_directory(trash_files)) {
      for (const auto& entry : fs::directory_iterator(trash_files)) {
        if (holds(entry.path())) found.push_back("trash");
      }
    }
    std::vector<std::string> allowed;
    switch (record.status) {
      case S::MovedToRecovery: allowed = {"recovery"}; break;
      case S::MovedToSystemTrash: allowed = {"trash"}; break;
      case S::Purged: allowed = {}; break;
      case S::TrashPending: allowed = {"source", "trash"}; break;
      case S::RecoveryPending:
      case S::RestorePending: allowed = {"source", "recovery"}; break;
      case S::PurgePending: allowed = {"recovery"}; break;
      // The file no longer matched its snapshot, wherever it went; this run moved nothing.
      case S::Stale: allowed = {"source", "recovery", "trash"}; break;
      default: allowed = {"source"}; break;  // nothing moved, or moved back
    }
    if (record.status == S::Purged || (record.status == S::PurgePending && found.empty())) {
      EXPECT_TRUE(found.empty()) << "a purged file is still in " << found.front();
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << "the file is in " << found.size() << " places";
    EXPECT_TRUE(std::ranges::find(allowed, found[0]) != allowed.end()) << "the file is in its " << found[0];
  }
}

// Every regular file below `tree` whose bytes are `content` (links are not followed).
inline std::vector<fs::path> files_holding(const fs::path& tree, const std::string& content) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (!entry.is_symlink() && entry.is_regular_file() && read_file(entry.path()) == content) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// The journal says only what is true when a racer may have renamed a file right after the
// operation moved it: each record's file is, in one place below `tree`, where its state puts
// it (its recovery path, its source path, or either for a pending move), or else its message
// names the place; a purged file is nowhere. `bytes` maps a record's source path to its
// file's content.
inline void expect_records_say_where(const dc::CleanupExecutionReport& journal,
                                     const std::map<std::string, std::string>& bytes, const fs::path& tree) {
  using S = dc::CleanupItemStatus;
  for (const dc::CleanupActionRecord& record : journal.records) {
    SCOPED_TRACE(record.source_path + " " + std::string(dc::json_name(record.status)) + ": " + record.message);
    const std::vector<fs::path> found = files_holding(tree, bytes.at(record.source_path));
    if (record.status == S::Purged) {
      EXPECT_TRUE(found.empty()) << "recorded purged, but its bytes are at " << found.front();
      continue;
    }
    ASSERT_EQ(found.size(), 1u) << "the file is in " << found.size() << " places";
    std::vector<std::string> said;
    switch (record.status) {
      case S::MovedToRecovery:
      case S::PurgePending: said = {record.recovery_path}; break;
      case S::RecoveryPending:
      case S::RestorePending: said = {record.source_path, record.recovery_path}; break;
      default: said = {record.source_path}; break;
    }
    if (std::ranges::find(said, found[0].string()) != said.end()) continue;
    EXPECT_NE(record.message.find(found[0].string()), std::string::npos)
        << "the file is at " << found[0] << ", which its record neither implies nor names";
  }
}

}  // namespace kelvanor::testing::cleanup
