// The built-in test entry and the folders searched for the packaged manifest.
#include "signatures/builtin.hpp"

#include <gtest/gtest.h>

#include "signatures/database.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::common::types::Severity;
using kelvanor::common::types::SystemTime;
using kelvanor::common::types::ThreatCategory;
using kelvanor::signatures::database::SignatureDatabase;
namespace builtin = kelvanor::signatures::builtin;

TEST(BuiltinEntry, RuleTextIsTheExactEightLines) {
  const std::string rule = builtin::eicar_rule_text();
  EXPECT_EQ(rule.size(), 325u);
  std::string escaped;
  for (char c : kelvanor::testing::eicar_test_string()) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  ASSERT_EQ(escaped.size(), 69u);
  const std::string expected = "rule eicar_test {\n" + std::string(20, ' ') + "meta:\n" + std::string(24, ' ') +
                               "description = \"EICAR Standard Anti-Virus Test File\"\n" + std::string(20, ' ') +
                               "strings:\n" + std::string(24, ' ') + "$a = \"" + escaped + "\"\n" +
                               std::string(20, ' ') + "condition:\n" + std::string(24, ' ') + "$a\n" +
                               std::string(16, ' ') + "}";
  EXPECT_EQ(rule, expected);
}

TEST(BuiltinEntry, CarriesThePublishedDigestsOfTheTestFile) {
  const auto added = SystemTime::now();
  const auto e = builtin::eicar_test_entry(added);
  const std::string file = kelvanor::testing::eicar_test_string();
  EXPECT_EQ(builtin::eicar_test_string(), file);
  EXPECT_EQ(e.id, "KELV.EICAR.001");
  EXPECT_EQ(e.name, "EICAR-Test-Signature");
  EXPECT_EQ(e.category, ThreatCategory::Virus);
  EXPECT_EQ(e.severity, Severity::Medium);
  // The digests EICAR publishes with the file.
  EXPECT_EQ(e.hash, "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
  EXPECT_EQ(e.md5, "44d88612fea8a8f36de82e1278abb02f");
  EXPECT_EQ(e.pattern, std::vector<uint8_t>(file.begin(), file.end()));
  EXPECT_EQ(e.file_size_min, 68u);
  EXPECT_EQ(e.file_size_max, 72u);
  EXPECT_EQ(e.version, 1u);
  EXPECT_EQ(e.added_at, added);
  EXPECT_TRUE(SignatureDatabase::validate_entry(e));
}

TEST(BuiltinEntry, LoadDefaultsAddsTheTestEntryAsARule) {
  SignatureDatabase db("sig");
  ASSERT_TRUE(db.load_defaults());
  EXPECT_EQ(db.count(), 1u);
  auto found = db.lookup_hash(SignatureDatabase::compute_sha256(kelvanor::testing::eicar_test_string()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "EICAR-Test-Signature");
  EXPECT_EQ(found->yara_rule, builtin::eicar_rule_text());
  EXPECT_TRUE(db.lookup_md5(SignatureDatabase::compute_md5(kelvanor::testing::eicar_test_string())));
  ASSERT_EQ(db.get_yara_rules().size(), 1u);
  EXPECT_TRUE(db.get_byte_patterns().empty());

  // Loading again replaces the entry with a fresh copy.
  const auto first_added = found->added_at;
  ASSERT_TRUE(db.load_defaults());
  EXPECT_EQ(db.count(), 1u);
  EXPECT_EQ(db.get_yara_rules().size(), 1u);
  EXPECT_GE(db.get_yara_rules()[0].added_at, first_added);
}

TEST(PushUnique, ComparesPathsComponentByComponent) {
  struct Case {
    std::string listed, candidate;
    bool appended;
  };
  const std::vector<Case> cases = {
      {"/opt/k/signatures", "/opt/k/signatures", false},
      {"/opt/k/signatures", "/opt/k/signatures/", false},
      {"/opt/k/signatures", "/opt//k///signatures", false},
      {"/opt/k/signatures", "/opt/./k/signatures/.", false},
      {"/opt/k/signatures", "/opt/K/signatures", true},
      {"/opt/k/signatures", "/opt/k/x/../signatures", true},
      {"/opt/k/signatures", "opt/k/signatures", true},
      {"signatures", "./signatures", false},
  };
  for (const auto& c : cases) {
    std::vector<fs::path> list = {c.listed};
    builtin::push_unique(list, c.candidate);
    EXPECT_EQ(list.size(), c.appended ? 2u : 1u) << c.listed << " vs " << c.candidate;
  }
}

// The layout of a default install: the library in lib/, the executable in bin/, the set in
// share/kelvanor/signatures.
const builtin::InstallLayout kDefaultLayout{"../share/kelvanor/signatures", "../share/kelvanor/signatures"};

TEST(CandidateFolders, FollowTheSearchOrder) {
  const auto folders = builtin::candidate_folders(std::nullopt, fs::path("/opt/k/bin/kelvanor-core"), fs::path("/home/u"),
                                                  kDefaultLayout);
  const std::vector<fs::path> expected = {
      "/opt/k/bin/../Resources/signatures", "/opt/k/bin/signatures", "/opt/k/signatures",
      "/opt/k/bin/../share/kelvanor/signatures", "/home/u/signatures", "/home/u/../signatures",
  };
  EXPECT_EQ(folders, expected);
}

TEST(CandidateFolders, AHostedLibraryLooksBesideItselfBeforeItsHost) {
  const auto folders = builtin::candidate_folders(fs::path("/home/u/prefix/lib/libkelvanor.so.0"),
                                                  fs::path("/usr/bin/host"), fs::path("/home/u/work"), kDefaultLayout);
  const std::vector<fs::path> expected = {
      "/home/u/prefix/lib/../Resources/signatures", "/home/u/prefix/lib/signatures", "/home/u/prefix/signatures",
      "/home/u/prefix/lib/../share/kelvanor/signatures", "/usr/bin/../Resources/signatures", "/usr/bin/signatures",
      "/usr/signatures", "/usr/bin/../share/kelvanor/signatures", "/home/u/work/signatures",
      "/home/u/work/../signatures",
  };
  EXPECT_EQ(folders, expected);
  // Linked into the executable, the code's own file is the executable: nothing is added.
  EXPECT_EQ(builtin::candidate_folders(fs::path("/opt/k/bin/kelvanor-core"), fs::path("/opt/k/bin/kelvanor-core"),
                                       fs::path("/home/u"), kDefaultLayout),
            builtin::candidate_folders(std::nullopt, fs::path("/opt/k/bin/kelvanor-core"), fs::path("/home/u"),
                                       kDefaultLayout));
}

TEST(CandidateFolders, EachProgramFileReachesTheInstalledSetThroughItsOwnLayoutPath) {
  // A distribution's layout: the library two levels below the prefix, the executable one.
  const builtin::InstallLayout multiarch{"../../share/kelvanor/signatures", "../share/kelvanor/signatures"};
  const auto folders = builtin::candidate_folders(fs::path("/usr/lib/x86_64-linux-gnu/libkelvanor.so.0"),
                                                  fs::path("/opt/host/bin/host"), fs::path("/w"), multiarch);
  const std::vector<fs::path> expected = {
      "/usr/lib/x86_64-linux-gnu/../Resources/signatures",
      "/usr/lib/x86_64-linux-gnu/signatures",
      "/usr/lib/signatures",
      "/usr/lib/x86_64-linux-gnu/../../share/kelvanor/signatures",
      "/opt/host/bin/../Resources/signatures",
      "/opt/host/bin/signatures",
      "/opt/host/signatures",
      "/opt/host/bin/../share/kelvanor/signatures",
      "/w/signatures",
      "/w/../signatures",
  };
  EXPECT_EQ(folders, expected);
  // An empty layout path adds no row for its file.
  EXPECT_EQ(builtin::candidate_folders(fs::path("/usr/lib/libkelvanor.so.0"), std::nullopt, std::nullopt,
                                       builtin::InstallLayout{}),
            (std::vector<fs::path>{"/usr/lib/../Resources/signatures", "/usr/lib/signatures", "/usr/signatures"}));
}

TEST(CandidateFolders, LeaveOutWhatCannotBeKnownAndRepeatNothing) {
  // Working directory is the executable's folder: its "signatures" is listed once.
  EXPECT_EQ(builtin::candidate_folders(std::nullopt, fs::path("/opt/k/bin/kelvanor-core"), fs::path("/opt/k/bin/"),
                                       kDefaultLayout),
            (std::vector<fs::path>{"/opt/k/bin/../Resources/signatures", "/opt/k/bin/signatures", "/opt/k/signatures",
                                   "/opt/k/bin/../share/kelvanor/signatures", "/opt/k/bin/../signatures"}));
  // An executable in the root folder: that folder has no parent, so row 3 is left out.
  EXPECT_EQ(builtin::candidate_folders(std::nullopt, fs::path("/kelvanor-core"), std::nullopt, kDefaultLayout),
            (std::vector<fs::path>{"/../Resources/signatures", "/signatures", "/../share/kelvanor/signatures"}));
  // No executable path: only the working-directory rows.
  EXPECT_EQ(builtin::candidate_folders(std::nullopt, std::nullopt, fs::path("/w"), kDefaultLayout),
            (std::vector<fs::path>{"/w/signatures", "/w/../signatures"}));
  EXPECT_TRUE(builtin::candidate_folders(std::nullopt, std::nullopt, std::nullopt, kDefaultLayout).empty());
}

}  // namespace
