/*
 * Checks the text forms of the error type. Display gives a category label followed by the raw
 * message, debug names the variant and quotes the message with escapes, and to_string matches
 * display. IO errors are built from an errno, from a kind with a message, from a kind alone or
 * from a std::error_code, and they keep the errno when one exists. Network errors keep an optional
 * HTTP status, and a function returning Result can return an error value directly.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <system_error>

namespace {

using kelvanor::KelvanorError;
using kelvanor::common::error::IoError;
using kelvanor::common::error::IoErrorKind;
using kelvanor::common::error::NetworkError;

// One variant together with its expected display and debug text.
struct FormCase {
  KelvanorError error;
  std::string display;
  std::string debug;
};

TEST(KelvanorErrorTest, DisplayAndDebugFormsOfEveryVariant) {
  // The NUL case needs explicit lengths. Its message (a, backslash, b, tab, c, CR, d, NUL, e) is 9
  // bytes, and the 21-byte label brings the total to 30. In the last case debug puts in three
  // replacement characters: one for \xff, one for \xe2\x82 cut short by z, and one for \xf0\x9f
  // cut short by the end. Display keeps those bytes as they are.
  const std::vector<FormCase> cases = {
      {KelvanorError::Database("db"), "Database error: db", "Database(\"db\")"},
      {KelvanorError::Signature("Signature X has an empty name"), "Signature error: Signature X has an empty name",
       "Signature(\"Signature X has an empty name\")"},
      {KelvanorError::Parse("p"), "Parse error: p", "Parse(\"p\")"},
      {KelvanorError::Scan(""), "Scan error: ", "Scan(\"\")"},
      {KelvanorError::Quarantine("q"), "Quarantine error: q", "Quarantine(\"q\")"},
      {KelvanorError::Firewall("f"), "Firewall error: f", "Firewall(\"f\")"},
      {KelvanorError::Permission("no"), "Permission denied: no", "Permission(\"no\")"},
      {KelvanorError::NotFound("x"), "Not found: x", "NotFound(\"x\")"},
      {KelvanorError::Unsupported("u"), "Platform unsupported: u", "Unsupported(\"u\")"},
      {KelvanorError::Config("say \"hi\"\nnow"), "Configuration error: say \"hi\"\nnow",
       "Config(\"say \\\"hi\\\"\\nnow\")"},
      // Escapes: backslash, tab, CR, NUL, other control characters, non-printing and combining
      // characters; the single quote and ordinary non-ASCII text stay as they are.
      {KelvanorError::Config(std::string("a\\b\tc\rd\0e", 9)), std::string("Configuration error: a\\b\tc\rd\0e", 30),
       "Config(\"a\\\\b\\tc\\rd\\0e\")"},
      {KelvanorError::Config("bell\x07 del\x7f esc\x1b"), "Configuration error: bell\x07 del\x7f esc\x1b",
       "Config(\"bell\\u{7} del\\u{7f} esc\\u{1b}\")"},
      {KelvanorError::Config("it's Привет — ok"), "Configuration error: it's Привет — ok",
       "Config(\"it's Привет — ok\")"},
      {KelvanorError::Config("nbsp\u00a0zw\u200bmark e\u0301 ls\u2028"), "Configuration error: nbsp\u00a0zw\u200bmark e\u0301 ls\u2028",
       "Config(\"nbsp\\u{a0}zw\\u{200b}mark e\\u{301} ls\\u{2028}\")"},
      {KelvanorError::Config("emoji 🔒 ok"), "Configuration error: emoji 🔒 ok", "Config(\"emoji 🔒 ok\")"},
      // Bytes that are not UTF-8: one replacement character per maximal invalid subpart.
      {KelvanorError::Config("a\xff\xe2\x82z\xf0\x9f"), "Configuration error: a\xff\xe2\x82z\xf0\x9f",
       "Config(\"a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    // to_string must give the same text as display.
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(KelvanorErrorTest, IoErrorKeepsTheOperatingSystemError) {
  // Built from an errno value alone. Display appends "(os error N)" to the system message, and
  // debug adds the kind the errno maps to, ENOENT giving NotFound.
  KelvanorError error = IoError::from_errno(ENOENT);
  EXPECT_EQ(error.kind(), KelvanorError::Kind::Io);
  EXPECT_EQ(error.display(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(error.debug(), "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  // io_error is non-null for an Io error and gives back the original errno.
  ASSERT_NE(error.io_error(), nullptr);
  EXPECT_EQ(error.io_error()->raw_os_error(), ENOENT);

  // A custom error displays only its message, and debug escapes the quotes inside it.
  KelvanorError custom = IoError::custom(IoErrorKind::InvalidData, "bad \"bytes\"");
  EXPECT_EQ(custom.display(), "IO error: bad \"bytes\"");
  EXPECT_EQ(custom.debug(), "Io(Custom { kind: InvalidData, error: \"bad \\\"bytes\\\"\" })");

  // With a kind and no message, display uses the kind's own description.
  KelvanorError bare = IoError::from_kind(IoErrorKind::UnexpectedEof);
  EXPECT_EQ(bare.display(), "IO error: unexpected end of file");
  EXPECT_EQ(bare.debug(), "Io(Kind(UnexpectedEof))");
}

TEST(KelvanorErrorTest, ErrorCodesKeepTheirErrnoOrTheirMessage) {
  // A code of the generic category keeps its errno, and EACCES maps to PermissionDenied. The
  // future-category code below has no errno, so raw_os_error is empty and display uses the code's
  // own message.
  const KelvanorError system = KelvanorError::from_error_code(std::make_error_code(std::errc::permission_denied));
  ASSERT_NE(system.io_error(), nullptr);
  EXPECT_EQ(system.io_error()->raw_os_error(), EACCES);
  EXPECT_EQ(system.io_error()->kind(), IoErrorKind::PermissionDenied);

  const KelvanorError other = KelvanorError::from_error_code(std::make_error_code(std::future_errc::no_state));
  ASSERT_NE(other.io_error(), nullptr);
  EXPECT_FALSE(other.io_error()->raw_os_error().has_value());
  EXPECT_EQ(other.display(), "IO error: " + std::make_error_code(std::future_errc::no_state).message());
}

TEST(KelvanorErrorTest, NetworkErrorKeepsTheClientDescription) {
  // Debug lists a status only when one was given.
  KelvanorError error = NetworkError("error sending request: connection refused");
  EXPECT_EQ(error.kind(), KelvanorError::Kind::Network);
  EXPECT_EQ(error.display(), "Network error: error sending request: connection refused");
  EXPECT_EQ(error.debug(), "Network(HttpError { message: \"error sending request: connection refused\" })");
  EXPECT_EQ(KelvanorError(NetworkError("HTTP status 404", 404)).debug(),
            "Network(HttpError { status: 404, message: \"HTTP status 404\" })");
}

TEST(KelvanorErrorTest, ResultAcceptsAnErrorDirectly) {
  // The error converts to Result<int> implicitly, and ok() gives the success value of
  // Result<void>.
  auto fails = []() -> kelvanor::Result<int> { return KelvanorError::Scan("boom"); };
  auto passes = []() -> kelvanor::Result<int> { return 7; };
  ASSERT_FALSE(fails().has_value());
  EXPECT_EQ(fails().error().display(), "Scan error: boom");
  EXPECT_EQ(*passes(), 7);
  kelvanor::Result<void> nothing = kelvanor::ok();
  EXPECT_TRUE(nothing.has_value());
}

}  // namespace
