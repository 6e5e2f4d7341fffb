// Provenance records: the content hash that binds a record to its entry, and every rule a
// manifest and its provenance must pass, each with its text, at a fixed current time.
#include "base/ascii.hpp"
#include "signatures/provenance.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/digest.hpp"
#include "signatures/manifest_fixture.hpp"

namespace {

using kelvanor::KelvanorError;
using kelvanor::common::types::Severity;
using kelvanor::common::types::SignatureEntry;
using kelvanor::common::types::ThreatCategory;
namespace prov = kelvanor::signatures::provenance;
namespace fixture = kelvanor::testing::manifests;
namespace ptime = kelvanor::platform::time;

// Pins down the provenance rules for bundled signature manifests. It tests the content hash that
// ties a record to its entry, and checks the rules validate applies at the fixed kNow to package
// metadata, record counts and matching, record texts and source URL, the record timeline,
// confidence, platforms and false-positive exceptions. Each rule case starts from valid_manifest,
// applies one change, and expects success or a Signature error with an exact text. RecordChecker
// is also tested to give the same verdict whatever it checked before.
const ptime::Instant kNow = *ptime::parse_rfc3339("2026-06-01T12:00:00Z");

// Offsets are seconds, positive for the future. The result is RFC 3339 text, so cases can put
// either good timestamps or deliberately malformed text in the same fields.
std::string stamp_at(int64_t seconds_from_now) { return ptime::format_rfc3339(*ptime::add_seconds(kNow, seconds_from_now)); }

// Version is set here so the hash tests can show it does not enter the content hash.
SignatureEntry demo_entry() {
  SignatureEntry e;
  e.id = "KELV.DEMO.001";
  e.name = "Demo";
  e.category = ThreatCategory::Trojan;
  e.severity = Severity::High;
  e.pattern = std::vector<uint8_t>{0x4D, 0x5A};
  e.file_size_max = 4096;
  e.version = 3;
  return e;
}

TEST(ContentHash, CoversTheTenDetectionFieldsInOrder) {
  // The hash covers compact JSON of the ten detection fields in a fixed order. Unset fields become
  // null. The two pattern bytes 0x4D and 0x5A are written as the decimals 77 and 90.
  const std::string text = R"(["KELV.DEMO.001","Demo","Trojan","High",null,null,null,[77,90],null,4096])";
  ASSERT_EQ(text.size(), 73u);
  auto digest = prov::content_sha256(demo_entry());
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, kelvanor::common::digest::sha256_hex(text));

  SignatureEntry only_hash;
  only_hash.id = "H";
  only_hash.name = "N\"\\\t\x01/Ж";
  only_hash.category = ThreatCategory::NetworkThreat;
  // Severity is left unset and hashes as Info. The hash lands in the fifth slot. The empty pattern
  // is written as [] and a minimum size of 0 as 0, so empty or zero values hash differently from
  // absent ones.
  only_hash.hash = std::string(64, 'A');
  only_hash.pattern = std::vector<uint8_t>{};
  only_hash.file_size_min = 0;
  EXPECT_EQ(*prov::content_sha256(only_hash),
            kelvanor::common::digest::sha256_hex("[\"H\",\"N\\\"\\\\\\t\\u0001/Ж\",\"NetworkThreat\",\"Info\",\"" +
                                                 std::string(64, 'A') + "\",null,null,[],0,null]"));
}

TEST(ContentHash, IgnoresVersionAndTimeButNotDetectionFields) {
  const auto base = *prov::content_sha256(demo_entry());
  auto restamped = demo_entry();
  // Neither version nor added_at is hashed, so restamping an entry keeps its provenance valid.
  restamped.version = 99;
  restamped.added_at = kelvanor::common::types::SystemTime::now();
  EXPECT_EQ(*prov::content_sha256(restamped), base);
  auto critical = demo_entry();
  // Severity is a detection field, so raising it changes the hash.
  critical.severity = Severity::Critical;
  EXPECT_NE(*prov::content_sha256(critical), base);
  // The digest is 64 lower-case hexadecimal digits, which provenance records must match exactly.
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A manifest of two valid entries whose times lie around kNow.
prov::BundledSignatureManifest valid_manifest() {
  // These times satisfy first_seen before retrieval before verification, all earlier than kNow.
  // The package was generated an hour ago and expires in 30 days, and each record expires in 60.
  auto m = fixture::manifest_of({demo_entry(), fixture::hash_entry("KELV.TEST.2")});
  m.generated_at = stamp_at(-3600);
  m.expires_at = stamp_at(30 * fixture::kDay);
  for (auto& r : m.provenance) {
    r.retrieved_at = stamp_at(-10 * fixture::kDay);
    r.first_seen_at = stamp_at(-20 * fixture::kDay);
    r.last_verified_at = stamp_at(-fixture::kDay);
    r.expires_at = stamp_at(60 * fixture::kDay);
  }
  return m;
}

using Change = std::function<void(prov::BundledSignatureManifest&)>;
struct RuleCase {
  std::string label;
  Change change;
  std::string error;  // empty: passes
};

// Every case gets a fresh manifest, so no change leaks into the next case.
void run_cases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    auto m = valid_manifest();
    c.change(m);
    auto r = m.validate(kNow);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.label << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().kind(), KelvanorError::Kind::Signature) << c.label;
      EXPECT_EQ(r.error().message(), c.error) << c.label;
    }
  }
}

// The first record belongs to demo_entry, and the changes below target it.
prov::SignatureProvenanceRecord& demo(prov::BundledSignatureManifest& m) { return m.provenance[0]; }

TEST(ManifestRules, PackageWordsAndWindow) {
  // Package checks run as schema, role, version, then timestamps. The version case also sets
  // unreadable generated_at text to show the version message wins. The schema is compared as text,
  // so 2 and 2.0.0 are both refused. Generation up to 300 s ahead of kNow passes and 301 s fails.
  // An expiry equal to generation, or equal to kNow, is refused.
  run_cases({
      {"valid", [](auto&) {}, ""},
      {"schema 2", [](auto& m) { m.schema_version = "2"; }, "Unsupported bundled signature schema 2"},
      {"schema 2.0.0", [](auto& m) { m.schema_version = "2.0.0"; }, "Unsupported bundled signature schema 2.0.0"},
      {"role", [](auto& m) { m.package_role = "online_targets"; },
       "Bundled signature package has invalid role 'online_targets'"},
      {"version 0 before times",
       [](auto& m) { m.package_version = 0; m.generated_at = "soon"; },
       "Signature package version must be positive"},
      {"generated_at text", [](auto& m) { m.generated_at = "2026-06-01"; }, "Invalid package generated_at timestamp"},
      {"expires_at text", [](auto& m) { m.expires_at = " " + stamp_at(100); }, "Invalid package expires_at timestamp"},
      {"generated 300 s ahead", [](auto& m) { m.generated_at = stamp_at(300); }, ""},
      {"generated 301 s ahead", [](auto& m) { m.generated_at = stamp_at(301); }, "Signature package is dated in the future"},
      {"generated equals expiry",
       [](auto& m) { m.generated_at = stamp_at(-10); m.expires_at = stamp_at(-10); },
       "Signature package expiry must follow its generation time"},
      {"expires now", [](auto& m) { m.expires_at = stamp_at(0); }, "Signature package metadata has expired"},
      {"offsets compare by instant",
       [](auto& m) {
         // 10:00+02:00 is 08:00 UTC, before 08:30 UTC.
         m.generated_at = "2026-06-01T10:00:00+02:00";
         // Both times lie before kNow. By instant the expiry still follows generation even though
         // its clock text reads earlier, so only the expiry check fires.
         m.expires_at = "2026-06-01T08:30:00Z";
       },
       "Signature package metadata has expired"},
      {"expiry before generation across offsets",
       [](auto& m) {
         // By instant the expiry falls at 08:00 UTC, half an hour before generation, so the
         // ordering check fires.
         m.generated_at = "2026-06-01T08:30:00Z";
         m.expires_at = "2026-06-01T10:00:00+02:00";
       },
       "Signature package expiry must follow its generation time"},
  });
}

TEST(ManifestRules, RecordSetShape) {
  // Counts are compared before records are matched. Records are matched to entries by
  // signature_id, and a repeated id is reported by name.
  run_cases({
      {"empty", [](auto& m) { m.signatures.clear(); m.provenance.clear(); }, "Signature package cannot be empty"},
      {"counts", [](auto& m) { m.provenance.pop_back(); }, "Signature package has 2 rule(s) but 1 provenance record(s)"},
      {"duplicate record", [](auto& m) { m.provenance[1] = m.provenance[0]; },
       "Duplicate provenance record for KELV.DEMO.001"},
      {"no record", [](auto& m) { m.provenance[0].signature_id = "OTHER"; },
       "Signature KELV.DEMO.001 has no provenance record"},
      {"upper-case content hash",
       [](auto& m) {
         // Upper-casing is enough to fail, so the stored hash must match the computed lower-case
         // digest as exact text.
         kelvanor::common::ascii::upper_in_place(demo(m).content_sha256);
       },
       "Signature KELV.DEMO.001 content hash does not match its provenance"},
      {"entry changed after hashing", [](auto& m) { m.signatures[0].name = "Renamed"; },
       "Signature KELV.DEMO.001 content hash does not match its provenance"},
      {"two entries share an id",
       [](auto& m) {
         // Both entries find the first record, so the mismatch only shows when the second record
         // has no entry to match.
         m.signatures[1] = m.signatures[0];
         // Both entries pass against the first record; the second record is left over.
       },
       "Provenance record KELV.TEST.2 has no matching signature"},
  });
}

TEST(ManifestRules, RecordTextsAndSource) {
  std::vector<RuleCase> cases;
  // Member pointers let one loop build a blank-text case for each text field.
  const std::vector<std::pair<std::string, std::string prov::SignatureProvenanceRecord::*>> texts = {
      {"source_provider", &prov::SignatureProvenanceRecord::source_provider},
      {"source_reference", &prov::SignatureProvenanceRecord::source_reference},
      {"license_id", &prov::SignatureProvenanceRecord::license_id},
      {"author", &prov::SignatureProvenanceRecord::author},
      {"reviewer", &prov::SignatureProvenanceRecord::reviewer},
      {"validation_corpus_version", &prov::SignatureProvenanceRecord::validation_corpus_version},
  };
  for (const auto& [label, field] : texts) {
    // Blank means whitespace only. The value mixes an ASCII space with U+3000, showing that
    // Unicode spaces count as whitespace too.
    cases.push_back({"blank " + label, [field](auto& m) { demo(m).*field = " \u3000"; },
                     "Signature KELV.DEMO.001 has an empty " + label});
  }
  const auto source = [](std::string url) { return [url](prov::BundledSignatureManifest& m) { demo(m).source_reference = url; }; };
  const std::string https = "Signature KELV.DEMO.001 source_reference must use HTTPS";
  const std::string not_url = "Signature KELV.DEMO.001 source_reference is not a URL";
  // A parseable URL with any scheme other than https gets the HTTPS message. Text that does not
  // parse as a URL, a bare scheme or a host containing a space gets the not-a-URL message. Scheme
  // case does not matter. The redistribution policy is compared case-sensitively, and
  // security_testing is an accepted policy.
  cases.insert(cases.end(), {
                                {"http", source("http://intel.example.org/x"), https},
                                {"ftp", source("ftp://intel.example.org/x"), https},
                                {"mailto", source("mailto:intel@example.org"), https},
                                {"words", source("see our web site"), not_url},
                                {"bare scheme", source("https:"), not_url},
                                {"bad host", source("https://exa mple.org/"), not_url},
                                {"capital scheme", source("HTTPS://intel.example.org/x"), ""},
                                {"inner spaces pass the blank test", [](auto& m) { demo(m).reviewer = "A B"; }, ""},
                                {"policy case", [](auto& m) { demo(m).redistribution_policy = "Redistributable"; },
                                 "Signature KELV.DEMO.001 is not approved for redistribution"},
                                {"security testing", [](auto& m) { demo(m).redistribution_policy = "security_testing"; },
                                 ""},
                            });
  run_cases(cases);
}

TEST(ManifestRules, RecordTimeline) {
  // Each timestamp field names itself when its text cannot be parsed. An empty first_seen_at is
  // refused while an absent one passes. First seen may equal retrieval but not follow it.
  // Verification 240 s ahead passes and 360 s fails. Record expiry must be later than both last
  // verification and kNow.
  run_cases({
      {"retrieved_at text", [](auto& m) { demo(m).retrieved_at = "yesterday"; }, "Invalid retrieved_at timestamp"},
      {"last_verified_at text", [](auto& m) { demo(m).last_verified_at = ""; }, "Invalid last_verified_at timestamp"},
      {"record expires_at text", [](auto& m) { demo(m).expires_at = "2026-13-01T00:00:00Z"; },
       "Invalid record expires_at timestamp"},
      {"empty first_seen_at", [](auto& m) { demo(m).first_seen_at = ""; }, "Invalid first_seen_at timestamp"},
      {"absent first_seen_at", [](auto& m) { demo(m).first_seen_at.reset(); }, ""},
      {"first seen after retrieval", [](auto& m) { demo(m).first_seen_at = stamp_at(-9 * fixture::kDay); },
       "Signature KELV.DEMO.001 was retrieved before first_seen_at"},
      {"first seen at retrieval", [](auto& m) { demo(m).first_seen_at = demo(m).retrieved_at; }, ""},
      {"verified 4 minutes ahead", [](auto& m) { demo(m).last_verified_at = stamp_at(240); }, ""},
      {"verified 6 minutes ahead", [](auto& m) { demo(m).last_verified_at = stamp_at(360); },
       "Signature KELV.DEMO.001 has an invalid verification timeline"},
      {"retrieved after verification",
       [](auto& m) {
         // Retrieval one second after verification breaks the timeline.
         demo(m).last_verified_at = stamp_at(-100);
         demo(m).retrieved_at = stamp_at(-99);
       },
       "Signature KELV.DEMO.001 has an invalid verification timeline"},
      {"expires at verification", [](auto& m) { demo(m).expires_at = demo(m).last_verified_at; },
       "Signature KELV.DEMO.001 provenance has expired"},
      {"expires now", [](auto& m) { demo(m).expires_at = stamp_at(0); }, "Signature KELV.DEMO.001 provenance has expired"},
  });
}

TEST(ManifestRules, ConfidencePlatformsAndExceptions) {
  // Confidence must be between 1 and 100 inclusive. Platforms must be present, lower-case and not
  // repeated, and any may appear with other names. Each exception list starts with a valid entry,
  // so the second entry is judged after a passing one. Expiry one second ahead passes, and expiry
  // at kNow counts as expired.
  const auto platforms = [](std::vector<std::string> list) {
    return [list](prov::BundledSignatureManifest& m) { demo(m).target_platforms = list; };
  };
  const std::string bad_platform = "Signature KELV.DEMO.001 has an invalid or duplicate target platform";
  const auto exception = [](std::string scope, std::string reason, std::string expires) {
    return [=](prov::BundledSignatureManifest& m) {
      demo(m).false_positive_exceptions = {{"C:/ok/tool.exe", "vendor tool", stamp_at(fixture::kDay)}, {scope, reason, expires}};
    };
  };
  run_cases({
      {"confidence 0", [](auto& m) { demo(m).confidence_percent = 0; },
       "Signature KELV.DEMO.001 confidence must be between 1 and 100"},
      {"confidence 101", [](auto& m) { demo(m).confidence_percent = 101; },
       "Signature KELV.DEMO.001 confidence must be between 1 and 100"},
      {"confidence 1", [](auto& m) { demo(m).confidence_percent = 1; }, ""},
      {"confidence 100", [](auto& m) { demo(m).confidence_percent = 100; }, ""},
      {"no platform", platforms({}), "Signature KELV.DEMO.001 has no target platform"},
      {"windows twice", platforms({"windows", "linux", "windows"}), bad_platform},
      {"capital W", platforms({"Windows"}), bad_platform},
      {"any with linux", platforms({"any", "linux", "macos"}), ""},
      {"valid exceptions", exception("scope", "reason", stamp_at(1)), ""},
      {"blank scope", exception("\t", "reason", stamp_at(1)), "Signature KELV.DEMO.001 has an empty false-positive scope"},
      {"blank reason", exception("scope", " ", stamp_at(1)), "Signature KELV.DEMO.001 has an empty false-positive reason"},
      {"bad expiry", exception("scope", "reason", "never"), "Invalid false-positive expires_at timestamp"},
      {"expires now", exception("scope", "reason", stamp_at(0)),
       "Signature KELV.DEMO.001 has an expired false-positive exception"},
  });
}

TEST(ManifestRules, EntriesAreCheckedInOrderAndStopAtTheFirstFailure) {
  auto m = valid_manifest();
  // Both records are broken, but only the first record's error is reported, because checking stops
  // at the first failure.
  m.provenance[1].reviewer = "";
  m.provenance[0].author = "";
  EXPECT_EQ(m.validate(kNow).error().message(), "Signature KELV.DEMO.001 has an empty author");
}

// A checker remembers the times and the source origin it accepted; whatever came before, it
// must judge a record as a fresh checker does.
TEST(ManifestRules, ARecordIsJudgedAlikeAfterAnyEarlierRecord) {
  const auto base = valid_manifest();
  const SignatureEntry& entry = base.signatures[0];
  // An empty retrieved keeps the record's own retrieval time.
  const auto record_with = [&](std::string source, std::string retrieved) {
    auto r = base.provenance[0];
    r.source_reference = std::move(source);
    if (!retrieved.empty()) r.retrieved_at = std::move(retrieved);
    return r;
  };
  // Each of these is accepted on its own, including an empty host and user information, before the
  // later record is checked.
  const std::vector<std::string> earlier_sources = {"https://intel.example.org/samples/1",
                                                    "https:///intel.example.org/samples/1",
                                                    "https://user@intel.example.org/samples/1"};
  // Later records mix accepted and refused source forms with retrieval times. Eleven days ago
  // still follows first_seen_at at twenty days ago and passes, while twenty-one days ago precedes
  // it and fails.
  const std::vector<std::pair<std::string, std::string>> later = {
      {"https://intel.example.org/samples/2", ""},
      {"https://intel.example.org/", ""},
      {"https://intel.example.org", ""},
      {"https://intel.example.org:99999/samples/2", ""},
      {"https://intel.example.org /samples/2", ""},
      {"https://intel.example.org/a b", ""},
      {"https://intel.example.org.other/x", ""},
      {"https://intel.example.org.999/x", ""},
      {"https:////", ""},
      {"https:///", ""},
      {"http://intel.example.org/samples/2", ""},
      {"https://intel.example.org/samples/2", "yesterday"},
      {"https://intel.example.org/samples/2", stamp_at(-11 * fixture::kDay)},
      {"https://intel.example.org/samples/2", stamp_at(-21 * fixture::kDay)},
  };
  for (const auto& earlier : earlier_sources) {
    for (const auto& [source, retrieved] : later) {
      const auto record = record_with(source, retrieved);
      prov::RecordChecker primed(kNow);
      ASSERT_TRUE(primed.check(entry, record_with(earlier, ""))) << earlier;
      const auto after = primed.check(entry, record);
      const auto fresh = prov::RecordChecker(kNow).check(entry, record);
      // A primed checker must give the same verdict as a fresh one, and the same message when it
      // fails.
      ASSERT_EQ(after.has_value(), fresh.has_value()) << earlier << " then " << source << " " << retrieved;
      if (!fresh) {
        EXPECT_EQ(after.error().message(), fresh.error().message()) << source;
      }
    }
  }
  // The table holds both answers.
  EXPECT_TRUE(prov::RecordChecker(kNow).check(entry, record_with("https://intel.example.org/", "")));
  EXPECT_FALSE(prov::RecordChecker(kNow).check(entry, record_with("https://intel.example.org /samples/2", "")));
  EXPECT_FALSE(prov::RecordChecker(kNow).check(entry, record_with("https:////", "")));
  EXPECT_FALSE(prov::RecordChecker(kNow).check(entry, record_with("https://intel.example.org.999/x", "")));
}

TEST(ProvenanceRecords, WrittenCompactWithEveryMember) {
  prov::SignatureProvenanceRecord r;
  r.signature_id = "A";
  r.content_sha256 = "00";
  r.source_provider = "P\"\\\t\x01/Ж";
  r.source_reference = "https://x.example/";
  r.retrieved_at = "2026-01-01T00:00:00+00:00";
  r.license_id = "MIT";
  r.redistribution_policy = "redistributable";
  r.last_verified_at = "2026-01-02T00:00:00Z";
  r.expires_at = "2027-01-01T00:00:00Z";
  r.confidence_percent = 7;
  r.target_platforms = {"any"};
  r.author = "a";
  r.reviewer = "b";
  r.validation_corpus_version = "c";
  auto with_exception = r;
  with_exception.first_seen_at = "2025-01-01T00:00:00Z";
  with_exception.false_positive_exceptions = {{"s", "r", "2027-01-01T00:00:00Z"}};

  std::string out = "{\"version\":1";
  // true puts a comma before the member, since out already ends in a value. The empty call below
  // passes false and gets no comma.
  prov::write_records_member(out, true, "provenance", std::vector{r, with_exception});
  out += "}";
  const std::string common_head =
      R"({"signature_id":"A","content_sha256":"00","source_provider":"P\"\\\t\u0001/Ж","source_reference":"https://x.example/","retrieved_at":"2026-01-01T00:00:00+00:00","license_id":"MIT","redistribution_policy":"redistributable",)";
  const std::string common_tail =
      R"("last_verified_at":"2026-01-02T00:00:00Z","expires_at":"2027-01-01T00:00:00Z","confidence_percent":7,"target_platforms":["any"],"author":"a","reviewer":"b","validation_corpus_version":"c",)";
  // Members are written in a fixed order. An absent first_seen_at is written as null and an empty
  // exception list as [], so every record has all members.
  EXPECT_EQ(out, "{\"version\":1,\"provenance\":[" + common_head + "\"first_seen_at\":null," + common_tail +
                     "\"false_positive_exceptions\":[]}," + common_head +
                     "\"first_seen_at\":\"2025-01-01T00:00:00Z\"," + common_tail +
                     R"("false_positive_exceptions":[{"scope":"s","reason":"r","expires_at":"2027-01-01T00:00:00Z"}]}]})");

  std::string empty;
  prov::write_records_member(empty, false, "provenance", {});
  EXPECT_EQ(empty, "\"provenance\":[]");
}

}  // namespace
