// Apply, rollback and purge in a process short of file descriptors: every item of a large
// cleanup is done under a small limit on open files, and a check that cannot be made for
// want of a descriptor names that error, never a changed file, while the journal still says
// where each file is.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "cleanup/scene.hpp"
#include "disk_analyzer/cleanup/journal_io.hpp"
#include "disk_analyzer/cleanup/purge.hpp"
#include "disk_analyzer/cleanup/relocation.hpp"
#include "disk_analyzer/cleanup/rollback.hpp"
#include "support/faults.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
using kelvanor::testing::read_file;
using kelvanor::testing::cleanup::expect_records_true;
using kelvanor::testing::cleanup::Scene;
using Status = dc::CleanupItemStatus;

enum class Operation { Apply, Rollback, Purge };

// A scope with `count` files, planned; applied unless the operation under test is apply.
struct LimitScene : Scene {
  LimitScene(size_t count, Operation op) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i) {
      const std::string content = fmt::format("cache entry {}", i);
      ids.push_back(file(fmt::format("cache/e{:03}.bin", i), content));
      bytes[(root / fmt::format("cache/e{:03}.bin", i)).string()] = content;
    }
    planned = plan(ids);
    if (op == Operation::Apply) return;
    auto applied = apply(planned, 0);
    EXPECT_TRUE(applied && applied->moved_to_recovery_count == count);
    if (applied) executed = *applied;
  }

  // Runs the operation; true when it returned without an error.
  bool run(Operation op) {
    switch (op) {
      case Operation::Apply: return apply(planned, 0).has_value();
      case Operation::Rollback:
        return dc::rollback_cleanup_execution(executed, executed.rollback_token, journal).has_value();
      case Operation::Purge:
        return dc::purge_cleanup_execution(executed, executed.purge_token, true, journal).has_value();
    }
    return false;
  }

  dc::CleanupExecutionReport on_disk() const {
    auto read = dc::read_cleanup_execution_file(journal);
    EXPECT_TRUE(read) << read.error().display();
    return read.value_or(dc::CleanupExecutionReport{});
  }

  std::map<std::string, std::string> bytes;  // source path -> content
  dc::CleanupPlan planned;
  dc::CleanupExecutionReport executed;
};

// The descriptors this process has open now (the listing's own is counted while it runs),
// some maybe above the limit it is about to get.
size_t open_descriptors() {
  size_t listed = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++listed;
  return listed - 1;
}

// Runs `body` in a forked child that can open exactly `headroom` more descriptors: its soft
// limit on open files is lowered, the rest below it taken until an open fails, and
// `headroom` of those given back. True when the child ran and `body` returned true.
bool succeeds_with_headroom(size_t headroom, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = open_descriptors() + headroom + 8;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    if (errno != EMFILE || taken.size() < headroom) ::_exit(3);
    for (size_t i = 0; i < headroom; ++i) {
      ::close(taken.back());
      taken.pop_back();
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CleanupDescriptorLimit, PlatformCountsWhatIsLeftBelowTheLimit) {
  const size_t before = kelvanor::platform::files::spare_descriptors();
  std::vector<kelvanor::platform::files::UniqueFd> opened;
  for (int i = 0; i < 5; ++i) opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(kelvanor::platform::files::spare_descriptors(), before - 5);
  opened.clear();
  EXPECT_EQ(kelvanor::platform::files::spare_descriptors(), before);
  // Under a lowered limit: what is left, and the group of three-descriptor items it allows,
  // never empty and never above kMovesPerFlush.
  struct Case {
    size_t headroom;
    size_t group;
  };
  constexpr size_t kChecks = dc::kDescriptorsForChecks;
  for (const Case c : {Case{4, 1}, Case{kChecks, 1}, Case{kChecks + 5, 1}, Case{kChecks + 6, 2},
                       Case{kChecks + 3 * dc::kMovesPerFlush, dc::kMovesPerFlush},
                       Case{kChecks + 3 * dc::kMovesPerFlush + 30, dc::kMovesPerFlush}}) {
    SCOPED_TRACE(c.headroom);
    EXPECT_TRUE(succeeds_with_headroom(c.headroom, [c] {
      return kelvanor::platform::files::spare_descriptors() == c.headroom && dc::group_size(3) == c.group;
    }));
  }
}

// A cleanup of far more files than the process may hold open at once: every item is done,
// and the journal on disk says so for each file where it is.
TEST(CleanupDescriptorLimit, EveryItemIsDoneUnderASmallLimit) {
  constexpr size_t kFiles = 200;
  struct Case {
    const char* name;
    Operation op;
    Status every_record;
  };
  const Case cases[] = {
      {"apply", Operation::Apply, Status::MovedToRecovery},
      {"rollback", Operation::Rollback, Status::Restored},
      {"purge", Operation::Purge, Status::Purged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitScene scene(kFiles, c.op);
    EXPECT_TRUE(succeeds_with_headroom(40, [&] { return scene.run(c.op); }));
    const dc::CleanupExecutionReport journal = scene.on_disk();
    ASSERT_EQ(journal.records.size(), kFiles);
    size_t done = 0;
    for (const dc::CleanupActionRecord& record : journal.records) {
      if (record.status == c.every_record) {
        ++done;
      } else {
        ADD_FAILURE() << record.source_path << ": " << dc::json_name(record.status) << ": " << record.message;
      }
    }
    EXPECT_EQ(done, kFiles);
    expect_records_true(journal, scene.bytes, scene.dir / "no-trash");
  }
}

// The look for the file after its move fails with EMFILE: the record says so in its own
// words, the file goes back where it came from, and the journal on disk matches.
TEST(CleanupDescriptorLimit, ACheckWithoutADescriptorNamesTheError) {
  KELVANOR_REQUIRE_FAULTS();
  struct Case {
    const char* name;
    Operation op;
    std::function<void()> arm;
    Status status;
    std::string message;
    bool in_recovery;  // where the file must be afterwards (else at its source)
  };
  const std::string emfile = "Too many open files (os error 24)";
  auto fail_look = [](auto point) {
    return [point] { kelvanor::faults::set_fault(point, [] { return EMFILE; }); };
  };
  const std::vector<Case> cases = {
      {"apply", Operation::Apply, fail_look(dc::MoveFaultPoint::Locating), Status::Stale,
       "файл изменился в момент переноса и возвращён: " + emfile, false},
      {"rollback", Operation::Rollback, fail_look(dc::MoveFaultPoint::Locating), Status::MovedToRecovery,
       "the move back could not be checked, so the file was returned to the recovery area: " + emfile, true},
      {"purge", Operation::Purge, fail_look(dc::PurgeFaultPoint::Withdrawn), Status::MovedToRecovery,
       "purge failed and can be retried: " + emfile, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitScene scene(1, c.op);
    c.arm();
    EXPECT_TRUE(scene.run(c.op));
    kelvanor::faults::clear_faults();
    const dc::CleanupExecutionReport journal = scene.on_disk();
    ASSERT_EQ(journal.records.size(), 1u);
    EXPECT_EQ(journal.records[0].status, c.status);
    EXPECT_EQ(journal.records[0].message, c.message);
    const dc::CleanupActionRecord& record = journal.records[0];
    EXPECT_EQ(read_file(c.in_recovery ? record.recovery_path : record.source_path), "cache entry 0");
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.in_recovery ? record.source_path : record.recovery_path)));
    expect_records_true(journal, scene.bytes, scene.dir / "no-trash");
  }
}

}  // namespace
