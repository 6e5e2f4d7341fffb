#include "platform/file_notifications.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace notifications = kelvanor::platform::file_notifications;
using namespace std::chrono_literals;
using kelvanor::testing::overflow_notification_queue;
using kelvanor::testing::TempDir;
using notifications::Notification;

// What a source delivered within a while: every changed path, every error text and every
// walk again of the trees.
struct Delivered {
  std::vector<fs::path> paths;
  std::vector<std::string> errors;
  std::vector<notifications::Rescanned> rescans;
  bool contains(const fs::path& path) const { return std::ranges::find(paths, path) != paths.end(); }
};

// Reads notifications until `done` holds or `patience` has passed.
template <class F>
Delivered collect(notifications::NotificationSource& source, F done, std::chrono::milliseconds patience = 20s) {
  Delivered delivered;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done(delivered) && std::chrono::steady_clock::now() < deadline) {
    const Notification item = source.next(50ms);
    if (const auto* change = std::get_if<notifications::Change>(&item)) {
      delivered.paths.insert(delivered.paths.end(), change->paths.begin(), change->paths.end());
    } else if (const auto* error = std::get_if<notifications::ServiceError>(&item)) {
      delivered.errors.push_back(error->message);
    } else if (const auto* rescanned = std::get_if<notifications::Rescanned>(&item)) {
      delivered.rescans.push_back(*rescanned);
    } else if (std::holds_alternative<notifications::Closed>(item)) {
      ADD_FAILURE() << "the source closed";
      break;
    }
  }
  return delivered;
}

std::unique_ptr<notifications::NotificationSource> open_source() {
  auto source = notifications::open_inotify_source();
  EXPECT_TRUE(source) << source.error().display();
  return source ? std::move(*source) : nullptr;
}

TEST(InotifySource, ReportsFilesInTheTreeAndInFoldersThatAppearLater) {
  TempDir dir;
  fs::create_directories(dir / "old" / "sub");
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->watch_recursive(dir.path()));

  const fs::path existing_folder_file = dir.write("old/sub/a.bin", "a");
  EXPECT_TRUE(collect(*source, [&](const Delivered& d) { return d.contains(existing_folder_file); })
                  .contains(existing_folder_file));

  // A folder made after the start, and a file written in a folder below it at once.
  fs::create_directories(dir / "new" / "deeper");
  const fs::path new_folder_file = dir.write("new/deeper/b.bin", "b");
  EXPECT_TRUE(collect(*source, [&](const Delivered& d) { return d.contains(new_folder_file); }).contains(new_folder_file));

  // A folder moved in with files already in it: its files are delivered from its listing,
  // and later writes in it are seen.
  TempDir elsewhere;
  elsewhere.write("moved/inner/c.bin", "c");
  fs::rename(elsewhere / "moved", dir / "moved");
  const fs::path listed = dir / "moved" / "inner" / "c.bin";
  EXPECT_TRUE(collect(*source, [&](const Delivered& d) { return d.contains(listed); }).contains(listed));
  const fs::path written_later = dir.write("moved/inner/d.bin", "d");
  EXPECT_TRUE(collect(*source, [&](const Delivered& d) { return d.contains(written_later); }).contains(written_later));
}

TEST(InotifySource, NothingOutsideTheTreeIsReported) {
  TempDir dir;
  TempDir outside;
  fs::create_directories(dir / "leaving");
  fs::create_directory_symlink(outside.path(), dir / "link");
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->watch_recursive(dir.path()));

  fs::rename(dir / "leaving", outside / "left");
  const fs::path marker = dir.write("marker.bin", "m");
  const auto first = collect(*source, [&](const Delivered& d) { return d.contains(marker); });
  ASSERT_TRUE(first.contains(marker));

  outside.write("through-link.bin", "x");  // reachable through the link only
  outside.write("left/after-leaving.bin", "y");
  const fs::path second_marker = dir.write("marker2.bin", "m");
  const auto second = collect(*source, [&](const Delivered& d) { return d.contains(second_marker); });
  for (const auto& path : second.paths) {
    EXPECT_TRUE(path == second_marker || path == marker) << path;
  }
  EXPECT_TRUE(second.errors.empty());
}

TEST(InotifySource, RemovingAWatchedFolderIsReported) {
  TempDir dir;
  fs::create_directories(dir / "watched" / "sub");
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->watch_recursive(dir / "watched"));
  fs::remove_all(dir / "watched");
  const std::string expected = notifications::watched_folder_removed_message(dir / "watched");
  const auto delivered = collect(*source, [&](const Delivered& d) { return !d.errors.empty(); });
  EXPECT_EQ(delivered.errors, std::vector<std::string>{expected});
}

TEST(InotifySource, TheSystemsLimitOfWatchesIsAnErrorNeverSilence) {
  KELVANOR_REQUIRE_FAULTS();
  TempDir dir;
  fs::create_directories(dir / "sub");
  auto source = open_source();
  ASSERT_TRUE(source);
  kelvanor::faults::set_fault(notifications::FaultPoint::AddWatch, [] { return ENOSPC; });
  const auto refused = source->watch_recursive(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "IO error: " + notifications::watch_limit_message(dir.path()));

  // Reached later, for a folder made while watching: an error among the notifications.
  kelvanor::faults::clear_faults();
  ASSERT_TRUE(source->watch_recursive(dir.path()));
  kelvanor::faults::set_fault(notifications::FaultPoint::AddWatch, [] { return ENOSPC; });
  fs::create_directory(dir / "later");
  const auto delivered = collect(*source, [](const Delivered& d) { return !d.errors.empty(); });
  kelvanor::faults::clear_faults();
  EXPECT_EQ(delivered.errors, std::vector<std::string>{notifications::watch_limit_message(dir / "later")});
}

TEST(InotifySource, AnOverflowingQueueIsReported) {
  TempDir dir;
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->watch_recursive(dir.path()));
  if (!overflow_notification_queue(dir.path())) GTEST_SKIP() << "the system queues too many events to overflow here";
  const auto delivered = collect(*source, [](const Delivered& d) { return !d.errors.empty(); });
  EXPECT_EQ(delivered.errors, std::vector<std::string>{notifications::queue_overflow_message()});
}

// Everything done while changes were being lost is found by walking the trees again: files
// written in a folder made meanwhile, a folder moved in with the files it held (older than
// the last complete read), a file changed in a folder already watched; a folder moved out
// loses its watch. Later changes in the new folders are seen as they happen.
TEST(InotifySource, AfterAnOverflowTheTreesAreWalkedAgain) {
  TempDir dir;
  TempDir outside;
  const fs::path untouched = dir.write("kept/untouched.bin", "u");
  fs::create_directories(dir / "leaving");
  outside.write("moving/inner/old.bin", "o");
  // Older than the last complete read by more than the margin for coarse file times.
  std::this_thread::sleep_for(notifications::kRescanTimeMargin + 200ms);
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->watch_recursive(dir.path()));
  if (!overflow_notification_queue(dir.path())) GTEST_SKIP() << "the system queues too many events to overflow here";

  // Lost: the queue is full until it is read.
  const fs::path during = dir.write("made/deeper/during.bin", "d");
  fs::rename(outside / "moving", dir / "moved");
  const fs::path changed = dir.write("kept/changed.bin", "c");
  fs::rename(dir / "leaving", outside / "left");

  const auto first = collect(*source, [](const Delivered& d) { return !d.rescans.empty(); });
  EXPECT_EQ(first.errors, std::vector<std::string>{notifications::queue_overflow_message()});
  for (const fs::path& path : {during, dir / "moved" / "inner" / "old.bin", changed}) {
    EXPECT_TRUE(first.contains(path)) << path;
  }
  EXPECT_FALSE(first.contains(untouched));
  // The root, kept, made, made/deeper, moved and moved/inner; the watch of leaving is gone;
  // the three files above and the two that filled the queue.
  EXPECT_EQ(first.rescans, (std::vector<notifications::Rescanned>{{6, 1, 5}}));

  const fs::path later = dir.write("made/deeper/later.bin", "l");
  outside.write("left/after-leaving.bin", "a");
  const fs::path marker = dir.write("marker.bin", "m");
  const auto second = collect(*source, [&](const Delivered& d) { return d.contains(marker); });
  EXPECT_TRUE(second.contains(later));
  for (const auto& path : second.paths) EXPECT_TRUE(path == later || path == marker) << path;
  EXPECT_TRUE(second.errors.empty());
}

}  // namespace
