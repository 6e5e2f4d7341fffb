/*
 * Checks is_inside, which decides lexically whether an absolute path lies in a protected system
 * area. It walks the path component by component, skips empty and "." parts, lets ".." climb but
 * never above the root, resolves no link, and compares names byte for byte. An area covers itself
 * and everything below it, but not a name that merely starts the same way (/usr2), and not /var
 * itself.
 */
#include "platform/system_areas.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

namespace system_areas = kelvanor::platform::system_areas;

TEST(SystemAreas, AnAreaAndEverythingBelowItFromBothSides) {
  const std::pair<std::string_view, bool> cases[] = {
      {"/usr", true},
      {"/usr/", true},
      {"/usr/lib/python3/dist-packages/pip/_internal/build/wheel.py", true},
      {"/usr2/x", false},
      {"/home/me/usr/x", false},
      {"/etc/apt/sources.list", true},
      {"/boot/vmlinuz", true},
      {"/lib/x86_64-linux-gnu/libc.so.6", true},
      {"/lib64/ld-linux-x86-64.so.2", true},
      {"/libx32", true},
      {"/var/lib/dpkg/status", true},
      {"/var/cache/apt/archives/x.deb", true},
      {"/var/log/apt/history.log", true},
      {"/var/tmp/x", false},
      {"/var", false},
      {"/opt/app/logs/x.log", true},
      {"/snap/core/1/x", true},
      {"/proc/1/status", true},
      {"/dev/sda", true},
      {"/dev/shm/scratch.bin", false},  // the shared-memory folder is a temporary folder
      {"/run/user/1000/x", true},
      {"/tmp/build/x", false},
      {"/home/me/.cache/x", false},
      {"/", false},
      // Taken component by component, no link resolved; names compare by their bytes.
      {"//usr//bin/./ls", true},
      {"/home/../usr/bin/ls", true},
      {"/usr/../home/me/x", false},
      {"/../../etc/passwd", true},
      {"/USR/bin/ls", false},
      {"usr/bin/ls", false},  // relative
  };
  // "/../../etc/passwd" stays at the root at each "..", so it reads as /etc/passwd and is inside.
  // "/usr/../home/me/x" leaves /usr and is outside.
  for (const auto& [path, inside] : cases) EXPECT_EQ(system_areas::is_inside(path), inside) << path;
  // Every listed area lies in itself.
  for (std::string_view area : system_areas::protected_areas()) {
    std::string text(area);
    // A trailing '*' on a listed area is dropped first, so only the text before it must be inside.
    if (text.ends_with('*')) text.pop_back();
    EXPECT_TRUE(system_areas::is_inside(text)) << area;
  }
}

}  // namespace
