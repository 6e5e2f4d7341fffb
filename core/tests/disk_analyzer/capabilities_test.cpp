/*
 * Checks that disk_platform_capabilities, given a temporary data home and the effective uid,
 * renders through to_pretty_json as one fixed document with its keys in a set order. It also
 * checks that clearing the data home makes only the system Trash entry unavailable, while recovery
 * and the open-file guard stay available.
 */
#include "disk_analyzer/capabilities.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

using kelvanor::disk_analyzer::capabilities::disk_platform_capabilities;
using kelvanor::disk_analyzer::capabilities::to_pretty_json;
using kelvanor::testing::TempDir;

TEST(DiskCapabilities, DocumentKeepsItsKeyOrderAndOnlyTheTrashDependsOnTheMachine) {
  TempDir dir;
  kelvanor::platform::trash::Environment env;
  env.data_home = dir / "data";
  env.uid = ::geteuid();

  // Comparing the whole text pins the key order, indentation and every detail string at once.
  const std::string text = to_pretty_json(disk_platform_capabilities(env));
  EXPECT_EQ(text, R"({
  "schema_version": "1.0",
  "document_type": "disk_capabilities",
  "platform": "linux",
  "kelvanor_recovery": {
    "available": true,
    "provider": "kelvanor_recovery",
    "detail": "default cleanup destination with Kelvanor rollback and verified purge"
  },
  "system_trash": {
    "available": true,
    "provider": "freedesktop_trash",
    "detail": "freedesktop.org Trash folder is available"
  },
  "open_file_guard": {
    "available": true,
    "provider": "linux_write_lease",
    "detail": "Linux write-lease open-file guard is available, with a scan of the process tables where no lease can be taken"
  },
  "notes": [
    "System Trash bytes are not reclaimed until the operating system Trash is emptied",
    "Path-specific access failures are reported by each read-only analysis session"
  ]
})");

  // An empty data_home means no home folder is known; the provider name stays the same, and only
  // the availability and the detail change.
  env.data_home.clear();
  const auto without_home = disk_platform_capabilities(env);
  EXPECT_FALSE(without_home.system_trash.available);
  EXPECT_EQ(without_home.system_trash.provider, "freedesktop_trash");
  EXPECT_EQ(without_home.system_trash.detail,
            "freedesktop.org Trash folder is unavailable: no home folder is known for the Trash");
  EXPECT_TRUE(without_home.kelvanor_recovery.available);
  EXPECT_TRUE(without_home.open_file_guard.available);
}

}  // namespace
