/*
 * Keeps the files of a scan compactly: names are packed into shared blocks and found again by
 * 64-bit references, folders are links to a parent plus a name, and files point at a folder and a
 * name. A FileInventory owns one PathTable, whose NameStore holds both folder and file names.
 * Path, identity and time texts are rebuilt only when record() is called. add_record splits a
 * checkpoint record into these parts and keeps it whole when rebuilding would not give it back
 * equal. NumberSet records 64-bit numbers by open addressing.
 */
#include "disk_analyzer/inventory.hpp"

#include <cstring>

namespace kelvanor::disk_analyzer {

namespace {

// A reference: the flag bit for a name kept apart, else its place and its length.
constexpr uint64_t kLargeFlag = uint64_t{1} << 63;
// A name of a block's size or more goes to large_, so a size here is below 2^20 and fits in 24
// bits; the place sits above it, under the flag bit.
constexpr unsigned kSizeBits = 24;
constexpr uint64_t kSizeMask = (uint64_t{1} << kSizeBits) - 1;

}  // namespace

// ---- Names ----------------------------------------------------------------------------------

NameStore::Ref NameStore::add(std::string_view name) {
  // The reference of a large name is the flag bit plus its index in large_.
  if (name.size() >= kBlockBytes) {
    large_.emplace_back(name);
    return kLargeFlag | (large_.size() - 1);
  }
  // used_ starts at kBlockBytes, so the first non-empty name allocates the first block. A name
  // never straddles two blocks.
  if (kBlockBytes - used_ < name.size()) {
    blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
    used_ = 0;
  }
  // The place is a global offset, e.g. 100 bytes into the second block gives 1*1048576+100 =
  // 1048676, and the reference is 1048676 << 24 | size.
  const uint64_t at = (blocks_.size() - 1) * kBlockBytes + used_;
  // memcpy is skipped for an empty name, whose data pointer may be null.
  if (!name.empty()) std::memcpy(blocks_.back().get() + used_, name.data(), name.size());
  used_ += name.size();
  return at << kSizeBits | name.size();
}

std::string_view NameStore::get(Ref ref) const {
  if ((ref & kLargeFlag) != 0) return large_[ref & ~kLargeFlag];
  const uint64_t at = ref >> kSizeBits;
  const size_t size = ref & kSizeMask;
  // An empty name's place is never used, so no block is indexed for it; none may exist yet.
  if (size == 0) return {};
  return {blocks_[at / kBlockBytes].get() + at % kBlockBytes, size};
}

// ---- Folders --------------------------------------------------------------------------------

void append_joined(std::string& out, std::string_view name) {
  // E.g. "" + "x" gives "x", "C:/" + "x" gives "C:/x", and "C:/d" + "x" gives "C:/d/x".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
}

// A folder's id is its index in folders_. A parent must be an id already given, or kNoFolder,
// because append_path follows these links.
PathTable::FolderId PathTable::add_folder(FolderId parent, std::string_view name) {
  folders_.push_back({parent, names_.add(name)});
  return static_cast<FolderId>(folders_.size() - 1);
}

void PathTable::append_path(std::string& out, FolderId folder) const {
  // The names from the folder up to its top, then written top first.
  std::vector<std::string_view> names;
  // folder must not be kNoFolder, since the first name is then taken from the end of this list.
  for (FolderId at = folder; at != kNoFolder; at = folders_[at].parent) names.push_back(names_.get(folders_[at].name));
  // The top folder's name is its whole path, written as is. E.g. top "C:/data", then "x", then
  // "y": names holds [y, x, C:/data], and out becomes "C:/data/x/y".
  out.append(names.back());
  for (auto it = names.rbegin() + 1; it != names.rend(); ++it) append_joined(out, *it);
}

std::string PathTable::path_of(FolderId folder, std::string_view name) const {
  std::string out;
  append_path(out, folder);
  append_joined(out, name);
  return out;
}

// ---- Identity keys --------------------------------------------------------------------------

IdentityKey IdentityKeys::key_of(std::string_view identity) {
  if (auto value = physical_identity_value(identity)) return {*value, true};
  // The size is read before the insertion, so distinct texts get 0, 1, 2 in first-seen order, and
  // a repeated text keeps its first number.
  auto [it, added] = texts_.try_emplace(std::string(identity), texts_.size());
  return {it->second, false};
}

// ---- Files ----------------------------------------------------------------------------------

void FileInventory::add(PathTable::FolderId folder, std::string_view name, uint64_t logical_bytes,
                        uint64_t allocated_bytes, uint64_t identity, platform::time::Instant last_write) {
  // The name shares the path table's NameStore with the folder names.
  files_.push_back(File{paths_.names().add(name), logical_bytes, allocated_bytes, identity, last_write.seconds,
                        last_write.nanos, folder});
}

void FileInventory::add_record(const FileRecord& record, platform::time::Instant session_started) {
  // The path as a folder and a name, and the times as the instant they were read as; the
  // record is kept whole when these do not give it back exactly.
  const std::string& text = record.path.native();
  // E.g. "/a/b.txt" splits at index 2 into folder "/a" and name "b.txt". With no "/" or a trailing
  // "/", no folder is set and the record is kept whole.
  const size_t slash = text.rfind('/');
  File file;
  file.logical_bytes = record.logical_bytes;
  file.allocated_bytes = record.allocated_bytes;
  if (slash != std::string::npos && slash + 1 < text.size()) {
    // A slash at index 0 keeps "/" as the folder text, e.g. "/b.txt" gives folder "/".
    const std::string folder_text = text.substr(0, slash == 0 ? 1 : slash);
    // Each distinct folder text becomes one top-level folder whose name is the whole text; the
    // placeholder is replaced only on the first insertion.
    auto [it, added] = record_folders_.try_emplace(folder_text, PathTable::kNoFolder);
    if (added) it->second = paths_.add_folder(PathTable::kNoFolder, folder_text);
    file.folder = it->second;
    file.name = paths_.names().add(std::string_view(text).substr(slash + 1));
  }
  if (auto value = physical_identity_value(record.identity)) file.identity = *value;
  // Times left unset stay 0 and 0, so a record without them rebuilds differently and is kept
  // whole.
  if (record.modified_at_unix) {
    file.modified_seconds = static_cast<int64_t>(*record.modified_at_unix);
    if (record.modified_at_unix_nanos) {
      file.modified_nanos = static_cast<uint32_t>(*record.modified_at_unix_nanos % 1'000'000'000);
    }
  }
  // The file is pushed first, because record(i) below reads files_[i].
  files_.push_back(file);
  const size_t i = files_.size() - 1;
  // whole_ has no entry for i yet, so record() rebuilds from the parts. Ages are compared too, so
  // a different session_started keeps every record whole.
  if (file.folder == PathTable::kNoFolder || this->record(i, session_started) != record) {
    // Stored only after the comparison; from here on, record(i) and key(i) return the kept copy
    // and its text key.
    whole_.emplace(i, record);
    whole_keys_.emplace(i, identity_keys_.key_of(record.identity));
  }
}

IdentityKey FileInventory::key(size_t i) const {
  // A kept record's key comes from its identity text, through identity_keys_.
  if (auto kept = whole_keys_.find(i); kept != whole_keys_.end()) return kept->second;
  return {files_[i].identity, true};
}

FileRecord FileInventory::record(size_t i, platform::time::Instant session_started) const {
  // A kept record is returned exactly as it was added.
  if (auto kept = whole_.find(i); kept != whole_.end()) return kept->second;
  const File& file = files_[i];
  FileRecord record;
  if (file.folder != PathTable::kNoFolder) record.path = paths_.path_of(file.folder, paths_.names().get(file.name));
  record.identity = physical_identity_text(file.identity);
  record.logical_bytes = file.logical_bytes;
  record.allocated_bytes = file.allocated_bytes;
  const platform::time::Instant last_write{file.modified_seconds, file.modified_nanos};
  record.modified_at_unix = unix_seconds_of(last_write);
  record.modified_at_unix_nanos = unix_nanos_of(last_write);
  record.age_days = age_in_days(last_write, session_started);
  return record;
}

std::vector<FileRecord> FileInventory::records(platform::time::Instant session_started) const {
  std::vector<FileRecord> out;
  out.reserve(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) out.push_back(record(i, session_started));
  return out;
}

std::vector<FileRecord> FileInventory::same_size_records(uint64_t min_bytes,
                                                        platform::time::Instant session_started) const {
  std::unordered_map<uint64_t, uint32_t> per_size;
  // Empty files are left out even when min_bytes is 0.
  auto considered = [&](const File& file) { return file.logical_bytes > 0 && file.logical_bytes >= min_bytes; };
  for (const File& file : files_) {
    if (considered(file)) ++per_size[file.logical_bytes];
  }
  std::vector<FileRecord> out;
  // Two passes: the first counts each size, and this one keeps, in inventory order, the files
  // whose size at least two considered files share. E.g. sizes 5, 5, 7 give both 5s. A
  // non-considered file short-circuits before operator[] can insert a count.
  for (size_t i = 0; i < files_.size(); ++i) {
    if (considered(files_[i]) && per_size[files_[i].logical_bytes] > 1) out.push_back(record(i, session_started));
  }
  return out;
}

// ---- Sets of numbers ------------------------------------------------------------------------

bool NumberSet::insert(uint64_t value) {
  // 0 marks a free slot, so the number 0 is tracked by the flag alone.
  if (value == 0) {
    const bool added = !has_zero_;
    has_zero_ = true;
    return added;
  }
  // Keeps at most half the slots used. The first insert grows from 0 to 1024 slots. At 512 used of
  // 1024, the 513th gives (512+1)*2 = 1026 > 1024, so the table grows to 2048.
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  // The identities are hashes already; a multiply spreads any that are not.
  size_t at = static_cast<size_t>(value * 0x9E3779B97F4A7C15ULL >> 16) & mask;
  // Linear probing; it ends because at least half the slots are free. Meeting the value returns
  // false for a duplicate.
  while (slots_[at] != 0) {
    if (slots_[at] == value) return false;
    at = (at + 1) & mask;
  }
  slots_[at] = value;
  ++count_;
  return true;
}

void NumberSet::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  // Sizes stay powers of two, so the mask in insert selects a slot.
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  count_ = 0;
  // Reinserting cannot grow again: the old count is at most half the old size, which is a quarter
  // of the new size.
  for (const uint64_t value : old) {
    if (value != 0) insert(value);
  }
}

}  // namespace kelvanor::disk_analyzer
