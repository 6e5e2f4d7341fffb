#pragma once
// Builders for the archive inspection tests: ZIP and TAR written by hand so that headers can
// lie, gzip through zlib, and a member detector that flags a marker text and records what it
// was asked.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/error.hpp"
#include "common/types.hpp"
#include "scanner/archive.hpp"

namespace kelvanor::scanner::filescanner::archive_test {

inline constexpr std::string_view kMarker = "KELVANOR-ARCHIVE-TEST-MARKER";
inline constexpr uint64_t kMiB = 1024 * 1024;

// `text` with the marker appended, so that the detector reports it.
inline std::string marked(std::string_view text) { return std::string(text) + " " + std::string(kMarker); }

inline std::span<const uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reports one threat for every member that holds kMarker; remembers the virtual names, the
// digests and the sizes it saw. `fail_on` makes it fail for that virtual name.
struct StubDetector {
  struct Call {
    std::string name;
    std::string sha256;
    size_t size = 0;
  };
  std::vector<Call> calls;
  std::optional<std::string> fail_on;

  MemberDetector callback() {
    return [this](std::string_view name, std::span<const uint8_t> bytes,
                  std::string_view sha256) -> Result<std::vector<common::types::Threat>> {
      calls.push_back({std::string(name), std::string(sha256), bytes.size()});
      if (fail_on && *fail_on == name) return KelvanorError::Scan("detector refused " + std::string(name));
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (text.find(kMarker) == std::string_view::npos) return std::vector<common::types::Threat>{};
      common::types::Threat threat;
      threat.id = "TEST-MARKER";
      threat.name = "Archive.Test.Marker";
      threat.category = common::types::ThreatCategory::Trojan;
      threat.severity = common::types::Severity::High;
      threat.file_path = std::string(name);
      threat.hash = std::string(sha256);
      return std::vector<common::types::Threat>{threat};
    };
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }
};

inline void put16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& out, uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
inline void put64(std::string& out, uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}

// Raw deflate (as in ZIP) or gzip (one member) of `data`.
inline std::string deflate_bytes(std::string_view data, bool gzip_wrapper, int level = 9) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, gzip_wrapper ? 16 + MAX_WBITS : -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
inline std::string gzip(std::string_view data, int level = 9) { return deflate_bytes(data, true, level); }

inline uint32_t crc_of(std::string_view data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// One ZIP member. Unset overrides take the true values; `zip64` writes the central directory
// sizes in a ZIP64 field; `share_local_of` points the central record at an earlier member's
// local header and data (and takes its sizes and CRC) instead of writing new ones.
struct ZipMember {
  std::string name{};
  std::string data{};
  bool deflate = false;
  std::optional<uint64_t> declared_size{};
  std::optional<uint64_t> compressed_size{};
  std::optional<uint32_t> crc{};
  uint16_t flags = 0;
  bool zip64 = false;
  std::optional<std::string> stored_bytes{};  // replaces the (compressed) data written
  std::optional<size_t> share_local_of{};
};

// How the archive around the members is laid out: bytes in front of it (a self-extractor
// stub), a ZIP64 end record (the classic one then only points to it), a member count that
// differs from the members written.
struct ZipLayout {
  std::string prefix{};
  bool zip64_end = false;
  std::optional<uint64_t> declared_count{};
};

inline std::string build_zip(const std::vector<ZipMember>& members, const ZipLayout& layout = {}) {
  const std::string_view prefix = layout.prefix;
  std::string out(prefix);
  size_t size = prefix.size() + 22;
  for (const auto& m : members) size += 2 * (80 + m.name.size()) + (m.stored_bytes ? m.stored_bytes->size() : m.data.size());
  out.reserve(size);
  struct Written {
    uint64_t offset;
    uint64_t compressed;
    uint64_t size;
    uint32_t crc;
    bool deflate;
  };
  std::vector<Written> written;
  std::string directory;
  for (const auto& m : members) {
    Written w{};
    if (m.share_local_of) {
      w = written.at(*m.share_local_of);
    } else {
      const std::string deflated = m.deflate && !m.stored_bytes ? deflate_bytes(m.data, false) : std::string();
      const std::string& stored = m.stored_bytes ? *m.stored_bytes : (m.deflate ? deflated : m.data);
      w = {out.size() - prefix.size(), stored.size(), m.data.size(), m.crc.value_or(crc_of(m.data)), m.deflate};
      out += "PK\x03\x04";
      put16(out, 20);
      put16(out, m.flags);
      put16(out, m.deflate ? 8 : 0);
      put32(out, 0);
      put32(out, w.crc);
      put32(out, w.compressed);
      put32(out, w.size);
      put16(out, m.name.size());
      put16(out, 0);
      out += m.name;
      out += stored;
    }
    written.push_back(w);
    const uint64_t declared = m.declared_size.value_or(w.size);
    const uint64_t compressed = m.compressed_size.value_or(w.compressed);
    std::string extra;
    if (m.zip64) {
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, declared);
      put64(extra, compressed);
    }
    directory += "PK\x01\x02";
    put16(directory, 0x0314);
    put16(directory, m.zip64 ? 45 : 20);
    put16(directory, m.flags);
    put16(directory, w.deflate ? 8 : 0);
    put32(directory, 0);
    put32(directory, w.crc);
    put32(directory, m.zip64 ? 0xFFFFFFFF : compressed);
    put32(directory, m.zip64 ? 0xFFFFFFFF : declared);
    put16(directory, m.name.size());
    put16(directory, extra.size());
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, w.offset);
    directory += m.name;
    directory += extra;
  }
  const uint64_t directory_offset = out.size() - prefix.size();
  const uint64_t count = layout.declared_count.value_or(members.size());
  out += directory;
  if (layout.zip64_end) {
    const uint64_t record = out.size() - prefix.size();
    out += "PK\x06\x06";
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, directory.size());
    put64(out, directory_offset);
    out += "PK\x06\x07";
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, layout.zip64_end ? 0xFFFF : count);
  put16(out, layout.zip64_end ? 0xFFFF : count);
  put32(out, layout.zip64_end ? 0xFFFFFFFF : directory.size());
  put32(out, layout.zip64_end ? 0xFFFFFFFF : directory_offset);
  put16(out, 0);
  return out;
}

// One TAR member in ustar form: type '0' regular, '1' hard link, '2' symbolic link, '3' and
// '4' devices, '5' directory, '6' FIFO. `declared_size` overrides the size field only.
struct TarMember {
  std::string name{};
  char type = '0';
  std::string data{};
  std::string link{};
  std::optional<uint64_t> declared_size{};
};

inline std::string tar_header(const TarMember& m) {
  std::string h(512, '\0');
  const auto field = [&](size_t at, size_t width, std::string_view value) { h.replace(at, std::min(width, value.size()), value.substr(0, width)); };
  field(0, 100, m.name);
  field(100, 8, "0000644");
  field(108, 8, "0001750");
  field(116, 8, "0001750");
  field(124, 12, fmt::format("{:011o}", m.declared_size.value_or(m.data.size())));
  field(136, 12, "14641757000");
  h[156] = m.type;
  field(157, 100, m.link);
  field(257, 6, std::string_view("ustar\0", 6));
  field(263, 2, "00");
  field(148, 8, "        ");
  unsigned sum = 0;
  for (const char c : h) sum += static_cast<unsigned char>(c);
  field(148, 8, fmt::format("{:06o}", sum) + std::string("\0 ", 2));
  return h;
}

inline std::string build_tar(const std::vector<TarMember>& members, bool end_blocks = true) {
  std::string out;
  size_t size = 1024;
  for (const auto& m : members) size += 512 + m.data.size() + 511;
  out.reserve(size);
  for (const auto& m : members) {
    out += tar_header(m);
    out += m.data;
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  if (end_blocks) out.append(1024, '\0');
  return out;
}

inline std::string error_text(const KelvanorError& e) { return e.message(); }

}  // namespace kelvanor::scanner::filescanner::archive_test
