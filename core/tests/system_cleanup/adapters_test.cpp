// The allow-list and its two read-only views: where the executable may come from, what the
// capabilities and inspection documents say with and without it, the adapter ID rule, and
// the hash of the executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/digest.hpp"
#include "disk_analyzer/system_cleanup/adapters.hpp"
#include "system_cleanup/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = kelvanor::disk_analyzer::system_cleanup;
namespace sysdir = kelvanor::platform::system_directory;
using kelvanor::testing::TempDir;
using kelvanor::testing::system_cleanup::WindowsFolder;

// The limitation lines every capabilities document carries, in this order; the first test expects
// them even when no adapter is offered.
const std::vector<std::string> kLimitations = {
    "Managed bytes are an upper bound, not a promise of reclaimable space",
    "Only built-in absolute executables and fixed arguments are permitted",
    "Every mutating run requires a separate unexpired plan and exact confirmation token",
    "Native system cleanup has no Kelvanor rollback and is never retried automatically"};

// Starts from the real host and replaces only the Windows-folder lookup, so a test can supply
// either a path or an error; the lambda keeps its own copy of the result.
sc::Host host_with_folder(sysdir::SystemDirectoryResult folder) {
  sc::Host host = sc::Host::system();
  host.windows_directory = [folder] { return folder; };
  return host;
}

// Three hosts reach no usable Windows folder: the real one here, one giving the relative path
// "Windows", and one reporting TooLong. Each must yield no definitions, no adapters, the unchanged
// limitations, no inspection items, and a platform-unsupported error from find_adapter.
TEST(SystemCleanupAdapters, ThisSystemHasNoWindowsFolderSoTheListIsEmpty) {
  const sc::Host unresolved = sc::Host::system();
  const sc::Host relative = host_with_folder(fs::path("Windows"));
  const sc::Host too_long = host_with_folder(std::unexpected(sysdir::SystemDirectoryError{
      sysdir::SystemDirectoryError::Kind::TooLong}));
  for (const sc::Host* host : {&unresolved, &relative, &too_long}) {
    EXPECT_TRUE(sc::current_adapter_definitions(*host).empty());
    const auto capabilities = sc::system_cleanup_capabilities(*host);
    EXPECT_TRUE(capabilities.adapters.empty());
    EXPECT_EQ(capabilities.limitations, kLimitations);
    EXPECT_TRUE(sc::inspect_system_cleanup(*host).items.empty());
    auto found = sc::find_adapter("windows-component-store", *host);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().display(),
              "Platform unsupported: unknown system cleanup adapter for windows: windows-component-store");
  }
}

// With a Windows folder from the WindowsFolder fixture, exactly one definition appears, with its
// executable inside that folder, fixed arguments and no managed roots.
TEST(SystemCleanupAdapters, TheComponentStoreAdapterLivesUnderTheWindowsFolder) {
  TempDir dir;
  const WindowsFolder windows(dir);
  const auto definitions = sc::current_adapter_definitions(windows.host());
  ASSERT_EQ(definitions.size(), 1u);
  const sc::AdapterDefinition& d = definitions[0];
  EXPECT_EQ(d.id, "windows-component-store");
  EXPECT_EQ(d.provider, "dism");
  EXPECT_EQ(d.executable, windows.executable);
  EXPECT_EQ(d.arguments, (std::vector<std::string>{"/Online", "/Cleanup-Image", "/StartComponentCleanup", "/NoRestart"}));
  EXPECT_TRUE(d.managed_roots.empty());
  EXPECT_TRUE(d.requires_elevation);
  // The lookup is exact: no trimming, no case folding.
  for (const char* id : {"windows-component-store ", "WINDOWS-COMPONENT-STORE", "windows-component"}) {
    // Each near miss must fail with kind Unsupported, the same kind an unknown ID gets.
    auto found = sc::find_adapter(id, windows.host());
    ASSERT_FALSE(found) << id;
    EXPECT_EQ(found.error().kind(), kelvanor::KelvanorError::Kind::Unsupported);
  }
}

TEST(SystemCleanupAdapters, CapabilityAndInspectionFollowTheExecutable) {
  const std::string note = "Delegates WinSxS servicing cleanup to DISM; /ResetBase is intentionally forbidden";
  // Each case rearranges the executable after the fixture has created it; only the untouched
  // regular file counts as available.
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& executable);
    bool available;
  };
  const Case cases[] = {
      {"present", [](const fs::path&) {}, true},
      {"missing", [](const fs::path& e) { fs::remove(e); }, false},
      {"folder", [](const fs::path& e) { fs::remove(e), fs::create_directory(e); }, false},
      {"link", [](const fs::path& e) { fs::rename(e, e.string() + ".real"), fs::create_symlink(e.string() + ".real", e); },
       false},
      {"fifo", [](const fs::path& e) { fs::remove(e), ::mkfifo(e.c_str(), 0600); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const WindowsFolder windows(dir);
    // The capability and its command preview keep the executable's path even when it is unusable;
    // only available and detail change.
    c.arrange(windows.executable);
    const auto capabilities = sc::system_cleanup_capabilities(windows.host());
    ASSERT_EQ(capabilities.adapters.size(), 1u);
    const sc::SystemCleanupAdapterCapability& cap = capabilities.adapters[0];
    EXPECT_EQ(cap.available, c.available);
    EXPECT_FALSE(cap.rollback_supported);
    EXPECT_TRUE(cap.requires_elevation);
    EXPECT_EQ(cap.command_preview, (std::vector<std::string>{windows.executable.string(), "/Online", "/Cleanup-Image",
                                                             "/StartComponentCleanup", "/NoRestart"}));
    EXPECT_EQ(cap.detail, c.available ? note
                                      : note + "; required executable is unavailable: " + windows.executable.string());

    const auto inspection = sc::inspect_system_cleanup(windows.host());
    ASSERT_EQ(inspection.items.size(), 1u);
    const sc::SystemCleanupInspectionItem& item = inspection.items[0];
    EXPECT_EQ(item.inaccessible_entries, 0u);
    // With no managed roots, an available adapter reports zero bytes and zero files as Complete,
    // while an unavailable one leaves both counts unset.
    if (c.available) {
      EXPECT_EQ(item.status, sc::SystemCleanupInspectionStatus::Complete);
      EXPECT_EQ(item.managed_bytes_upper_bound, 0u);
      EXPECT_EQ(item.regular_files, 0u);
      EXPECT_EQ(item.detail, "The provider does not expose a stable filesystem root; managed bytes are unknown");
    } else {
      EXPECT_EQ(item.status, sc::SystemCleanupInspectionStatus::Unavailable);
      EXPECT_EQ(item.managed_bytes_upper_bound, std::nullopt);
      EXPECT_EQ(item.regular_files, std::nullopt);
      EXPECT_EQ(item.detail, "Adapter executable is unavailable: " + windows.executable.string());
    }
  }
}

TEST(SystemCleanupAdapters, DocumentsKeepTheirKeyOrder) {
  TempDir dir;
  const WindowsFolder windows(dir);
  // ordered_json keeps keys in the order they were written, so listing them checks the serialized
  // order, not just which keys exist.
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
  };
  const auto capabilities =
      nlohmann::ordered_json::parse(sc::capabilities_to_pretty(sc::system_cleanup_capabilities(windows.host())));
  EXPECT_EQ(keys(capabilities), (std::vector<std::string>{"schema_version", "document_type", "platform",
                                                          "adapter_version", "adapters", "limitations"}));
  EXPECT_EQ(capabilities["document_type"], "kelvanor.disk-system-cleanup.capabilities");
  EXPECT_EQ(capabilities["platform"], "windows");
  EXPECT_EQ(keys(capabilities["adapters"][0]),
            (std::vector<std::string>{"adapter_id", "title", "provider", "available", "requires_elevation",
                                      "rollback_supported", "managed_roots", "command_preview", "detail"}));
  const auto inspection =
      nlohmann::ordered_json::parse(sc::inspection_to_pretty(sc::inspect_system_cleanup(windows.host())));
  EXPECT_EQ(keys(inspection), (std::vector<std::string>{"schema_version", "document_type", "platform", "inspected_at",
                                                        "adapter_version", "items", "limitations"}));
  // Only the UTC offset of the timestamp is checked, because its value changes on every run.
  EXPECT_TRUE(inspection["inspected_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(keys(inspection["items"][0]),
            (std::vector<std::string>{"adapter_id", "title", "status", "managed_bytes_upper_bound", "regular_files",
                                      "inaccessible_entries", "detail"}));
}

TEST(SystemCleanupAdapters, AdapterIdRule) {
  // Lengths 1 and 64 pass while 0 and 65 fail; capital letters, underscores, dots and spaces are
  // each rejected with the same message.
  const std::pair<std::string, bool> cases[] = {
      {"windows-component-store", true}, {"a", true},        {std::string(64, 'a'), true},
      {"", false},                       {std::string(65, 'a'), false}, {"Windows", false},
      {"under_score", false},            {"dot.ted", false},  {"sp ace", false},
  };
  for (const auto& [id, valid] : cases) {
    auto checked = sc::validate_adapter_id(id);
    EXPECT_EQ(checked.has_value(), valid) << id;
    if (!checked) {
      EXPECT_EQ(checked.error().display(), "Configuration error: system cleanup adapter ID is invalid");
    }
  }
}

// a.bin (10 bytes) and b.bin share one inode, sub/c.bin holds 3 bytes, and link is a symbolic
// link. All three regular file names are counted, but the bytes add 10 once plus 3, giving 13. The
// missing root adds neither files nor inaccessible entries.
TEST(SystemCleanupAdapters, InspectionCountsHardLinksOnceAndSkipsMissingRoots) {
  TempDir dir;
  const WindowsFolder windows(dir);
  dir.write("root/a.bin", "0123456789");
  fs::create_hard_link(dir / "root/a.bin", dir / "root/b.bin");
  dir.write("root/sub/c.bin", "xyz");
  fs::create_symlink(dir / "root/a.bin", dir / "root/link");
  // The real definition is copied and only its roots are changed, so inspect_adapter walks these
  // folders directly.
  sc::AdapterDefinition definition = sc::current_adapter_definitions(windows.host()).at(0);
  definition.managed_roots = {dir / "missing", dir / "root"};
  const sc::SystemCleanupInspectionItem item = sc::inspect_adapter(definition);
  EXPECT_EQ(item.status, sc::SystemCleanupInspectionStatus::Complete);
  EXPECT_EQ(item.regular_files, 3u);
  EXPECT_EQ(item.managed_bytes_upper_bound, 13u);
  EXPECT_EQ(item.inaccessible_entries, 0u);
  EXPECT_EQ(item.detail, "Read-only upper bound over recognized managed roots; the provider decides what is eligible");
}

TEST(SystemCleanupAdapters, HashReadsOnlyAPlainFile) {
  TempDir dir;
  const fs::path empty = dir.write("empty", "");
  auto digest = sc::hash_regular_file(empty);
  ASSERT_TRUE(digest);
  // An empty file must hash the same as empty input rather than fail.
  EXPECT_EQ(*digest, kelvanor::common::digest::sha256_hex(std::string_view()));
  EXPECT_EQ(*sc::hash_regular_file(dir.write("abc", "abc")), kelvanor::common::digest::sha256_hex("abc"));

  fs::create_symlink(empty, dir / "link");
  fs::create_directory(dir / "folder");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // A symbolic link, a folder and a FIFO are each refused as configuration errors that name the
  // path, while a missing file gives an IO error.
  for (const char* name : {"link", "folder", "fifo"}) {
    auto refused = sc::hash_regular_file(dir / name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().display(),
              "Configuration error: system cleanup executable is not a regular non-symbolic-link file: " +
                  (dir / name).string());
  }
  auto missing = sc::hash_regular_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), kelvanor::KelvanorError::Kind::Io);
}

}  // namespace
