/*
 * Checks that a thread name is fitted to the system's 15 bytes by keeping the longest prefix that
 * ends on a whole UTF-8 character. It also checks that setting a name on a thread returns the
 * fitted name, and that the system reads that same name back.
 */
#include "platform/threads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

namespace threads = kelvanor::platform::threads;

TEST(ThreadNames, LongNamesKeepTheLongestPrefixThatFitsOnWholeCharacters) {
  // é is two bytes. After 14 letters it would take bytes 15 and 16, so it is dropped. After 13
  // letters it takes bytes 14 and 15, so it stays, and the z after it is cut.
  const std::pair<std::string, std::string> cases[] = {
      {"kelvanor-realtime-watcher", "kelvanor-realti"},
      {"fifteen-bytes-x", "fifteen-bytes-x"},
      {"short", "short"},
      {"", ""},
      {"abcdefghijklmn\u00e9", "abcdefghijklmn"},        // the 2-byte letter would end at byte 16
      {"abcdefghijklm\u00e9z", "abcdefghijklm\u00e9"},   // it ends at byte 15
  };
  for (const auto& [name, fitted] : cases) EXPECT_EQ(threads::system_thread_name(name), fitted) << name;
}

TEST(ThreadNames, TheSystemKeepsTheNameSet) {
  std::string set;
  std::string read;
  // The name is set on a new thread, so the test's own thread keeps its name. Both the returned
  // name and the name read back must be the 15-byte prefix.
  std::thread worker([&] {
    set = threads::set_current_thread_name("kelvanor-realtime-watcher").value_or("failed");
    read = threads::current_thread_name().value_or("failed");
  });
  worker.join();
  EXPECT_EQ(set, "kelvanor-realti");
  EXPECT_EQ(read, "kelvanor-realti");
}

}  // namespace
