/*
 * Tests for the DNS filter: the built-in list's rows, how check_domain picks a verdict from listed
 * names, loaded file rows and first-label heuristics, how counters and the answer cache behave,
 * and how blocklist files are parsed. Most tests build a fresh DnsFilter and read verdicts through
 * debug() text or kind(). A verdict, once cached, is kept even after the list changes, so tests
 * that change the list either expect the stale answer or query names that were never asked or have
 * been evicted.
 */
#include "firewall/dns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "support/test_support.hpp"

namespace {

using kelvanor::firewall::dns::builtin_rows;
using kelvanor::firewall::dns::DnsFilter;
using kelvanor::firewall::dns::DnsVerdict;
using kelvanor::firewall::dns::first_label_verdict;
using kelvanor::firewall::dns::label_entropy;
using kelvanor::firewall::dns::LruCache;
using kelvanor::testing::TempDir;

// Dots plus one, so "a.b.c" gives 3 and a name with no dot, even an empty one, gives 1.
size_t labels(std::string_view name) { return static_cast<size_t>(std::count(name.begin(), name.end(), '.')) + 1; }

// Each built-in row is "name|category", optionally followed by "|sinkhole"; row numbers below are
// one-based, so index 29 is row 30.
TEST(DnsFilterTest, BuiltInRowsHaveTheirShapeAndOrder) {
  const auto rows = builtin_rows();
  ASSERT_EQ(rows.size(), 69u);
  std::set<std::string_view> names;
  size_t sinkholed = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string_view row = rows[i];
    // The name runs up to the first '|'; the rest of the row is its category and any sinkhole
    // marker.
    const std::string_view name = row.substr(0, row.find('|'));
    // insert reports false for a name seen before, so a duplicate row fails here.
    EXPECT_TRUE(names.insert(name).second) << row;
    // Stored names must already be lower case because queries are folded before lookup.
    EXPECT_EQ(kelvanor::common::ascii::to_lower(name), name) << row;
    const size_t row_number = i + 1;
    // Rows 30 to 37 and from 56 on have two labels; every other row has three.
    const bool two_labels = (row_number >= 30 && row_number <= 37) || row_number >= 56;
    EXPECT_EQ(labels(name), two_labels ? 2u : 3u) << row;
    const bool sinkhole = row.ends_with("|sinkhole");
    // Exactly rows 30 to 37 and row 56 are sinkholed, which is the nine counted below.
    EXPECT_EQ(sinkhole, (row_number >= 30 && row_number <= 37) || row_number == 56) << row;
    sinkholed += sinkhole;
    if (row_number >= 62) {
      // In the top-level domain that the category names.
      const std::string_view category = row.substr(row.find('|') + 1);
      // The suffix keeps its leading dot, for example ".cf", which the category must end with or
      // name followed by a space.
      const std::string_view tld = name.substr(name.rfind('.'));
      EXPECT_TRUE(category.ends_with(tld) || category.find(std::string(tld) + " ") != std::string_view::npos) << row;
    }
  }
  EXPECT_EQ(sinkholed, 9u);
  EXPECT_TRUE(rows[0].ends_with("|Emotet C2"));
  EXPECT_TRUE(rows[68].ends_with("|Suspicious .cf domain"));
}

TEST(DnsFilterTest, VerdictsOfTheListAndTheHeuristics) {
  // emotet is the first row's name; miner is row 30's, one of the sinkholed rows.
  const std::string emotet(builtin_rows()[0].substr(0, builtin_rows()[0].find('|')));
  const std::string miner(builtin_rows()[29].substr(0, builtin_rows()[29].find('|')));
  struct Case {
    std::string query;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {emotet, "Block(\"Emotet C2\")"},
      {"  \t" + kelvanor::common::ascii::to_lower(emotet) + "\u3000", "Block(\"Emotet C2\")"},
      {"EMOTET.C2-Relay.TEST", "Block(\"Emotet C2\")"},
      {emotet + ".", "Allow"},            // a trailing dot is not removed
      {"www." + emotet, "Allow"},         // one more label is not the listed name
      {miner, "Sinkhole(\"0.0.0.0\")"},
      {"", "Allow"},
      {"   ", "Allow"},
      {"example.org", "Allow"},
      // Only hexadecimal digits in the first label, however short.
      {"7.0.0.1", "Block(\"DNS tunneling detected\")"},
      {"face.example.org", "Block(\"DNS tunneling detected\")"},
      {"cafe", "Block(\"DNS tunneling detected\")"},
      // Long labels: 51 bytes always, 50 bytes with at most 40 hexadecimal digits passes.
      {std::string(51, 'z') + ".example", "Block(\"DNS tunneling detected\")"},
      {std::string(40, 'a') + std::string(10, 'z') + ".example", "Allow"},
      {std::string(41, 'a') + std::string(9, 'z') + ".example", "Block(\"DNS tunneling detected\")"},
      // 21 distinct letters and digits without a vowel: log2(21) > 4 bits per byte.
      {"bcdfghjklmnpqrstvwx12.example", "Block(\"DGA domain detected\")"},
      // 16 distinct bytes are at most 4 bits: never generated.
      {"bcdfghjklmnpqrst.example", "Allow"},
      // Upper case in the query is folded before the tests.
      {"BCDFGHJKLMNPQRSTVWX12.example", "Block(\"DGA domain detected\")"},
  };
  // A fresh filter per case keeps an earlier case's cached verdict or counters from deciding a
  // later one.
  for (const auto& c : cases) {
    DnsFilter filter;
    EXPECT_EQ(filter.check_domain(c.query).debug(), c.debug) << c.query;
  }
}

// The added name is stored folded and the query is folded too, including the non-ASCII letter, so
// the upper-case query hits it.
TEST(DnsFilterTest, UnicodeNamesAreFoldedBeforeLookup) {
  DnsFilter filter;
  filter.add_blocklist_entry("bücher.test", "Local");
  EXPECT_EQ(filter.check_domain("BÜCHER.TEST").debug(), "Block(\"Local\")");
  // Bytes that are not UTF-8 get a verdict too.
  EXPECT_EQ(filter.check_domain(std::string("\xff\xfe.test")).kind(), DnsVerdict::Kind::Allow);
}

TEST(DnsFilterTest, VerdictDebugFormEscapesItsText) {
  EXPECT_EQ(DnsVerdict::Block("a \"b\" \\ \n").debug(), "Block(\"a \\\"b\\\" \\\\ \\n\")");
  EXPECT_EQ(DnsVerdict::Log().debug(), "Log");
}

// The second pass is answered from the cache yet still counted: six queries, two of each kind.
TEST(DnsFilterTest, CountersFollowEveryAnswerIncludingCachedOnes) {
  DnsFilter filter;
  const std::string emotet(builtin_rows()[0].substr(0, builtin_rows()[0].find('|')));
  const std::string miner(builtin_rows()[29].substr(0, builtin_rows()[29].find('|')));
  for (int i = 0; i < 2; ++i) {
    (void)filter.check_domain(emotet);
    (void)filter.check_domain(miner);
    (void)filter.check_domain("example.org");
  }
  const auto stats = filter.get_stats();
  EXPECT_EQ(stats.total_queries, 6u);
  EXPECT_EQ(stats.blocked, 2u);
  EXPECT_EQ(stats.sinkholed, 2u);
  EXPECT_EQ(stats.allowed, 2u);
  // The test requires each of the ten top-blocked entries to be a built-in name with a count of
  // exactly 1.
  ASSERT_EQ(stats.top_blocked.size(), 10u);
  std::set<std::string> listed;
  for (auto row : builtin_rows()) listed.insert(std::string(row.substr(0, row.find('|'))));
  for (const auto& [name, count] : stats.top_blocked) {
    EXPECT_TRUE(listed.contains(name)) << name;
    EXPECT_EQ(count, 1u);
  }
}

// The first Allow is cached, so the entry added afterwards does not change that name's answer.
TEST(DnsFilterTest, CachedVerdictOutlivesAListChange) {
  DnsFilter filter;
  EXPECT_EQ(filter.check_domain("later.example").kind(), DnsVerdict::Kind::Allow);
  filter.add_blocklist_entry("LATER.example", "Late");
  EXPECT_EQ(filter.check_domain("later.example").kind(), DnsVerdict::Kind::Allow);  // from the cache
  // Trimmed and folded, this query is the same cache key, so it is also answered Allow; three
  // allows in all.
  EXPECT_EQ(filter.check_domain("Later.Example ").kind(), DnsVerdict::Kind::Allow);
  EXPECT_EQ(filter.get_stats().allowed, 3u);
}

// With capacity 3, reading "a" makes "b" the least recently used entry, so inserting "d" evicts
// "b".
TEST(LruCacheTest, EvictsTheLeastRecentlyUsedName) {
  LruCache cache(3);
  cache.insert("a", DnsVerdict::Allow());
  cache.insert("b", DnsVerdict::Block("x"));
  cache.insert("c", DnsVerdict::Allow());
  ASSERT_TRUE(cache.get("a"));  // a is now the most recent
  cache.insert("d", DnsVerdict::Allow());
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("a"));
  // Log is only a fallback value here, so a match proves "c" is still cached with Allow.
  EXPECT_EQ(cache.get("c").value_or(DnsVerdict::Log()), DnsVerdict::Allow());
  EXPECT_EQ(cache.size(), 3u);
}

// These expectations hold only if the filter's cache keeps 10000 names: name(0) is refreshed
// before name(10000) arrives, so name(1) is the one evicted.
TEST(LruCacheTest, FilterCacheStopsAtItsCapacity) {
  DnsFilter filter;
  // Names whose first label is a word: not hexadecimal, not generated.
  auto name = [](int i) { return "host-" + std::to_string(i) + "-name.example"; };
  // Each name(i) is different, so every query adds a cache entry.
  for (int i = 0; i < 10000; ++i) (void)filter.check_domain(name(i));
  (void)filter.check_domain(name(0));      // asked again: stays cached
  (void)filter.check_domain(name(10000));  // evicts name(1), the least recently used
  filter.add_blocklist_entry(name(0), "Zero");
  filter.add_blocklist_entry(name(1), "One");
  EXPECT_EQ(filter.check_domain(name(0)).kind(), DnsVerdict::Kind::Allow);  // the cached answer
  EXPECT_EQ(filter.check_domain(name(1)).debug(), "Block(\"One\")");        // looked up again
}

// label_entropy gives bits per byte: "abcd" has four equally frequent bytes, log2(4) = 2, while an
// empty or uniform label gives 0.
TEST(DnsFilterTest, FirstLabelTestsPinTheirBoundaries) {
  EXPECT_DOUBLE_EQ(label_entropy(""), 0.0);
  EXPECT_DOUBLE_EQ(label_entropy("aaaa"), 0.0);
  EXPECT_DOUBLE_EQ(label_entropy("abcd"), 2.0);
  struct Case {
    std::string label;
    std::optional<std::string_view> verdict;
  };
  // nullopt means no heuristic fired. The hexadecimal share must exceed 80%, and a label longer
  // than 50 bytes is always blocked. In the vowel cases, 'y' counts as a vowel, giving 6 of 20.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"0", "DNS tunneling detected"},
      {"www", std::nullopt},
      // 11 bytes of high entropy: too short to be judged generated (and not hexadecimal).
      {"bcdghjklmnp", std::nullopt},
      // 80% hexadecimal is not more than 80%: 8 of 10 passes, 9 of 10 does not.
      {"abcdef12zz", std::nullopt},
      {"abcdef123z", "DNS tunneling detected"},
      // 17 distinct consonants and digits: log2(17) > 4.
      {"bcdghjklmnpqrstvw", "DGA domain detected"},
      // The same with enough vowels (6 of 20 is not below 0.3) is not generated.
      {"bcdghjklmnpqrsaeiouy", std::nullopt},
      {"bcdghjklmnpqrstaeiou", "DGA domain detected"},  // 5 of 20 is below 0.3
      {std::string(50, 'z'), std::nullopt},
      {std::string(51, 'z'), "DNS tunneling detected"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_label_verdict(c.label), c.verdict) << c.label;
}

// Parsing rules shown by the cases: '#' lines, blank lines and whitespace-only lines are skipped;
// CR and padding are trimmed and names folded; a missing category becomes "unknown". Only a third
// field of "sinkhole", after trimming and in lower case, sinkholes the name; a fourth field leaves
// a plain block. That is seven rows.
TEST(DnsBlocklistTest, LoadsRowsByTheFileRules) {
  TempDir dir;
  const auto path = dir.write("list.txt",
                              "# local additions\r\n"
                              "\n"
                              "   \t\n"
                              "  Evil.Corp.Test | Malware Host \r\n"
                              "lonely.test\n"
                              "sink.test|Miner|sinkhole\n"
                              "capital.test|Miner|Sinkhole\n"
                              "extra.test|Miner|sinkhole|more\n"
                              "spaced.test|Miner| sinkhole \n"
                              "b.c|Two labels");
  DnsFilter filter;
  auto taken = filter.load_blocklist(path);
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(*taken, 7u);
  struct Case {
    std::string query;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"evil.corp.test", "Block(\"Malware Host\")"},
      {"lonely.test", "Block(\"unknown\")"},
      {"sink.test", "Sinkhole(\"0.0.0.0\")"},
      {"spaced.test", "Sinkhole(\"0.0.0.0\")"},
      {"capital.test", "Block(\"Miner\")"},
      {"extra.test", "Block(\"Miner\")"},
      // Equal from the first dot on: a suffix match of a loaded name.
      {"x.corp.test", "Block(\"Suffix match: Malware Host\")"},
      {"www.evil.corp.test", "Allow"},
      {"q.c", "Block(\"Suffix match: Two labels\")"},
      {"q.d", "Allow"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.check_domain(c.query).debug(), c.debug) << c.query;
}

// One non-UTF-8 line rejects the whole file, so even the valid first line is not added.
TEST(DnsBlocklistTest, UnreadableOrNonUtf8FilesChangeNothing) {
  TempDir dir;
  const auto bad = dir.write("bad.txt", "good.test|Fine\nbad\xff.test|Broken\n");
  DnsFilter filter;
  auto refused = filter.load_blocklist(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), kelvanor::KelvanorError::Kind::Io);
  EXPECT_EQ(filter.check_domain("good.test").kind(), DnsVerdict::Kind::Allow);

  auto missing = filter.load_blocklist(dir / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), kelvanor::KelvanorError::Kind::Io);
  // A directory path fails with an Io error, the same as a missing file.
  auto folder = filter.load_blocklist(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), kelvanor::KelvanorError::Kind::Io);
}

}  // namespace
