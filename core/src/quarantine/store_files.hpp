#pragma once
// The file routines every quarantine operation shares: the item-id rule, the link-refusing
// open, the private copy, hashing and hash normalisation, source identity, the existence and
// match tests, and the ordered removal of an item folder.
//
// Links are refused wherever the quarantine reads a file: a symbolic link planted where an
// item's file or a source is expected must never redirect a read, a copy or a hash. On this
// platform every entry that is not a regular file (a folder, a link, a FIFO, a socket, a
// device) is refused with the same "non-regular" texts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace kelvanor::quarantine::manager {

namespace fs = std::filesystem;

inline constexpr std::string_view kRecoveryCopyName = "original.bin";
inline constexpr std::string_view kMetadataName = "meta.json";
inline constexpr std::string_view kJournalFolderName = "journal";
inline constexpr std::string_view kItemPrefix = "item-";
inline constexpr std::string_view kStagingSuffix = "-staging";
inline constexpr std::string_view kRestoreTempPrefix = ".kelvanor-restore-";

// 1 to 128 characters, each an ASCII letter, digit, "-" or "_". No valid id contains a dot
// or a separator, so none can name a staging folder or leave the root.
bool is_valid_item_id(std::string_view id);
// Quarantine "Invalid quarantine item ID" unless is_valid_item_id.
Result<void> validate_item_id(std::string_view id);

// "." + id + "-staging".
std::string staging_folder_name(std::string_view item_id);

// The path as text for messages and documents (invalid UTF-8 replaced by U+FFFD).
std::string display_path(const fs::path& path);

// Opens a regular file for reading, refusing everything else without opening it: Quarantine
// "Refusing to access a non-regular or symbolic-link file: {}" for what the path names,
// "Refusing to access a non-regular file: {}" when the opened object turns out not to be a
// regular file; Io for operating-system failures.
Result<platform::files::OpenedFile> open_regular_file_no_follow(const fs::path& path);

// Reads a regular file (opened as above) whole; its bytes must be UTF-8 (else Io InvalidData).
Result<std::string> read_private_text(const fs::path& path);

// Copies every byte of `source` (opened as above) into a new file `destination` and flushes
// it. Never overwrites: an existing destination fails with Io (EEXIST) and stays unchanged.
// A destination that was created stays in place after a later failure. The store's own
// copies are readable by their owner only; a restore asks for the usual 0666 (reduced by
// the umask) so that a restored file is as accessible as a new file in its folder.
Result<void> copy_private_file(const fs::path& source, const fs::path& destination, mode_t mode = 0600);

// Copies every byte of the open `source` (from its start) into the open, new `destination`,
// then flushes and closes the destination.
Result<void> copy_open_file(int source, platform::files::UniqueFd destination);

// SHA-256 of a regular file (opened as above), read in 64 KiB blocks: 64 lowercase digits.
Result<std::string> sha256_file(const fs::path& path);
// SHA-256 of an open file from its start; the descriptor is left at the end.
Result<std::string> sha256_open_file(int fd);

// Trims Unicode white space; the rest must be exactly 64 ASCII hexadecimal digits; returns
// them in lowercase. Otherwise Quarantine "Scan result has an invalid SHA-256 hash".
Result<std::string> normalize_sha256(std::string_view text);

// A file's size and last-write time (absent when before the epoch), to notice a change.
struct SourceIdentity {
  struct Time {
    int64_t seconds = 0;
    uint32_t nanos = 0;
    bool operator==(const Time&) const = default;
  };
  std::optional<Time> modified;
  uint64_t size = 0;
  bool operator==(const SourceIdentity&) const = default;
};

// The identity of the path itself (a final link is not followed). Quarantine "Refusing to
// identify a non-regular or symbolic-link file: {}" for anything but a regular file.
Result<SourceIdentity> source_identity(const fs::path& path);

// Whether anything, a dangling link included, has this name; failures other than
// "not found" are Io errors. The name is looked up in its folder reached without links: a
// link on the way counts as present, since what lies behind it cannot be confirmed absent.
Result<bool> path_entry_exists(const fs::path& path);

// Whether the path is a regular file whose SHA-256 equals `expected_sha256` (normalised),
// reached without passing through a link. Missing, a folder, a link (also on the way) or
// another kind of entry: false. Other failures are errors.
Result<bool> regular_file_matches(const fs::path& path, std::string_view expected_sha256);

// Removes an item (or staging) folder and everything in it without following any link. The
// recovery copy and the metadata go first and the journal last, so that a removal cut short
// never leaves something that looks like a restorable item: what remains has a journal that
// fails the integrity test, or nothing at all.
Result<void> remove_item_folder(const fs::path& folder);

// Removes a folder tree (a link at the top or inside is removed itself, never followed).
Result<void> remove_tree(const fs::path& path);

}  // namespace kelvanor::quarantine::manager
