// URL parsing as the WHATWG standard defines it: serialisation, hosts, failures and
// references resolved against a base.
#include "common/url.hpp"

#include <gtest/gtest.h>

namespace {

using kelvanor::common::url::Host;
using kelvanor::common::url::parse;
using kelvanor::common::url::Url;

struct HrefCase {
  std::string input;
  std::string href;  // empty: parsing fails
};

TEST(UrlParse, AbsoluteUrlsSerialiseAsTheStandardSays) {
  const std::vector<HrefCase> cases = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://EXAMPLE.com/A/b", "https://example.com/A/b"},
      {"  https://example.com/x \n", "https://example.com/x"},
      {"ht\ttps://exa\nmple.com/", "https://example.com/"},
      {"https:example.com", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:00080", "https://example.com:80/"},
      {"http://example.com:80/", "http://example.com/"},
      {"https://user:p%40ss@example.com/", "https://user:p%40ss@example.com/"},
      {"https://a@b@example.com/", "https://a%40b@example.com/"},
      {"https://example.com/a/./b/../c/%2e%2E/d", "https://example.com/a/d"},
      {"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f"},
      {"https://example.com/?q='x'", "https://example.com/?q=%27x%27"},
      {"foo://host/?q='x'", "foo://host/?q='x'"},
      {"https://example.com/ü", "https://example.com/%C3%BC"},
      {"https://EXAMPLE.%63om/", "https://example.com/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://Ｅｘａｍｐｌｅ.com/", "https://example.com/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://192.168.0.257/", ""},
      {"https://3232235777/", "https://192.168.1.1/"},
      {"https://1.2.3.4./", "https://1.2.3.4/"},
      {"https://[0:0::1]/", "https://[::1]/"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:192.168.1.1]/", "https://[::ffff:c0a8:101]/"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"foo:/a/b", "foo:/a/b"},
      {"foo:///x", "foo:///x"},
      {"foo://", "foo://"},
      {"file:///C|/dir/file", "file:///C:/dir/file"},
      {"file://localhost/etc/hosts", "file:///etc/hosts"},
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
      // Failures.
      {"", ""},
      {"example.com", ""},
      {"not a url", ""},
      {"https", ""},
      {"https:", ""},
      {"https://", ""},
      {"https:///", ""},
      {"https://user@/", ""},
      {"https://exa mple.com/", ""},
      {"https://exa%20mple.com/", ""},
      {"https://example.com:65536/", ""},
      {"https://example.com:8o/", ""},
      {"https://[::1/", ""},
      {"https://[1:2:3:4:5:6:7:8:9]/", ""},
      {"https://xn--a.com/", ""},
      {"foo://exa mple/", ""},
      {"https://example.com/\xff", ""},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input);
    if (c.href.empty()) {
      EXPECT_FALSE(url) << c.input << " parsed as " << url->href();
    } else {
      ASSERT_TRUE(url) << c.input << ": " << url.error();
      EXPECT_EQ(url->href(), c.href) << c.input;
    }
  }
}

TEST(UrlParse, ExposesSchemeHostAndParts) {
  auto url = parse("HTTPS://Alice:secret@Example.COM:8443/p/q?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username, "Alice");
  EXPECT_EQ(url->password, "secret");
  ASSERT_TRUE(url->host);
  EXPECT_EQ(url->host->kind, Host::Kind::Domain);
  EXPECT_EQ(url->host_text(), "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path(), "/p/q");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");

  auto v4 = parse("http://127.1/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host->kind, Host::Kind::Ipv4);
  EXPECT_EQ(v4->host->ipv4, 0x7f000001u);

  auto v6 = parse("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host->kind, Host::Kind::Ipv6);
  EXPECT_EQ(v6->host->ipv6[7], 1);
  EXPECT_EQ(v6->host_text(), "[::1]");

  auto empty_query = parse("https://example.com/?#");
  ASSERT_TRUE(empty_query);
  EXPECT_EQ(empty_query->query, "");
  EXPECT_EQ(empty_query->fragment, "");

  auto opaque = parse("mailto:x@y");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_TRUE(opaque->has_opaque_path);
}

TEST(UrlParse, ResolvesReferencesAgainstABase) {
  auto base = parse("https://updates.example/channel/stable/");
  ASSERT_TRUE(base);
  const std::vector<HrefCase> cases = {
      {"root-chain.json", "https://updates.example/channel/stable/root-chain.json"},
      {"../beta/x.json", "https://updates.example/channel/beta/x.json"},
      {"/abs", "https://updates.example/abs"},
      {"//other.example/y", "https://other.example/y"},
      {"?q", "https://updates.example/channel/stable/?q"},
      {"#f", "https://updates.example/channel/stable/#f"},
      {"", "https://updates.example/channel/stable/"},
      {"http://elsewhere/", "http://elsewhere/"},
      {"https:rel", "https://updates.example/channel/stable/rel"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.input, &*base);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
  auto opaque_base = parse("mailto:x");
  EXPECT_FALSE(parse("y", &*opaque_base));
  EXPECT_EQ(parse("#z", &*opaque_base)->href(), "mailto:x#z");
  EXPECT_EQ(parse("relative").error(), "relative URL without a base");
}

}  // namespace
