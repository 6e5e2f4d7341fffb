// A restore onto a file system that is full: it fails without leaving anything beside the
// destination, reconciliation makes the item restorable again (and a second run changes
// nothing), and once there is room the restore brings back every byte.

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "quarantine_fixture.hpp"

namespace kelvanor::quarantine::testing {
namespace {

using kelvanor::testing::read_file;

// A 512 KiB tmpfs mounted for the test and detached when it ends.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k,mode=0700") == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(QuarantineTest, RestoreOntoAFullDiskCanBeRetriedAfterReconciliation) {
  const fs::path small = dir / "small";
  SmallFileSystem file_system(small);
  if (!file_system.mounted()) {
    GTEST_SKIP() << "a small file system cannot be mounted here (" << file_system.error()
                 << "); an injected ENOSPC covers the same path in the transaction tests";
  }
  std::string content(200 * 1024, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
  const fs::path file = small / "victim.bin";
  std::ofstream(file, std::ios::binary) << content;
  auto id = store.quarantine_file(infected(file, content));
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_FALSE(fs::exists(file));

  // Fill the file system to the last block.
  {
    std::ofstream filler(small / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }
  auto failed = store.restore_file(*id);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("No space left on device"), std::string::npos) << failed.error().display();
  EXPECT_EQ(entry_names(small), std::vector<std::string>{"filler"});
  EXPECT_EQ(last_state(root / *id), State::RestoreIntent);
  auto refused = store.restore_file(*id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Quarantine error: Quarantine entry is in 'restore_intent' state; run reconciliation before restore");

  auto reconciled = store.reconcile();
  ASSERT_TRUE(reconciled) << reconciled.error().display();
  EXPECT_EQ(reconciled->repaired_entries, 1u);
  EXPECT_EQ(reconciled->committed_entries, 1u);
  EXPECT_EQ(last_state(root / *id), State::Committed);
  const auto settled = snapshot(root);
  auto again = store.reconcile();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->repaired_entries, 0u);
  EXPECT_EQ(snapshot(root), settled);

  fs::remove(small / "filler");
  auto restored = store.restore_file(*id);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(read_file(file), content);
  EXPECT_EQ(entry_names(small), std::vector<std::string>{"victim.bin"});
  EXPECT_FALSE(fs::exists(root / *id));
}

}  // namespace
}  // namespace kelvanor::quarantine::testing
