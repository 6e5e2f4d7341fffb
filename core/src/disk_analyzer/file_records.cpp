/*
 * Derives the identity text of a physical file as a keyed SipHash-1-3 over the words 1, device and
 * inode, formats it as "physical:" and hex, and parses such text back into its number. When the
 * file cannot be looked up, the identity falls back to its path text. The same file also turns a
 * last-write instant into the record's seconds, nanoseconds and age, and make_file_record puts
 * these together.
 */
#include "disk_analyzer/file_records.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "common/siphash.hpp"
#include "platform/files.hpp"
#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer {

namespace {

// Every identity the engine computes or compares uses this key; changing it changes every
// stored identity, so plans and journals written before would no longer match their files.
constexpr common::siphash::Key kIdentityKey{0x726f6e61766c656bULL, 0x64692d656c69662eULL};

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
constexpr uint64_t kSecondsPerDay = 86'400;

// Writes `value` least significant byte first at byte offset `at`; the callers use 0, 8 and 16 to
// fill the 24 bytes.
void append_le64(std::array<uint8_t, 24>& out, size_t at, uint64_t value) {
  for (size_t i = 0; i < 8; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint64_t physical_identity_number(uint64_t device, uint64_t inode) {
  std::array<uint8_t, 24> message{};
  // The word order and encoding are hashed as they stand, so changing them would change every
  // stored identity, just as a new key would.
  append_le64(message, 0, 1);
  append_le64(message, 8, device);
  append_le64(message, 16, inode);
  return common::siphash::siphash_1_3(kIdentityKey, message);
}

// Padding to 16 lowercase digits makes every output parse back: 0xab becomes
// "physical:00000000000000ab".
std::string physical_identity_text(uint64_t number) { return fmt::format("physical:{:016x}", number); }

std::string physical_identity(uint64_t device, uint64_t inode) {
  return physical_identity_text(physical_identity_number(device, inode));
}

std::optional<uint64_t> physical_identity_value(std::string_view identity) {
  constexpr std::string_view kPrefix = "physical:";
  if (!identity.starts_with(kPrefix) || !common::ascii::is_lower_hex(identity.substr(kPrefix.size()), 16)) {
    return std::nullopt;
  }
  uint64_t value = 0;
  // Each digit shifts in 4 bits, and exactly 16 digits fill 64 bits, so the value cannot overflow.
  for (const char c : identity.substr(kPrefix.size())) value = value << 4 | static_cast<uint64_t>(common::ascii::hex_value(c));
  return value;
}

std::string file_identity(const std::filesystem::path& path) {
  // A lookup that follows links never opens the file, so a FIFO or a device cannot block.
  if (auto id = platform::files::identity_follow(path)) return physical_identity(id->device, id->inode);
  return "path:" + common::ascii::to_lower(platform::utf8::path_to_utf8_lossy(path));
}

std::optional<uint64_t> unix_seconds_of(platform::time::Instant last_write) {
  // A negative second count (before 1970) has no unsigned form.
  if (last_write.seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(last_write.seconds);
}

std::optional<uint64_t> unix_nanos_of(platform::time::Instant last_write) {
  const auto seconds = unix_seconds_of(last_write);
  // seconds * 1e9 + nanos must fit in 64 bits, which holds exactly when seconds <= (max - nanos) /
  // 1e9.
  if (!seconds || *seconds > (std::numeric_limits<uint64_t>::max() - last_write.nanos) / kNanosPerSecond) {
    return std::nullopt;
  }
  return *seconds * kNanosPerSecond + last_write.nanos;
}

std::optional<uint64_t> age_in_days(platform::time::Instant last_write, platform::time::Instant reference) {
  // A last write after the reference has no age.
  if (last_write > reference) return std::nullopt;
  // Unsigned wrap-around gives the exact difference of two 64-bit second counts.
  uint64_t seconds = static_cast<uint64_t>(reference.seconds) - static_cast<uint64_t>(last_write.seconds);
  // A second is borrowed when the reference's fraction is smaller: a last write at 100.9 s and a
  // reference at 86500.1 s give 86399 whole seconds, which is 0 days.
  if (reference.nanos < last_write.nanos) --seconds;
  return seconds / kSecondsPerDay;
}

FileRecord make_file_record(std::filesystem::path path, std::string identity, uint64_t logical_bytes,
                            uint64_t allocated_bytes, platform::time::Instant last_write,
                            platform::time::Instant session_started) {
  FileRecord record;
  record.path = std::move(path);
  record.identity = std::move(identity);
  record.logical_bytes = logical_bytes;
  record.allocated_bytes = allocated_bytes;
  record.modified_at_unix = unix_seconds_of(last_write);
  record.modified_at_unix_nanos = unix_nanos_of(last_write);
  record.age_days = age_in_days(last_write, session_started);
  return record;
}

}  // namespace kelvanor::disk_analyzer
