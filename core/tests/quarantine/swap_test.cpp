// Links swapped into the path of a quarantine or a restore while it runs: the source is
// removed only when it is the file that was copied, in the folder it was found in, and a
// restore writes only into the folder it checked.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "quarantine/faults.hpp"
#include "quarantine_fixture.hpp"
#include "support/faults.hpp"

namespace kelvanor::quarantine::testing {
namespace {

using kelvanor::testing::read_file;

constexpr std::string_view kDetected = "detected payload bytes";
constexpr std::string_view kUnrelated = "an unrelated file of the same name";

// home/sub/sample.exe is detected; outside/sample.exe is someone else's file of the same name.
class SwapTest : public QuarantineTest {
 protected:
  SwapTest() {
    source = dir.write("home/sub/sample.exe", kDetected);
    unrelated = dir.write("outside/sample.exe", kUnrelated);
  }

  // Moves home/sub aside and puts a link to outside/ in its place.
  void swap_folder_for_link() {
    fs::rename(dir / "home/sub", dir / "home/sub.moved");
    fs::create_directory_symlink(dir / "outside", dir / "home/sub");
  }

  std::vector<std::string> items() { return fs::exists(root) ? entry_names(root) : std::vector<std::string>{}; }

  fs::path source;
  fs::path unrelated;
};

TEST_F(SwapTest, FolderSwappedBeforeTheRemovalLeadsNowhereElse) {
  KELVANOR_REQUIRE_FAULTS();
  kelvanor::faults::set_fault(faults::Point::BeforeSourceRemoval, [&] {
    swap_folder_for_link();
    return 0;
  });
  auto id = store.quarantine_file(infected(source, kDetected));
  ASSERT_TRUE(id) << id.error().display();

  // The copied file was removed where it lives now; the file behind the link is untouched.
  EXPECT_EQ(read_file(unrelated), kUnrelated);
  EXPECT_EQ(entry_names(dir / "home/sub.moved"), std::vector<std::string>{});
  EXPECT_EQ(read_file(root / *id / "original.bin"), kDetected);
  EXPECT_EQ(last_state(root / *id), State::Committed);
}

TEST_F(SwapTest, NameGivenToAnotherFileBeforeTheRemovalIsLeftAlone) {
  KELVANOR_REQUIRE_FAULTS();
  kelvanor::faults::set_fault(faults::Point::BeforeSourceRemoval, [&] {
    fs::rename(source, dir / "home/sub/sample.exe.old");
    std::ofstream(source) << "a new file under the old name";
    return 0;
  });
  auto failed = store.quarantine_file(infected(source, kDetected));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(),
            "Quarantine error: File was replaced before it could be removed; original was not removed: " +
                fs::canonical(source).string());
  EXPECT_EQ(read_file(source), "a new file under the old name");
  EXPECT_EQ(read_file(dir / "home/sub/sample.exe.old"), kDetected);

  // The published copy stays; reconciliation sees an entry at the source and parks the item.
  const auto published = items();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(last_state(root / published[0]), State::Verified);
  auto report = store.reconcile();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->reconcile_required_entries, 1u);
  EXPECT_EQ(read_file(source), "a new file under the old name");
}

TEST_F(SwapTest, FolderSwappedBeforeTheQuarantineIsRefused) {
  swap_folder_for_link();
  auto refused = store.quarantine_file(infected(source, kDetected));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Quarantine error: File changed after scanning; original was not removed");
  EXPECT_EQ(read_file(unrelated), kUnrelated);
  EXPECT_EQ(read_file(dir / "home/sub.moved/sample.exe"), kDetected);
  EXPECT_EQ(items(), std::vector<std::string>{});
}

// A thread swaps the folder back and forth while the store quarantines the file again and
// again: whatever the timing, the unrelated file survives and the detected bytes are in
// exactly one place.
TEST_F(SwapTest, RandomSwapsNeverRemoveAnUnrelatedFile) {
  // The swapper holds the lock for a whole swap and back, so that the checks between rounds
  // see the real folder in place.
  std::mutex lock;
  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop) {
      {
        const std::lock_guard held(lock);
        fs::rename(dir / "home/sub", dir / "home/sub.moved", ec);
        if (!ec) fs::create_directory_symlink(dir / "outside", dir / "home/sub", ec);
        ::usleep(50);
        fs::remove(dir / "home/sub", ec);  // the link, or nothing
        fs::rename(dir / "home/sub.moved", dir / "home/sub", ec);
      }
      ::usleep(50);
    }
  });
  int quarantined = 0;
  bool unrelated_intact = true;
  for (int round = 0; round < 200 && unrelated_intact; ++round) {
    auto id = store.quarantine_file(infected(source, kDetected));
    const std::lock_guard held(lock);
    if (id) {
      ++quarantined;
      EXPECT_EQ(read_file(root / *id / "original.bin"), kDetected);
      EXPECT_FALSE(fs::exists(source));
      std::ofstream(source) << kDetected;
    } else {
      EXPECT_EQ(read_file(source), kDetected) << id.error().display();
    }
    unrelated_intact = read_file(unrelated) == kUnrelated;
    EXPECT_TRUE(unrelated_intact) << "round " << round;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(quarantined, 0);
}

TEST_F(SwapTest, RestoreThroughASwappedFolderIsRefused) {
  auto id = store.quarantine_file(infected(source, kDetected));
  ASSERT_TRUE(id) << id.error().display();
  fs::remove(unrelated);
  swap_folder_for_link();

  auto refused = store.restore_file(*id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Quarantine error: Original directory is missing, non-directory, or a symbolic link: " +
                (fs::canonical(dir.path()) / "home/sub").string());
  EXPECT_EQ(entry_names(dir / "outside"), std::vector<std::string>{});
  EXPECT_EQ(last_state(root / *id), State::Committed);

  // A link further up the way is refused the same way.
  fs::remove(dir / "home/sub");
  fs::rename(dir / "home/sub.moved", dir / "home/sub");
  fs::rename(dir / "home", dir / "home.real");
  fs::create_directory_symlink(dir / "home.real", dir / "home");
  refused = store.restore_file(*id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(entry_names(dir / "home.real/sub"), std::vector<std::string>{});
  EXPECT_EQ(last_state(root / *id), State::Committed);
}

TEST_F(SwapTest, FolderSwappedDuringTheRestoreReceivesNothing) {
  KELVANOR_REQUIRE_FAULTS();
  auto id = store.quarantine_file(infected(source, kDetected));
  ASSERT_TRUE(id) << id.error().display();
  fs::remove(unrelated);
  kelvanor::faults::set_fault(faults::Point::BeforeRestoreRename, [&] {
    swap_folder_for_link();
    return 0;
  });
  auto restored = store.restore_file(*id);
  ASSERT_TRUE(restored) << restored.error().display();
  // The bytes went into the folder that was checked, wherever it was moved; the folder
  // behind the link got neither the file nor a temporary copy.
  EXPECT_EQ(entry_names(dir / "outside"), std::vector<std::string>{});
  EXPECT_EQ(entry_names(dir / "home/sub.moved"), std::vector<std::string>{"sample.exe"});
  EXPECT_EQ(read_file(dir / "home/sub.moved/sample.exe"), kDetected);
}

}  // namespace
}  // namespace kelvanor::quarantine::testing
