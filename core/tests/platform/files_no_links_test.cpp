// Reaching a file through folders without links, and the swaps that happen between the
// look at a name and its open.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = kelvanor::platform::files;
using kelvanor::testing::TempDir;

// Turns an error into its display text, so each check compares the whole user-facing message,
// including the "IO error: " prefix.
std::string display(const kelvanor::KelvanorError& error) { return error.display(); }

TEST(OpenRegularNoLinks, RefusesWhatIsNotARegularFileOnAPlainPath) {
  TempDir dir;
  const fs::path file = dir.write("real/doc.txt", "content");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  fs::create_symlink(file, dir / "real" / "link.txt");
  ASSERT_EQ(::mkfifo((dir / "real" / "pipe").c_str(), 0600), 0);

  auto opened = files::open_regular_no_links(file);
  ASSERT_TRUE(opened) << display(opened.error());
  // The plain path opens, and the size reported is the seven bytes of "content".
  EXPECT_EQ(opened->info.size, 7u);

  // The file behind the alias is caught because a folder on its path is a link; the link, pipe,
  // folder and missing name are refused on their own kind, and the missing name keeps the OS error
  // text.
  const std::pair<fs::path, std::string> refused[] = {
      {dir / "alias" / "doc.txt", "IO error: a folder on the path " + (dir / "alias").string() + " is a symbolic link"},
      {dir / "real" / "link.txt", "IO error: " + (dir / "real" / "link.txt").string() + " is a symbolic link, not a regular file"},
      {dir / "real" / "pipe", "IO error: " + (dir / "real" / "pipe").string() + " is a FIFO, not a regular file"},
      {dir / "real", "IO error: " + (dir / "real").string() + " is a directory, not a regular file"},
      {dir / "real" / "missing", "IO error: No such file or directory (os error 2)"},
  };
  for (const auto& [path, message] : refused) {
    SCOPED_TRACE(path.string());
    auto result = files::open_regular_no_links(path);
    ASSERT_FALSE(result);
    EXPECT_EQ(display(result.error()), message);
  }

  // open_folder_no_links refuses the linked folder but opens the real folder it points to.
  auto folder = files::open_folder_no_links(dir / "alias");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(files::open_folder_no_links(dir / "real"));
}

TEST(OpenRegularNoLinks, ANameSwappedAfterTheLookIsRefused) {
  KELVANOR_REQUIRE_FAULTS();
  TempDir dir;
  const fs::path path = dir.write("doc.txt", "planned");
  const fs::path other = dir.write("other.txt", "someone else's");

  // The callback runs between the check of the name and the open, so renaming other.txt over
  // doc.txt puts a different file under the checked name, and the open reports it as replaced.
  kelvanor::faults::set_fault(files::FaultPoint::AfterPathCheck, [&] {
    fs::rename(other, path);
    return 0;
  });
  auto swapped = files::open_regular_no_links(path);
  kelvanor::faults::clear_faults();
  ASSERT_FALSE(swapped);
  EXPECT_EQ(display(swapped.error()), "IO error: " + path.string() + " was replaced while it was being opened");

  kelvanor::faults::set_fault(files::FaultPoint::AfterPathCheck, [&] {
    fs::remove(path);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return 0;
  });
  // The rename above put other.txt's content under doc.txt, so the planned file is written again;
  // this time the swap puts a FIFO there, and the refusal names the FIFO instead of a replacement.
  dir.write("doc.txt", "planned");
  auto fifo = files::open_regular_no_links(path);
  kelvanor::faults::clear_faults();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(display(fifo.error()), "IO error: " + path.string() + " is a FIFO, not a regular file");
}

}  // namespace
