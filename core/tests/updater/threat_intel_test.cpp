// Threat-intelligence store: loading rows (good, partly bad, twice), saving them back
// (replacing by id, auto-committed rows on a failure part-way), the counters, both
// searches, feed display texts, feed type words and indicator normalisation.
#include "updater/threat_intel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/sqlite.hpp"
#include "support/test_support.hpp"

namespace {

using namespace kelvanor::updater::threat_intel;
using kelvanor::KelvanorError;
using kelvanor::common::sqlite::Connection;
using kelvanor::testing::TempDir;

// The epoch plus 1,750,000,000 seconds in the store's tick units. `store()` hands this to a fixed
// clock, so every load, even one of zero rows, sets last_update to exactly this value.
const SystemTime kLoadTime{SystemTime::kUnixEpochTicks + 1'750'000'000LL * SystemTime::kTicksPerSecond};

// Only id is a primary key. description, reference and tags may be NULL, and the two times are
// REAL seconds since the epoch.
constexpr const char* kTable =
    "CREATE TABLE ioc_entries (id TEXT PRIMARY KEY, ioc TEXT NOT NULL, ioc_type TEXT NOT NULL, source TEXT NOT NULL,"
    " severity TEXT NOT NULL, description TEXT, reference TEXT, first_seen REAL, last_seen REAL, tags TEXT);";

// One row as the test writes it; a column left unset is bound as given by `raw`.
struct Row {
  // Each default value gives a row that loads. When a file holds two rows, the test must give them
  // different ids, because id is the primary key.
  std::string id = "row-1";
  std::string ioc = "evil.example";
  std::string ioc_type = "Domain";
  std::string source = "URLhaus";
  std::string severity = "high";
  std::optional<std::string> description = "C2 server";
  std::optional<std::string> reference = "ref-1";
  // The fraction checks that sub-second time survives. 1,600,000,000.25 s is read back as
  // 1,600,000,000 s plus 250,000,000 ns.
  double first_seen = 1'600'000'000.25;
  double last_seen = 1'650'000'000.5;
  // Tags are stored as JSON array text, not as a separate table.
  std::optional<std::string> tags = R"(["c2","botnet"])";
  // Replaces the binding of one column (1-based) with something saving never writes.
  std::function<void(kelvanor::common::sqlite::Statement&)> raw;
};

// Starts from the default row and applies one edit, so each case states only what differs.
Row row(const std::function<void(Row&)>& edit) {
  Row r;
  edit(r);
  return r;
}

// Opens or creates the file. Unless `create_table` is false, it runs the schema, then inserts each
// row with its own prepared statement.
void write_rows(const std::filesystem::path& path, const std::vector<Row>& rows, bool create_table = true) {
  auto db = Connection::open(path.string());
  ASSERT_TRUE(db) << db.error().display();
  if (create_table) {
    ASSERT_TRUE(db->execute_batch(kTable));
  }
  for (const Row& row : rows) {
    auto insert = db->prepare(
        "INSERT INTO ioc_entries (id, ioc, ioc_type, source, severity, description, reference, first_seen, "
        "last_seen, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    ASSERT_TRUE(insert) << insert.error().display();
    insert->bind(1, std::string_view(row.id));
    insert->bind(2, std::string_view(row.ioc));
    insert->bind(3, std::string_view(row.ioc_type));
    insert->bind(4, std::string_view(row.source));
    insert->bind(5, std::string_view(row.severity));
    insert->bind(6, row.description);
    insert->bind(7, row.reference);
    insert->bind_real(8, row.first_seen);
    insert->bind_real(9, row.last_seen);
    insert->bind(10, row.tags);
    // `raw` runs after all ten typed bindings, so the binding it makes for its column replaces the
    // one made above.
    if (row.raw) row.raw(*insert);
    ASSERT_TRUE(insert->run()) << row.id;
  }
}

// Holds only the columns the save tests compare. Tags is text here, so a row read back must have
// non-NULL tags.
struct StoredRow {
  std::string id, ioc, ioc_type, source, tags;
  double first_seen = 0;
};

// Rows come back sorted by id, so rows[0] is the lowest id whatever order saving used. A step that
// errors or finds no row ends the loop.
std::vector<StoredRow> read_rows(const std::filesystem::path& path) {
  std::vector<StoredRow> rows;
  auto db = Connection::open(path.string());
  EXPECT_TRUE(db);
  auto select = db->prepare("SELECT id, ioc, ioc_type, source, tags, first_seen FROM ioc_entries ORDER BY id");
  EXPECT_TRUE(select) << select.error().display();
  while (true) {
    // If prepare failed, a false result ends the loop at once, and no member of an empty result is
    // touched.
    auto more = select ? select->step() : kelvanor::Result<bool>(false);
    if (!more || !*more) break;
    rows.push_back({*select->text(0), *select->text(1), *select->text(2), *select->text(3), *select->text(4),
                    *select->real(5)});
  }
  return rows;
}

// Whole seconds plus nanoseconds over 1e9. For example, 1,650,000,000 s and 500,000,000 ns gives
// 1,650,000,000.5, which is compared within 1e-6.
double epoch_seconds(SystemTime at) {
  return static_cast<double>(*at.unix_secs()) + at.unix_subsec_nanos() / 1e9;
}

// Each test gets its own empty store whose clock always reads kLoadTime.
ThreatIntelUpdater store() { return ThreatIntelUpdater(kelvanor::common::clock::fixed_clock(kLoadTime)); }

TEST(ThreatIntelDatabase, LoadingWithoutTheTableFailsAndAddsNothing) {
  TempDir dir;
  auto intel = store();
  // The connection opens the missing file without complaint. The failure comes from the query, as
  // shown by the "no such table" text checked below.
  const auto loaded = intel.load_from_db((dir / "absent.sqlite3").string());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), KelvanorError::Kind::Database);
  EXPECT_NE(loaded.error().message().find("no such table: ioc_entries"), std::string::npos)
      << loaded.error().message();
  // A failed load leaves the store exactly as it was, with no entries, counters or last_update.
  EXPECT_EQ(intel.snapshot(), ThreatIntel{});

  // Saving creates the file and the table, even with nothing to write.
  const auto fresh = dir / "fresh.sqlite3";
  ASSERT_TRUE(intel.save_to_db(fresh.string()));
  EXPECT_TRUE(std::filesystem::is_regular_file(fresh));
  // Loading the freshly saved empty table returns 0 rows, yet it still stamps last_update with the
  // clock's time.
  EXPECT_EQ(intel.load_from_db(fresh.string()), 0u);
  EXPECT_EQ(intel.snapshot().last_update, kLoadTime);

  // The path is built with its length of 8 so that the embedded NUL stays in it. Such a path must
  // fail as a Database error rather than being cut short at the NUL.
  const auto nul = intel.load_from_db(std::string("bad\0name", 8));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), KelvanorError::Kind::Database);
  EXPECT_FALSE(intel.save_to_db(dir.path().string()));  // a folder is not a database
}

TEST(ThreatIntelDatabase, RowsSurviveSaveAndLoadWithTheirTypeAndFeed) {
  TempDir dir;
  const auto first = dir / "first.sqlite3";
  // The indicator is bound as a parameter, so this text must come back byte for byte and the table
  // must still exist.
  const std::string hostile = "x'); DROP TABLE ioc_entries; --";
  write_rows(first, {
                        row([](Row& r) { r.id = "a"; r.ioc = "E3B0C442"; r.ioc_type = "SHA256"; r.source = "PhishTank"; r.tags = "[]"; }),
                        row([&](Row& r) { r.id = "b"; r.ioc = hostile; r.ioc_type = "URL"; r.source = R"(Custom("my \"feed\"\\\n"))"; r.tags = R"(["ünïcode","two words"])"; }),
                        row([](Row& r) { r.id = "c"; r.ioc = "10.0.0.1"; r.ioc_type = "IP"; r.source = "Custom(\"x\\u{1b}y\")"; }),
                    });
  auto intel = store();
  // load_from_db returns the number of rows it added.
  ASSERT_EQ(intel.load_from_db(first.string()), 3u);
  const ThreatIntel loaded = intel.snapshot();
  ASSERT_EQ(loaded.entries.size(), 3u);
  // The test expects the entries in the order a, b, c.
  const IOCEntry& a = loaded.entries[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.ioc_type, IOCType::SHA256);
  EXPECT_EQ(a.source, IntelSource(IntelSource::Kind::PhishTank));
  EXPECT_EQ(a.severity, "high");
  EXPECT_EQ(a.description, "C2 server");
  EXPECT_EQ(a.reference, "ref-1");
  EXPECT_TRUE(a.tags.empty());
  EXPECT_NEAR(epoch_seconds(a.first_seen), 1'600'000'000.25, 1e-6);
  EXPECT_NEAR(epoch_seconds(a.last_seen), 1'650'000'000.5, 1e-6);
  EXPECT_EQ(loaded.entries[1].ioc, hostile);
  EXPECT_EQ(loaded.entries[1].source, IntelSource::custom("my \"feed\"\\\n"));
  EXPECT_EQ(loaded.entries[1].tags, (std::vector<std::string>{"ünïcode", "two words"}));
  EXPECT_EQ(loaded.entries[2].source, IntelSource::custom("x\x1by"));
  EXPECT_EQ(loaded.stats.total_entries, 3u);
  EXPECT_EQ(loaded.stats.by_type.at(IOCType::SHA256), 1u);
  EXPECT_EQ(loaded.stats.by_source.at(IntelSource::custom("x\x1by")), 1u);
  EXPECT_EQ(loaded.last_update, kLoadTime);

  const auto second = dir / "second.sqlite3";
  ASSERT_TRUE(intel.save_to_db(second.string()));
  const auto rows = read_rows(second);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ioc_type, "SHA256");
  EXPECT_EQ(rows[0].source, "PhishTank");
  EXPECT_EQ(rows[0].tags, "[]");
  EXPECT_NEAR(rows[0].first_seen, 1'600'000'000.25, 1e-6);
  EXPECT_EQ(rows[1].source, R"(Custom("my \"feed\"\\\n"))");
  EXPECT_EQ(rows[1].tags, R"(["ünïcode","two words"])");
  EXPECT_EQ(rows[2].source, "Custom(\"x\\u{1b}y\")");

  // A fresh store loading the saved file must get entries equal to the first load, so the save and
  // load pair round-trips.
  auto again = store();
  ASSERT_EQ(again.load_from_db(second.string()), 3u);
  EXPECT_EQ(again.snapshot().entries, loaded.entries);
}

// Every case is written next to a good row. A usable case row makes the load return 2; an unusable
// one is skipped and the load still succeeds with 1. A NULL text column, a time that is text,
// NULL, negative or out of range all make a row unusable. Tags that are not a string array load as
// empty, an unknown type word falls back to Domain, and an unparseable feed falls back to custom
// "db".
TEST(ThreatIntelDatabase, UnusableRowsAreSkippedAndOddOnesStillLoad) {
  struct Case {
    std::string what;
    Row row;
    bool loads;
    std::function<void(const IOCEntry&)> check;
  };
  const auto nothing = [](const IOCEntry&) {};
  const std::vector<Case> cases = {
      {"null description", row([](Row& r) { r.description = std::nullopt; }), false, nothing},
      {"null reference", row([](Row& r) { r.reference = std::nullopt; }), false, nothing},
      {"null tags", row([](Row& r) { r.tags = std::nullopt; }), false, nothing},
      {"null id", row([](Row& r) { r.raw = [](auto& s) { s.bind_null(1); }; }), false, nothing},
      {"first seen as a word", row([](Row& r) { r.raw = [](auto& s) { s.bind(8, std::string_view("yesterday")); }; }), false, nothing},
      {"last seen null", row([](Row& r) { r.raw = [](auto& s) { s.bind_null(9); }; }), false, nothing},
      {"negative time", row([](Row& r) { r.first_seen = -1.0; }), false, nothing},
      {"time beyond range", row([](Row& r) { r.last_seen = 1e300; }), false, nothing},
      {"tags not JSON", row([](Row& r) { r.tags = "c2, botnet"; }), true, [](const IOCEntry& e) { EXPECT_TRUE(e.tags.empty()); }},
      {"tags not all strings", row([](Row& r) { r.tags = R"(["c2", 1])"; }), true, [](const IOCEntry& e) { EXPECT_TRUE(e.tags.empty()); }},
      {"tags an object", row([](Row& r) { r.tags = R"({"a":"b"})"; }), true, [](const IOCEntry& e) { EXPECT_TRUE(e.tags.empty()); }},
      {"whole seconds as an integer",
       {.raw = [](auto& s) { s.bind(8, int64_t{1'600'000'000}); }},
       true,
       [](const IOCEntry& e) { EXPECT_EQ(*e.first_seen.unix_secs(), 1'600'000'000u); }},
      {"the epoch itself", row([](Row& r) { r.first_seen = 0.0; }), true,
       [](const IOCEntry& e) { EXPECT_EQ(e.first_seen, SystemTime::unix_epoch()); }},
      {"unknown type and feed words",
       row([](Row& r) { r.ioc_type = "Hostname"; r.source = "Custom(\"unterminated)"; }),
       true,
       [](const IOCEntry& e) {
         EXPECT_EQ(e.ioc_type, IOCType::Domain);
         EXPECT_EQ(e.source, IntelSource::custom("db"));
       }},
      {"type words are case-sensitive", row([](Row& r) { r.ioc_type = "sha256"; r.source = "urlhaus"; }), true,
       [](const IOCEntry& e) {
         EXPECT_EQ(e.ioc_type, IOCType::Domain);
         EXPECT_EQ(e.source, IntelSource::custom("db"));
       }},
  };
  // Each case gets a fresh directory and a fresh store, so rows and counters never carry over
  // between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "intel.sqlite3";
    Row good;
    // The good row needs its own id because every case row keeps the default "row-1", and the two
    // share the primary key column.
    good.id = "good";
    write_rows(path, {good, c.row});
    auto intel = store();
    const auto loaded = intel.load_from_db(path.string());
    ASSERT_TRUE(loaded) << loaded.error().display();
    const auto snapshot = intel.snapshot();
    // The entry count and total_entries must both equal the returned count, so a skipped row
    // leaves no trace in the counters.
    EXPECT_EQ(*loaded, c.loads ? 2u : 1u);
    EXPECT_EQ(snapshot.entries.size(), *loaded);
    EXPECT_EQ(snapshot.stats.total_entries, *loaded);
    // The check runs only when the second entry exists, so a wrong count fails above without
    // indexing past the end.
    if (c.loads && snapshot.entries.size() == 2) c.check(snapshot.entries[1]);
  }
}

// A second load appends rather than merging by id. Two rows loaded twice give 4 entries, and every
// counter doubles, e.g. URLhaus 2 and custom "db" 2.
TEST(ThreatIntelDatabase, LoadingTwiceHoldsAndCountsEveryRowTwice) {
  TempDir dir;
  const auto path = dir / "intel.sqlite3";
  write_rows(path, {row([](Row& r) { r.id = "1"; r.ioc = "a.example"; }), row([](Row& r) { r.id = "2"; r.ioc = "b.example"; r.source = "Custom(\"db\")"; })});
  auto intel = store();
  ASSERT_EQ(intel.load_from_db(path.string()), 2u);
  ASSERT_EQ(intel.load_from_db(path.string()), 2u);
  const auto snapshot = intel.snapshot();
  EXPECT_EQ(snapshot.entries.size(), 4u);
  EXPECT_EQ(snapshot.stats.total_entries, 4u);
  EXPECT_EQ(snapshot.stats.by_type.at(IOCType::Domain), 4u);
  EXPECT_EQ(snapshot.stats.by_source.at(IntelSource(IntelSource::Kind::URLhaus)), 2u);
  EXPECT_EQ(snapshot.stats.by_source.at(IntelSource::custom("db")), 2u);
  // Custom feed names are compared case-sensitively, so "DB" has no counter of its own.
  EXPECT_EQ(snapshot.stats.by_source.count(IntelSource::custom("DB")), 0u);
}

// The target already holds "shared" and "theirs". Saving replaces the row whose id matches and
// leaves the other in place. Sorted by id, "shared" comes first.
TEST(ThreatIntelDatabase, SavingReplacesByIdAndKeepsOtherRows) {
  TempDir dir;
  const auto source = dir / "source.sqlite3";
  const auto target = dir / "target.sqlite3";
  write_rows(source, {row([](Row& r) { r.id = "shared"; r.ioc = "new.example"; r.ioc_type = "MD5"; })});
  write_rows(target, {row([](Row& r) { r.id = "shared"; r.ioc = "old.example"; }), row([](Row& r) { r.id = "theirs"; r.ioc = "kept.example"; })});
  auto intel = store();
  ASSERT_EQ(intel.load_from_db(source.string()), 1u);
  const auto before = intel.snapshot();
  ASSERT_TRUE(intel.save_to_db(target.string()));
  const auto rows = read_rows(target);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "shared");
  EXPECT_EQ(rows[0].ioc, "new.example");
  EXPECT_EQ(rows[0].ioc_type, "MD5");
  EXPECT_EQ(rows[1].ioc, "kept.example");
  EXPECT_EQ(intel.snapshot(), before);  // saving changes neither entries nor counters
}

// The trigger aborts the insert of the row with id "refused". Row "1" is saved before it and stays
// in the file, while row "3" after it is never written.
TEST(ThreatIntelDatabase, FailedSaveKeepsTheRowsWrittenBeforeIt) {
  TempDir dir;
  const auto source = dir / "source.sqlite3";
  const auto target = dir / "target.sqlite3";
  write_rows(source, {row([](Row& r) { r.id = "1"; }), row([](Row& r) { r.id = "refused"; }), row([](Row& r) { r.id = "3"; })});
  write_rows(target, {});
  // This connection only adds the trigger. The save opens the file on its own.
  auto db = Connection::open(target.string());
  ASSERT_TRUE(db->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON ioc_entries WHEN NEW.id = 'refused' "
                                "BEGIN SELECT RAISE(ABORT, 'row refused'); END;"));
  auto intel = store();
  ASSERT_EQ(intel.load_from_db(source.string()), 3u);
  const auto saved = intel.save_to_db(target.string());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), KelvanorError::Kind::Database);
  EXPECT_NE(saved.error().message().find("row refused"), std::string::npos);
  const auto rows = read_rows(target);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "1");
}

// Search compares the exact text, with no case folding or trimming and no substring match. Ids 1
// and 3 share an indicator, and the first loaded is returned.
TEST(ThreatIntelSearch, ExactIndicatorAndType) {
  TempDir dir;
  const auto path = dir / "intel.sqlite3";
  write_rows(path, {row([](Row& r) { r.id = "1"; r.ioc = "Evil.example"; r.ioc_type = "Domain"; }),
                    row([](Row& r) { r.id = "2"; r.ioc = "d41d8cd9"; r.ioc_type = "MD5"; }),
                    row([](Row& r) { r.id = "3"; r.ioc = "Evil.example"; r.ioc_type = "URL"; }),
                    row([](Row& r) { r.id = "4"; r.ioc = "e3b0c442"; r.ioc_type = "MD5"; })});
  auto intel = store();
  // An empty store finds nothing.
  EXPECT_FALSE(intel.search_ioc("Evil.example"));
  ASSERT_EQ(intel.load_from_db(path.string()), 4u);
  ASSERT_TRUE(intel.search_ioc("Evil.example"));
  EXPECT_EQ(intel.search_ioc("Evil.example")->id, "1");  // the first of two
  for (const char* miss : {"evil.example", " Evil.example", "Evil.example ", "Evil"}) {
    EXPECT_FALSE(intel.search_ioc(miss)) << miss;
  }
  // search_by_type returns every entry of that type, in the order they were loaded.
  const auto md5 = intel.search_by_type(IOCType::MD5);
  ASSERT_EQ(md5.size(), 2u);
  EXPECT_EQ(md5[0].id, "2");
  EXPECT_EQ(md5[1].id, "4");
  EXPECT_TRUE(intel.search_by_type(IOCType::Registry).empty());
}

TEST(ThreatIntelSource, DisplayTextsReadBack) {
  const std::vector<std::pair<IntelSource, std::string>> cases = {
      {IntelSource(IntelSource::Kind::URLhaus), "URLhaus"},
      {IntelSource(IntelSource::Kind::AbuseIPDB), "AbuseIPDB"},
      {IntelSource(IntelSource::Kind::OpenPhish), "OpenPhish"},
      {IntelSource(IntelSource::Kind::PhishTank), "PhishTank"},
      {IntelSource(IntelSource::Kind::AlienVaultOTX), "AlienVaultOTX"},
      {IntelSource(IntelSource::Kind::MISP), "MISP"},
      {IntelSource::custom("db"), R"(Custom("db"))"},
      {IntelSource::custom(""), R"(Custom(""))"},
      {IntelSource::custom("a\"b\\c"), R"(Custom("a\"b\\c"))"},
      {IntelSource::custom(std::string("tab\there\r\n\0", 11)), R"(Custom("tab\there\r\n\0"))"},
      {IntelSource::custom("bell\x07 nbsp\u00a0 é"), "Custom(\"bell\\u{7} nbsp\\u{a0} é\")"},
  };
  for (const auto& [source, text] : cases) {
    EXPECT_EQ(source.display(), text);
    EXPECT_EQ(IntelSource::from_display(text), source) << text;
  }
  // Each of these is refused: a missing or empty quoted name, an unescaped inner quote, an unknown
  // escape, a surrogate or out-of-range code point, the wrong case, and trailing spaces.
  for (const char* other : {"Custom", "Custom()", "Custom(\"a\"b\")", "Custom(\"\\q\")", "Custom(\"\\u{d800}\")",
                            "Custom(\"\\u{110000}\")", "urlhaus", "URLhaus ", "Custom(\"a\") "}) {
    EXPECT_FALSE(IntelSource::from_display(other)) << other;
  }
  // Custom names are case-sensitive, and a custom feed named like a built-in one is still a
  // different feed.
  EXPECT_NE(IntelSource::custom("a"), IntelSource::custom("A"));
  EXPECT_NE(IntelSource::custom("MISP"), IntelSource(IntelSource::Kind::MISP));
}

// Several words match without regard to case, such as "ipv4", "md5" and "domain". "RegKey" and
// "registry" both mean Registry, and "hostname" means Domain. Any unrecognised word, including one
// with a trailing space, the empty string or a non-ASCII letter, falls back to Domain.
TEST(ThreatIntelWords, FeedTypeWords) {
  const std::vector<std::pair<std::string, IOCType>> cases = {
      {"IP", IOCType::IP},           {"ipv4", IOCType::IP},          {"IPv6", IOCType::IP},
      {"URL", IOCType::URL},         {"md5", IOCType::MD5},          {"SHA256", IOCType::SHA256},
      {"Email", IOCType::Email},     {"mutex", IOCType::Mutex},      {"RegKey", IOCType::Registry},
      {"registry", IOCType::Registry}, {"domain", IOCType::Domain},  {"hostname", IOCType::Domain},
      {"FileHash-SHA256", IOCType::Domain}, {"sha256 ", IOCType::Domain}, {"", IOCType::Domain},
      {"\u212A", IOCType::Domain},
  };
  for (const auto& [word, type] : cases) EXPECT_EQ(map_otx_type(word), type) << word;
}

TEST(ThreatIntelWords, Normalisation) {
  struct Case {
    std::string in;
    IOCType type;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  HTTPS://WWW.abc  ", IOCType::Domain, "abc"},
      {"http://https://x", IOCType::Domain, "x"},
      {"https://http://x", IOCType::Domain, "http://x"},
      {"http://http://www.www.x", IOCType::Domain, "x"},
      {"\u3000Ex\u00C4mple.COM\n", IOCType::Domain, "ex\u00E4mple.com"},
      {"www.", IOCType::Domain, ""},
      {" HTTP://Host/Path?Q=1#Frag#more ", IOCType::URL, "http://host/path?q=1"},
      {"http://host/", IOCType::URL, "http://host/"},
      {"https://www.x/#", IOCType::URL, "https://www.x/"},
      {" E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855\t", IOCType::SHA256,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"www.x#y", IOCType::Email, "www.x#y"},
      {"HKLM\\Software\\Run", IOCType::Registry, "hklm\\software\\run"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_ioc(c.in, c.type), c.out) << c.in;
}

}  // namespace
