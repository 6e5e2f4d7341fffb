#pragma once
// Which files a disk analysis proposes for cleanup, and which paths are never touched.
//
// classify_file() turns one file met by the walk into a candidate, or into nothing when no
// rule recognises it. The rules look only at the path's text, the file's metadata, the
// configuration and the known safe roots; no file is opened. The first matching rule, in
// table order, decides the category, scores and action class:
//
//   rule                      category            depth          recognises
//   crash_report              crash_report        all            crash dump extension, or a crash safe root
//   trash_item                trash               all            a ".Trash" / "$Recycle.Bin" component
//   recreatable_cache         cache               all            a ".cache" / "Caches" component
//   expired_temporary_file    temporary           all            a temp safe root, or "Temp" / "tmp"
//   expired_log_file          log                 all            ".log", or a "Logs" component
//   installer_package         installer           standard+      installer extension
//   developer_build_artifact  developer_artifact  standard+      "node_modules", "build", ... component
//   backup_or_disk_image      backup              full           backup folder or disk image extension
//   large_file_threshold      large_file          standard+      at least large_file_bytes long
//   old_download              download            standard+      in "Downloads" and 90 days old
//   old_file_threshold        old_file            standard+      not changed for old_file_age_days
//
// Component names and extensions compare ignoring ASCII case and nothing else; the file's
// own name is a component too. The reasons are fixed Russian sentences that reports show
// verbatim.
//
// is_protected_path() is the one test for locations that no cleanup may touch: the
// program's own data and recovery folders, the other platform's system folders wherever they
// appear, and this system's own areas (/usr, /etc, /var/lib, ... as platform/system_areas.hpp
// lists them). It is a test of the path's text only (no file system access, no link
// resolution), so the planner, the executor and rollback all get the same answer for the
// same text. A protected file still becomes a candidate, so the user sees what occupies the
// space, but with the class "protected", risk 100, and never recommended, whichever rule
// recognised it: a "build", "caches" or "logs" folder inside /usr belongs to a package.
//
// Nothing here fails: text that is not UTF-8 is compared and hashed with U+FFFD in place
// of the bad bytes, and an extension that is not UTF-8 counts as none.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "disk_analyzer/models.hpp"
#include "disk_analyzer/profiles.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"

namespace kelvanor::disk_analyzer {

// The last-write time of a file as whole seconds since 1970; absent before 1970.
std::optional<uint64_t> metadata_modified_unix(const platform::files::FileInfo& info);
// Whole days of 86400 seconds from the last write to `now`, a partial day dropped; absent
// when the last write lies after `now`.
std::optional<uint64_t> metadata_age_days(const platform::files::FileInfo& info, platform::time::Instant now);

}  // namespace kelvanor::disk_analyzer

namespace kelvanor::disk_analyzer::classifier {

namespace fs = std::filesystem;

// Name lists of the rules (compared ASCII-lowercased).
inline constexpr std::string_view kTrashComponents[] = {".trash", "$recycle.bin"};
inline constexpr std::string_view kCacheComponents[] = {".cache", "caches"};
inline constexpr std::string_view kTemporaryComponents[] = {"temp", "tmp"};
inline constexpr std::string_view kLogComponents[] = {"logs"};
inline constexpr std::string_view kDeveloperComponents[] = {"deriveddata", "node_modules", "build", "target"};
inline constexpr std::string_view kBackupComponents[] = {"backups", "mobileSync", "virtual machines"};
inline constexpr std::string_view kDownloadComponents[] = {"downloads"};
inline constexpr std::string_view kCrashExtensions[] = {"dmp", "ips", "dump", "diag", "crash"};
inline constexpr std::string_view kInstallerExtensions[] = {"dmg", "pkg",  "msi",  "deb",  "rpm",
                                                            "mpkg", "msix", "appx", "appimage"};
inline constexpr std::string_view kDiskImageExtensions[] = {"vdi", "vhd", "vhdx", "vmdk", "qcow2"};

// Any component of the path (the root included) equals one of the names, both taken
// ASCII-lowercased.
bool path_has_component(const fs::path& path, std::span<const std::string_view> names);

// The name lists above that a name, or some component of a path, belongs to: one bit per
// list, in the order trash, cache, temporary, log, developer, backup, download. A walk works
// them out once per folder and adds each file's own name.
using ComponentLists = uint8_t;
ComponentLists lists_of_name(std::string_view name);
ComponentLists lists_of_path(const fs::path& path);

// The known safe roots in the form classification matches them: each root as the
// environment gives it, followed (same label) by its canonical form when that differs. The
// walk's paths descend from canonical scope roots while the environment may name a folder
// through a link; without the second form no file under such a folder would be recognised.
// Cheap to keep for a whole analysis; classify_file() without it builds it at every call.
std::vector<profiles::KnownSafeRoot> safe_roots_for_matching(const profiles::Environment& environment);

// The first safe root that equals or contains the path (component-wise).
std::optional<profiles::KnownSafeRoot> matching_safe_root(const fs::path& path,
                                                          std::span<const profiles::KnownSafeRoot> safe_roots);
std::optional<profiles::KnownSafeRoot> matching_safe_root(const fs::path& path);

// True for the program's own folders (".kelvanor", ".kelvanor-recovery", the folder itself
// or anything inside) and for anything inside a folder named "Windows", "Program Files",
// "Program Files (x86)" or "ProgramData/Package Cache", at any depth, in any ASCII case,
// with "\" read as "/", and for this system's own areas and everything in them
// (platform::system_areas::is_inside).
bool is_protected_path(const fs::path& path);
// The same test of a path already turned into text.
bool is_protected_text(std::string_view path);

// Whether the configured goal recommends a candidate: never for the class protected; for
// the goals report_only never, safe auto_safe below risk 26, balanced auto_safe or review
// below 56, maximum below 86, targeted a listed category below 86.
bool is_recommended(const models::AnalysisConfig& config, models::DiskCategory category,
                    models::ActionClass action_class, uint8_t risk_score);

// The candidate a file makes, or nothing (a folder, a link, or no rule at this depth).
// `now` is the reference time that rates ages (the start of the analysis); the candidate
// carries one evidence entry and no duplicate group.
std::optional<models::DiskCandidate> classify_file(const fs::path& path, const platform::files::FileInfo& info,
                                                   uint64_t allocated_bytes, const models::AnalysisConfig& config,
                                                   platform::time::Instant now,
                                                   std::span<const profiles::KnownSafeRoot> safe_roots);
std::optional<models::DiskCandidate> classify_file(const fs::path& path, const platform::files::FileInfo& info,
                                                   uint64_t allocated_bytes, const models::AnalysisConfig& config,
                                                   platform::time::Instant now);

// classify_file for the file `name` in a folder whose facts a walk has worked out once: the
// lists its folder's path meets, and the first safe root that contains the file (or none).
// The same candidate; the path text (the folder's joined with the name, as a walk joins
// them) is made only when a rule holds.
std::optional<models::DiskCandidate> classify_named(ComponentLists folder_lists, const profiles::KnownSafeRoot* safe_root,
                                                    std::string_view folder_path, std::string_view name,
                                                    const platform::files::FileInfo& info, uint64_t allocated_bytes,
                                                    const models::AnalysisConfig& config, platform::time::Instant now);

}  // namespace kelvanor::disk_analyzer::classifier
