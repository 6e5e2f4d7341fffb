// "scan --quarantine" while someone swaps a folder of the scanned tree for a link to another
// folder that holds an unrelated file of the same name, again and again.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "support/test_support.hpp"

namespace {

using kelvanor::testing::cli_options;
using kelvanor::testing::eicar_test_string;
using kelvanor::testing::read_file;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view kUnrelated = "somebody else's file of the same name\n";

// Swaps target/a for a link to outside/ and back until it is stopped.
class FolderSwapper {
 public:
  explicit FolderSwapper(const TempDir& dir)
      : real_(dir / "target/a"), aside_(dir / "target/a.aside"), outside_(dir / "outside"), thread_([this] { run(); }) {}
  ~FolderSwapper() {
    stop_ = true;
    thread_.join();
    // Leave the real folder in its place.
    std::error_code ec;
    if (fs::is_symlink(real_, ec)) fs::remove(real_, ec);
    if (fs::exists(aside_, ec)) fs::rename(aside_, real_, ec);
  }

 private:
  void run() {
    std::error_code ec;
    while (!stop_) {
      fs::rename(real_, aside_, ec);
      if (!ec) fs::create_directory_symlink(outside_, real_, ec);
      ::usleep(200);
      if (fs::is_symlink(real_, ec)) fs::remove(real_, ec);
      fs::rename(aside_, real_, ec);
      ::usleep(200);
    }
  }

  fs::path real_, aside_, outside_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(QuarantineRaceTest, SwappedFoldersNeverCostAnUnrelatedFile) {
  TempDir dir;
  const std::string detected = eicar_test_string();
  const fs::path file = dir.write("target/a/b/eicar.com", detected);
  const fs::path unrelated = dir.write("outside/b/eicar.com", kUnrelated);
  const auto options = cli_options(dir);
  int moved = 0, refused = 0, unseen = 0;

  for (int round = 0; round < 30; ++round) {
    kelvanor::testing::ProcessResult r;
    {
      FolderSwapper swapper(dir);
      r = run_cli({"scan", "target", "--quarantine", "--json"}, options);
    }
    ASSERT_EQ(read_file(unrelated), kUnrelated) << "round " << round << "\n" << r.err;

    const fs::path store = dir / "data/quarantine";
    std::vector<fs::path> items;
    if (fs::exists(store)) {
      for (const auto& entry : fs::directory_iterator(store)) items.push_back(entry.path());
    }
    if (r.exit_code == 0) {
      const auto report = kelvanor::common::json::parse_tree(r.out).value();
      if (report["threats_found"] == 1) {
        // Quarantined: the bytes are in the store and nowhere in the tree.
        ++moved;
        EXPECT_FALSE(fs::exists(file)) << "round " << round;
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(read_file(items[0] / "original.bin"), detected);
      } else {
        // The walk met the link and did not follow it: nothing detected, nothing moved.
        ++unseen;
        EXPECT_EQ(read_file(file), detected);
        EXPECT_EQ(items.size(), 0u);
      }
    } else {
      // Detected but not moved: the failure is reported and the file is where it was.
      ++refused;
      EXPECT_NE(r.err.find("1 detected file(s) could not be quarantined"), std::string::npos) << r.err;
      EXPECT_EQ(read_file(file), detected) << "round " << round;
    }
    // The next round starts from the file in place and an empty store.
    fs::remove_all(store);
    if (!fs::exists(file)) dir.write("target/a/b/eicar.com", detected);
  }
  RecordProperty("moved", moved);
  RecordProperty("refused", refused);
  RecordProperty("unseen", unseen);
  EXPECT_EQ(moved + refused + unseen, 30);
}

}  // namespace
