// "phishing check" as a user runs it, and the target rules it applies first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "main/phishing_command.hpp"
#include "support/test_support.hpp"

namespace {

using kelvanor::testing::after_text_banner;
using kelvanor::testing::cli_options;
using kelvanor::testing::run_cli;
using kelvanor::testing::TempDir;
using kelvanor_core::normalize_phishing_target;

TEST(PhishingTargetTest, AcceptsHttpTargetsAndKeepsTheirText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com", "https://example.com"},
      {" \t\u3000Example.COM/Path?q=1 \n", "https://Example.COM/Path?q=1"},
      {"HTTP://Example.com", "HTTP://Example.com"},
      {"http://example.com:8080/x", "http://example.com:8080/x"},
      {"https://user@example.com/", "https://user@example.com/"},
      // Unicode letters stay as typed: the look-alike checks need them.
      {"https://p\u0430ypal.com", "https://p\u0430ypal.com"},
      {"M\u00fcnchen.de", "https://M\u00fcnchen.de"},
      // Placed before the target, "--json" is the target.
      {"--json", "https://--json"},
  };
  for (const auto& [target, expected] : cases) {
    auto normalized = normalize_phishing_target(target);
    ASSERT_TRUE(normalized.has_value()) << target << ": " << normalized.error().debug();
    EXPECT_EQ(*normalized, expected);
  }
}

TEST(PhishingTargetTest, RefusesWhatCannotBeAnalysedWithTheReason) {
  // 8188 'a's plus ".com" is exactly 8192 bytes and passes, the spaces around it being trimmed
  // first. Adding one more 'a' gives 8193 and is refused.
  const std::string host_8192 = std::string(8192 - 4, 'a') + ".com";
  ASSERT_TRUE(normalize_phishing_target(" " + host_8192 + " ").has_value());  // trimmed first, then counted
  // A target made only of whitespace such as U+2003 counts as empty. Whitespace or a control byte
  // anywhere is refused: no-break space, DEL, U+009B, ESC. A colon with no http(s) prefix reads as
  // a port or scheme, so "example.com:8080" and "mailto:" both need one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "URL or domain to analyze cannot be empty"},
      {" \u2003\t", "URL or domain to analyze cannot be empty"},
      {"a" + host_8192, "URL or domain exceeds the 8192 byte limit"},
      {"exa mple.com", "URL or domain must not contain whitespace or control characters"},
      {"example.com/\tx", "URL or domain must not contain whitespace or control characters"},
      {"a\u00a0b.com", "URL or domain must not contain whitespace or control characters"},
      {"a\x7f" "b.com", "URL or domain must not contain whitespace or control characters"},
      {"a\u009bb.com", "URL or domain must not contain whitespace or control characters"},
      {"a\x1b[2Jb.com", "URL or domain must not contain whitespace or control characters"},
      {"b\xff.com", "URL or domain must be valid UTF-8 text"},
      {"example.com:8080", "URLs with a port or scheme must start with http:// or https://"},
      {"mailto:someone@example.com", "URLs with a port or scheme must start with http:// or https://"},
      {"ftp://example.com", "Only http and https URLs can be analyzed"},
      {"file:///etc/passwd", "Only http and https URLs can be analyzed"},
      {"https://", "URL or domain must contain a valid host"},
      {"http://[::1", "URL or domain must contain a valid host"},
      {"exa%zzmple.com", "URL or domain must contain a valid host"},
      // The engine would judge another name than the one the link leads to.
      {"https:////paypal-verify.com", "URL host is ambiguous: the analysis would read '' but the URL leads to 'paypal-verify.com'"},
      {"https://paypal-verify.com/@x", "URL host is ambiguous: the analysis would read 'x' but the URL leads to 'paypal-verify.com'"},
      {"https://paypal%2Dverify.com",
       "URL host is ambiguous: the analysis would read 'paypal%2dverify.com' but the URL leads to 'paypal-verify.com'"},
      {"https://paypal-verify.com\\login",
       "URL host is ambiguous: the analysis would read 'paypal-verify.com\\login' but the URL leads to 'paypal-verify.com'"},
      {"https://\uff50\uff41\uff59\uff50\uff41\uff4c-verify.com",
       "URL host is ambiguous: the analysis would read '\uff50\uff41\uff59\uff50\uff41\uff4c-verify.com' but the URL leads to 'paypal-verify.com'"},
      {"http://0x7f.1/", "URL host is ambiguous: the analysis would read '0x7f.1' but the URL leads to '127.0.0.1'"},
  };
  for (const auto& [target, message] : cases) {
    auto normalized = normalize_phishing_target(target);
    // Printing *normalized happens only on failure, that is, when a value was wrongly returned.
    ASSERT_FALSE(normalized.has_value()) << target << " -> " << *normalized;
    EXPECT_EQ(normalized.error().kind(), kelvanor::KelvanorError::Kind::Config) << target;
    EXPECT_EQ(normalized.error().message(), message) << target;
  }
}

// After the banner come the normalized target, the scope line, the lower-cased domain, the verdict
// and each signal with severity and score. A trailing "extra" word is ignored. "Check" in other
// case prints the family help with status 0, like a bare "phishing".
TEST(PhishingCommandTest, PrintsVerdictAndSignalsAsText) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"phishing", "check", "example.com"},
       "🔎 URL analysis: https://example.com\n"
       "   Scope: local static checks only; no network request was made\n"
       "   Domain: example.com\n"
       "   Verdict: Safe\n"
       "   Signals: none\n"},
      {{"phishing", "check", "HTTP://Gooogle.XYZ/login", "extra"},
       "🔎 URL analysis: HTTP://Gooogle.XYZ/login\n"
       "   Scope: local static checks only; no network request was made\n"
       "   Domain: gooogle.xyz\n"
       "   Verdict: Blocked(\"Phishing domain 'gooogle.xyz' (score=100)\")\n"
       "   Signals:\n"
       "   - BrandImpersonation (High, +80): Brand impersonation detected: +80\n"
       "   - SslValidation (Medium, +25): SSL validation issue: +25\n"
       "   - SuspiciousTld (Low, +10): Suspicious TLD: +10\n"},
      {{"phishing", "check", "https://paypal-verify.com/"},
       "🔎 URL analysis: https://paypal-verify.com/\n"
       "   Scope: local static checks only; no network request was made\n"
       "   Domain: paypal-verify.com\n"
       "   Verdict: Blocked(\"Domain 'paypal-verify.com' is in phishing blocklist\")\n"
       "   Signals:\n"
       "   - DomainReputation (High, +80): Domain reputation risk: +80\n"},
      {{"phishing"}, "🔎 Phishing analysis:\n   check <url-or-domain> [--json] — Static local URL analysis\n"},
      {{"phishing", "Check", "example.com"},
       "🔎 Phishing analysis:\n   check <url-or-domain> [--json] — Static local URL analysis\n"},
  };
  for (const auto& c : cases) {
    auto r = run_cli(c.args, cli_options(dir));
    EXPECT_EQ(r.exit_code, 0) << c.args.back() << "\n" << r.err;
    EXPECT_EQ(after_text_banner(r.out), c.out);
    // In text mode the banner goes to standard output after a leading blank line;
    // after_text_banner strips it before comparison.
    EXPECT_TRUE(r.out.starts_with("\n🔒 Kelvanor v0.1.0")) << r.out;
  }
}

// With --json after the target, the report is one line with keys in alphabetical order at every
// level, and the banner moves to standard error.
TEST(PhishingCommandTest, JsonReportAfterTheTargetOnly) {
  TempDir dir;
  auto r = run_cli({"phishing", "check", "http://paypa1.com/login", "--json"}, cli_options(dir));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"analysis":{"checks":[)"
            R"({"check_type":"BrandImpersonation","description":"Brand impersonation detected: +80","score":80,"severity":"High"},)"
            R"({"check_type":"SslValidation","description":"SSL validation issue: +25","score":25,"severity":"Medium"}],)"
            R"("domain":"paypa1.com","domain_age_days":null,"has_valid_cert":false,"is_https":false,"url":"http://paypa1.com/login"},)"
            R"("analysis_scope":"local_static_no_network","schema_version":"1.0","type":"phishing_url_report",)"
            R"j("verdict":{"Blocked":"Phishing domain 'paypa1.com' (score=100)"}})j"
            "\n");
  EXPECT_TRUE(r.err.starts_with("Kelvanor v0.1.0 — signatures: ")) << r.err;

  auto safe = run_cli({"phishing", "check", "https://example.com", "--json"}, cli_options(dir));
  ASSERT_EQ(safe.exit_code, 0) << safe.err;
  const auto report = nlohmann::json::parse(safe.out);
  // "Safe" is a plain string, while a block is an object holding its reason; a safe https target
  // has no checks.
  EXPECT_EQ(report["verdict"], "Safe");
  EXPECT_EQ(report["analysis"]["checks"], nlohmann::json::array());
  EXPECT_EQ(report["analysis"]["is_https"], true);

  // Between "check" and the target, "--json" is the target: text follows, and the banner
  // still moves to standard error because "--json" is among the arguments.
  auto early = run_cli({"phishing", "check", "--json", "example.com"}, cli_options(dir));
  ASSERT_EQ(early.exit_code, 0) << early.err;
  EXPECT_TRUE(early.out.starts_with("🔎 URL analysis: https://--json\n")) << early.out;
  EXPECT_TRUE(early.err.starts_with("Kelvanor v0.1.0 — signatures: ")) << early.err;
}

// A missing target gives the usage text, and a refused target gives the normalizer's message.
// Either way nothing follows the banner on standard output. ends_with is used because standard
// error may start with the banner.
TEST(PhishingCommandTest, RefusalsEndWithStatusOneAndPrintNoAnalysis) {
  TempDir dir;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"phishing", "check"}, "Error: Config(\"Usage: kelvanor-core phishing check <url-or-domain> [--json]\")\n"},
      {{"phishing", "check", "ftp://example.com", "--json"}, "Error: Config(\"Only http and https URLs can be analyzed\")\n"},
      {{"phishing", "check", "example.com:443"},
       "Error: Config(\"URLs with a port or scheme must start with http:// or https://\")\n"},
  };
  for (const auto& [args, error] : cases) {
    auto r = run_cli(args, cli_options(dir));
    EXPECT_EQ(r.exit_code, 1) << args.back();
    EXPECT_EQ(after_text_banner(r.out), "") << args.back();
    EXPECT_TRUE(r.err.ends_with(error)) << r.err;
  }
}

}  // namespace
