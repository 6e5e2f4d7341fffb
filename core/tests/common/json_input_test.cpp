/*
 * Checks the bounded JSON input layer, where a policy of label, byte limit and depth limit governs
 * every entry point. File reads open without following links and accept only regular files. Byte
 * counting stops one byte past the limit, whether the size was known at open or the source keeps
 * growing. A text pre-scan refuses deep or mismatched brackets before the parser runs, and the
 * parser then fills a typed value or a hand-written reader. Line reading through a small
 * BufferedReader keeps its own byte limit and UTF-8 check, carries on after a bad line, and is fed
 * by two byte sources defined here: one hands out bytes in small fixed steps, the other never
 * ends.
 */
#include "common/json_codec.hpp"
#include "common/json_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/types_json.hpp"
#include "support/test_support.hpp"

namespace {

namespace json = kelvanor::common::json;
namespace ji = kelvanor::common::json_input;
using kelvanor::KelvanorError;
using kelvanor::common::error::IoErrorKind;
using kelvanor::testing::TempDir;

// Label, byte limit 32 and depth limit 3; the label appears in each error message, as in "test
// document exceeds the 32 byte limit".
constexpr ji::JsonInputPolicy kSmall{"test document", 32, 3};

// Expects a failure and returns its display text; on an unexpected success it returns an empty
// string so the comparison fails as well.
std::string message_of(const kelvanor::Result<nlohmann::json>& r) {
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? std::string() : r.error().display();
}

// Hands out at most step_ bytes per read (5 by default, 3 in the line tests) and 0 once the text
// is used up, so readers must loop over short reads; read_total counts every byte handed out.
class MemorySource : public json::ByteSource {
 public:
  explicit MemorySource(std::string text, size_t step = 5) : text_(std::move(text)), step_(step) {}
  std::expected<size_t, kelvanor::common::error::IoError> read(char* buffer, size_t size) override {
    const size_t n = std::min({size, step_, text_.size() - at_});
    std::memcpy(buffer, text_.data() + at_, n);
    at_ += n;
    read_total += n;
    return n;
  }
  size_t read_total = 0;

 private:
  std::string text_;
  size_t step_;
  size_t at_ = 0;
};

// An endless stream of spaces.
class EndlessSource : public json::ByteSource {
 public:
  // Fills the whole buffer on every call and never reports an end; total shows how much a reader
  // pulled before it gave up.
  std::expected<size_t, kelvanor::common::error::IoError> read(char* buffer, size_t size) override {
    std::memset(buffer, ' ', size);
    total += size;
    return size;
  }
  uint64_t total = 0;
};

// missing.json does not exist, yet the error is the policy one, so the limits are checked before
// the path is opened; a zero in either limit is refused.
TEST(JsonInputTest, PolicyLimitsMustBePositive) {
  TempDir dir;
  for (const auto& policy : {ji::JsonInputPolicy{"zero bytes", 0, 5}, ji::JsonInputPolicy{"zero depth", 5, 0}}) {
    auto file = ji::read_json_file<nlohmann::json>(dir / "missing.json", policy);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().kind(), KelvanorError::Kind::Config);
    EXPECT_EQ(file.error().display(), fmt::format("Configuration error: invalid JSON input policy for {}", policy.label));
    EXPECT_EQ(ji::parse_json_slice<nlohmann::json>("{}", policy).error().kind(), KelvanorError::Kind::Config);
  }
}

TEST(JsonInputTest, ByteLimitBeforeAndWhileReading) {
  TempDir dir;
  // Exactly 32 bytes is accepted, so the limit is inclusive; one more byte is refused as "at least
  // 33".
  const std::string exact = "[1]" + std::string(29, ' ');  // 32 bytes
  auto ok = ji::read_json_file<nlohmann::json>(dir.write("exact.json", exact), kSmall);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(message_of(ji::read_json_file<nlohmann::json>(dir.write("over.json", exact + " "), kSmall)),
            "Parse error: test document exceeds the 32 byte limit (observed at least 33 bytes)");
  EXPECT_EQ(message_of(ji::parse_json_slice<nlohmann::json>(exact + " ", kSmall)),
            "Parse error: test document exceeds the 32 byte limit (observed at least 33 bytes)");

  // A file that grows after its length was checked is refused after max_bytes + 1 bytes.
  const auto growing = dir.write("growing.json", exact);
  // The file is opened while still 32 bytes long and then extended through another stream before
  // reading, so the reader must count what it actually reads instead of relying on the length seen
  // at open.
  auto opened = ji::open_regular_file_no_follow(growing, kSmall);
  ASSERT_TRUE(opened.has_value());
  std::ofstream(growing, std::ios::app) << std::string(1000, ' ');
  EXPECT_EQ(message_of(ji::read_json_reader<nlohmann::json>(std::move(*opened), kSmall)),
            "Parse error: test document exceeds the 32 byte limit (observed at least 33 bytes)");

  // A stream without end costs the limit plus one byte.
  EndlessSource endless;
  auto bytes = ji::read_bounded_bytes(endless, kSmall);
  ASSERT_FALSE(bytes.has_value());
  // 33 is the limit plus one, the least that proves the input too long; nothing beyond it is
  // requested.
  EXPECT_EQ(endless.total, 33u);
  // 100 spaces in 5-byte steps, so the count crosses the limit over several short reads.
  MemorySource stream(std::string(100, ' '));
  EXPECT_EQ(message_of(ji::read_json_reader<nlohmann::json>(std::move(stream), kSmall)),
            "Parse error: test document exceeds the 32 byte limit (observed at least 33 bytes)");
}

// Only brackets outside strings count, so brackets and escaped quotes inside strings pass; the
// first row reaches depth 3 and the second, one level deeper, is refused. Unclosed brackets and an
// unterminated string pass because the pre-scan judges only depth and matching.
TEST(JsonInputTest, NestingPreScan) {
  struct Case {
    std::string doc;
    std::string message;  // empty: passes the pre-scan
  };
  const std::vector<Case> cases = {
      {"[{\"a\":[]}]", ""},
      {"[{\"a\":[[]]}]", "test document JSON nesting exceeds the depth limit of 3"},
      {R"(["[[[[", "\"[[[[", "\\", "{{{{"])", ""},
      {"]", "test document JSON has mismatched containers"},
      {"[}", "test document JSON has mismatched containers"},
      {"{\"a\":1]}", "test document JSON has mismatched containers"},
      {"[[", ""},
      {"\"[[[[", ""},
  };
  for (const auto& c : cases) {
    auto r = ji::validate_json_nesting(c.doc, kSmall);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << c.doc;
    } else {
      ASSERT_FALSE(r.has_value()) << c.doc;
      EXPECT_EQ(r.error().kind(), KelvanorError::Kind::Parse);
      EXPECT_EQ(r.error().message(), c.message) << c.doc;
    }
  }
  // What the pre-scan lets through, the parser refuses.
  EXPECT_EQ(message_of(ji::parse_json_slice<nlohmann::json>("[[", kSmall)),
            "Parse error: invalid test document JSON: EOF while parsing a list at line 1 column 2");
  // An empty document and trailing content also pass the pre-scan and are left for the parser to
  // refuse.
  EXPECT_EQ(message_of(ji::parse_json_slice<nlohmann::json>("", kSmall)),
            "Parse error: invalid test document JSON: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(message_of(ji::parse_json_slice<nlohmann::json>("{} {}", kSmall)),
            "Parse error: invalid test document JSON: trailing characters at line 1 column 4");
}

TEST(JsonInputTest, OnlyRegularFilesReachedWithoutLinks) {
  TempDir dir;
  const auto target = dir.write("doc.json", "{}");
  const auto link = dir / "link.json";
  std::filesystem::create_symlink(target, link);
  const auto fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");

  for (const auto& path : {link, fifo, dir / "folder"}) {
    auto read = ji::read_json_file<nlohmann::json>(path, kSmall);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().display(),
              "Parse error: test document must be a regular non-symbolic-link file: " + path.string());
  }
  // Reached directly, the handle checks refuse the link and the FIFO without blocking.
  auto opened_link = ji::open_regular_file_no_follow(link, kSmall);
  ASSERT_FALSE(opened_link.has_value());
  EXPECT_EQ(opened_link.error().display(), "Parse error: test document must be a regular file: " + link.string());
  auto opened_fifo = ji::open_regular_file_no_follow(fifo, kSmall);
  ASSERT_FALSE(opened_fifo.has_value());
  EXPECT_EQ(opened_fifo.error().display(), "Parse error: test document must be a regular file: " + fifo.string());

  auto missing = ji::read_json_file<nlohmann::json>(dir / "none.json", kSmall);
  ASSERT_FALSE(missing.has_value());
  // A missing file keeps its underlying I/O error, so a caller can tell NotFound apart from parse
  // failures.
  ASSERT_NE(missing.error().io_error(), nullptr);
  EXPECT_EQ(missing.error().io_error()->kind(), IoErrorKind::NotFound);
}

TEST(JsonInputTest, DocumentsReadStrictlyIntoTheirType) {
  TempDir dir;
  constexpr ji::JsonInputPolicy policy{"signature entry", 4096, 8};
  const auto good = dir.write(
      "entry.json",
      R"({"id":"a","name":"n","category":"Virus","severity":"Low","version":1,)"
      "\n"
      R"("added_at":{"secs_since_epoch":1,"nanos_since_epoch":0}})"
      "\n");
  auto entry = ji::read_json_file<kelvanor::common::types::SignatureEntry>(good, policy);
  ASSERT_TRUE(entry.has_value()) << entry.error().display();
  EXPECT_EQ(entry->id, "a");

  // Variant names match with their case: "virus" is refused though "Virus" exists, and the
  // position counts from the newline after the first field.
  const auto bad = dir.write("bad.json", "{\"id\":\"a\",\n\"name\":\"n\",\"category\":\"virus\"}");
  auto refused = ji::read_json_file<kelvanor::common::types::SignatureEntry>(bad, policy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "Parse error: invalid signature entry JSON: unknown variant `virus`, expected one of `Virus`, `Worm`, "
            "`Trojan`, `Ransomware`, `Spyware`, `Adware`, `Rootkit`, `NetworkThreat`, `Suspicious`, `Unknown` at "
            "line 2 column 29");

  // A hand-written document reader.
  auto count = ji::parse_json_slice<size_t>("[1,2,3]", policy, [](json::TextReader& r, size_t& n) {
    if (!r.begin_array()) return false;
    while (r.next_element()) {
      if (!r.skip_value()) return false;
      ++n;
    }
    // next_element returning false means either the end of the array or an error, so failed()
    // decides which.
    return !r.failed();
  });
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 3u);
}

TEST(JsonInputTest, BoundedLines) {
  auto lines = [](std::string text, uint64_t max) {
    // 3-byte reads into a 4-byte buffer make lines cross refills. After an error the loop goes on,
    // showing that reading resumes after the bad line; an empty optional ends it, and guard caps
    // it at 20 calls.
    MemorySource source(std::move(text), 3);
    ji::BufferedReader reader(source, 4);
    std::vector<std::string> out;
    for (int guard = 0; guard < 20; ++guard) {
      auto line = ji::read_bounded_line(reader, max, "worker line");
      if (!line) {
        out.push_back("error(" + std::string(kelvanor::common::error::io_error_kind_name(line.error().kind())) +
                      "): " + line.error().display());
        continue;
      }
      if (!*line) break;
      out.push_back(**line);
    }
    return out;
  };
  using V = std::vector<std::string>;
  // LF and CRLF both end a line, the CR is dropped, a last line without newline is still returned,
  // and empty input gives no lines.
  EXPECT_EQ(lines("ab\r\n\nlast", 10), (V{"ab", "", "last"}));
  EXPECT_EQ(lines("", 10), V{});
  // The carriage return counts towards the limit.
  EXPECT_EQ(lines("12345\n1234\r\n12345\r\nnext\n", 5),
            (V{"12345", "1234", "error(InvalidData): worker line exceeds the 5 byte limit", "next"}));
  EXPECT_EQ(lines("toolongline\nok\n", 4), (V{"error(InvalidData): worker line exceeds the 4 byte limit", "ok"}));
  // A bad byte at index 1 rejects its whole line, and reading continues with the next one.
  EXPECT_EQ(lines("a\xff" "b\nc\n", 10),
            (V{"error(InvalidData): invalid utf-8 sequence of 1 bytes from index 1", "c"}));
  // A sequence cut off by the newline is refused, after which the input ends.
  EXPECT_EQ(lines("\xE2\x82\n", 10), (V{"error(InvalidData): incomplete utf-8 byte sequence from index 0"}));

  MemorySource source("x\n");
  ji::BufferedReader reader(source);
  // A zero limit is refused before any read, which read_total staying 0 confirms.
  auto zero = ji::read_bounded_line(reader, 0, "worker line");
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(zero.error().display(), "worker line byte limit must be greater than zero");
  EXPECT_EQ(source.read_total, 0u);
}

}  // namespace
