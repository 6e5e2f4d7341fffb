#pragma once
// The files an analysis has met, kept at a size that depends on how many there are, not on
// how deep they lie or how long their paths are.
//
// A walk meets every file of the scope and must remember the ones the duplicate search and
// the report may need. A path as text costs its whole length for every file (a tree 200
// folders deep pays 400 bytes or more per file), so the inventory keeps every folder once,
// as a link to its parent and its own name, and every file as a link to its folder and its
// name. A file's identity is the 64-bit number behind its "physical:" text, and its times are
// the numbers they were read as. Texts are made only where a record leaves the inventory:
// for the duplicate search, a checkpoint, or a report.
//
// Records read back from a checkpoint come in as FileRecords; each is split into its folder
// (its path up to the last "/") and its name, and one whose texts the inventory would not
// give back byte for byte (an identity that is not "physical:", a path without a "/", times
// that no last-write instant gives) is kept whole beside the others.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "disk_analyzer/file_records.hpp"
#include "platform/time.hpp"

namespace kelvanor::disk_analyzer {

// Names in large shared blocks; a name is found again by an 8-byte reference.
class NameStore {
 public:
  using Ref = uint64_t;
  Ref add(std::string_view name);
  std::string_view get(Ref ref) const;
  uint64_t bytes() const { return blocks_.size() * kBlockBytes; }

 private:
  static constexpr size_t kBlockBytes = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<std::string> large_;  // names longer than a block (never a listed name)
  size_t used_ = kBlockBytes;       // bytes used of the last block
};

// Folders as links to their parents.
class PathTable {
 public:
  using FolderId = uint32_t;
  static constexpr FolderId kNoFolder = UINT32_MAX;

  // A folder below `parent`, or, without a parent, a folder whose `name` is its whole path.
  FolderId add_folder(FolderId parent, std::string_view name);
  // Appends the folder's path: its top folder's path joined, "/" by "/", with the names on
  // the way (no "/" is doubled where a path already ends with one).
  void append_path(std::string& out, FolderId folder) const;
  // The path of a name in the folder.
  std::string path_of(FolderId folder, std::string_view name) const;

  NameStore& names() { return names_; }
  const NameStore& names() const { return names_; }
  size_t folder_count() const { return folders_.size(); }

 private:
  struct Folder {
    FolderId parent;
    NameStore::Ref name;
  };
  std::vector<Folder> folders_;
  NameStore names_;
};

// Joins a name to a path as the walk does: "/" between them unless the path ends with one.
void append_joined(std::string& out, std::string_view name);

// What counts a physical file once: its identity, as a number when it has a "physical:" text,
// else as the position of its text among the other texts met.
struct IdentityKey {
  uint64_t value = 0;
  bool physical = true;
  bool operator==(const IdentityKey&) const = default;
};
struct IdentityKeyHash {
  size_t operator()(const IdentityKey& key) const {
    return static_cast<size_t>(key.value * 0x9E3779B97F4A7C15ULL) ^ static_cast<size_t>(key.physical);
  }
};

// Keys for identity texts: the same text, the same key.
class IdentityKeys {
 public:
  IdentityKey key_of(std::string_view identity);

 private:
  std::unordered_map<std::string, uint64_t> texts_;
};

// The files of one inventory, in the order they were added.
class FileInventory {
 public:
  // A file the walk met, in a folder of paths().
  void add(PathTable::FolderId folder, std::string_view name, uint64_t logical_bytes, uint64_t allocated_bytes,
           uint64_t identity, platform::time::Instant last_write);
  // A record read back from a checkpoint; `session_started` must be the start its ages were
  // rated against.
  void add_record(const FileRecord& record, platform::time::Instant session_started);

  size_t size() const { return files_.size(); }
  uint64_t logical_bytes(size_t i) const { return files_[i].logical_bytes; }
  IdentityKey key(size_t i) const;
  // The record of file i, its texts made now; ages are rated against `session_started`.
  FileRecord record(size_t i, platform::time::Instant session_started) const;
  // Every record, in order (for a checkpoint).
  std::vector<FileRecord> records(platform::time::Instant session_started) const;
  // The records, in order, of the files at least `min_bytes` long (and not empty) whose size
  // another such file shares: all that a search for copies needs to see.
  std::vector<FileRecord> same_size_records(uint64_t min_bytes, platform::time::Instant session_started) const;

  PathTable& paths() { return paths_; }
  const PathTable& paths() const { return paths_; }

 private:
  struct File {
    NameStore::Ref name = 0;
    uint64_t logical_bytes = 0;
    uint64_t allocated_bytes = 0;
    uint64_t identity = 0;
    int64_t modified_seconds = 0;
    uint32_t modified_nanos = 0;
    PathTable::FolderId folder = PathTable::kNoFolder;
  };
  PathTable paths_;
  std::vector<File> files_;
  // Records kept whole, by position, and the keys of their identity texts.
  std::unordered_map<size_t, FileRecord> whole_;
  std::unordered_map<size_t, IdentityKey> whole_keys_;
  IdentityKeys identity_keys_;
  // Folders of records read back, by their path text.
  std::unordered_map<std::string, PathTable::FolderId> record_folders_;
};

// A set of 64-bit numbers (identities of files met), open addressing: 16 bytes or less per
// number, none per node.
class NumberSet {
 public:
  // True when the number was not in the set.
  bool insert(uint64_t value);
  size_t size() const { return count_ + (has_zero_ ? 1 : 0); }

 private:
  void grow();
  std::vector<uint64_t> slots_;  // 0 marks a free slot; the number 0 is kept aside
  size_t count_ = 0;
  bool has_zero_ = false;
};

// A set of identity keys, the numbers of physical identities and of identity texts apart.
class IdentityKeySet {
 public:
  // True when the key was not in the set.
  bool insert(const IdentityKey& key) { return (key.physical ? physical_ : texts_).insert(key.value); }

 private:
  NumberSet physical_;
  NumberSet texts_;
};

}  // namespace kelvanor::disk_analyzer
