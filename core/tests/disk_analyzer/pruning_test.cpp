/*
 * Tests the path helpers used when walking a scope: component-wise equality, containment,
 * ordering, lexical normalisation and identity-based equality. It then tests the pruning
 * predicates built on them for program folders, checkpoint files, hidden entries and configured
 * exclusions. The comparison tests work on strings alone and touch no disk. The lexical-equality
 * and checkpoint-following tests create real hard links and symbolic links in a TempDir. The last
 * test joins the predicates through prune_reason and a PruneScope, showing which reason wins when
 * several apply.
 */
#include "disk_analyzer/pruning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kelvanor::disk_analyzer::compare_paths;
using kelvanor::disk_analyzer::compare_paths_by_depth;
using kelvanor::disk_analyzer::component_count;
using kelvanor::disk_analyzer::is_checkpoint_artifact;
using kelvanor::disk_analyzer::is_hidden;
using kelvanor::disk_analyzer::is_kelvanor_internal;
using kelvanor::disk_analyzer::lexically_normalized;
using kelvanor::disk_analyzer::path_starts_with;
using kelvanor::disk_analyzer::paths_equal;
using kelvanor::disk_analyzer::paths_equal_lexically;
using kelvanor::disk_analyzer::prune_reason;
using kelvanor::disk_analyzer::PruneReason;
using kelvanor::disk_analyzer::PruneScope;
using kelvanor::disk_analyzer::retain_outermost;
using kelvanor::testing::TempDir;

// For equality both fields are paths; for containment a is the path and b the prefix.
struct PairCase {
  const char* a;
  const char* b;
  bool expected;
};

TEST(PathComparison, EqualityIsComponentWiseAndCaseSensitive) {
  const PairCase cases[] = {
      {"/data/a", "/data/a", true},
      {"/data/a", "/data/a/", true},       // a trailing separator makes no component
      {"/data//a", "/data/a", true},       // nor does a repeated one
      {"/data/./a", "/data/a", true},      // "." inside a path is no component
      {"./a", "a", false},                 // but it is one at the start of a relative path
      {"/data/a/..", "/data", false},      // ".." is kept, links are not resolved here
      {"/Data/a", "/data/a", false},       // names compare by their bytes
      {"/data/a", "data/a", false},        // the root is a component
      {"/data/a", "/data/ab", false},
  };
  // Each pair is checked in both orders, so equality must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(paths_equal(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(paths_equal(c.b, c.a), c.expected) << c.b << " vs " << c.a;
  }
}

// Containment compares whole components: "/data/ab" is not inside "/data/a", while "/x" is inside
// "/". A relative prefix never contains an absolute path.
TEST(PathComparison, ContainmentIsAComponentPrefix) {
  const PairCase cases[] = {
      // path, prefix, contained
      {"/data/a/b", "/data/a", true},
      {"/data/a", "/data/a", true},       // a path contains itself
      {"/data/a/", "/data/a", true},
      {"/data/ab", "/data/a", false},     // not a text prefix test
      {"/data/a", "/data/a/b", false},
      {"/x", "/", true},
      {"a/b", "a", true},
      {"/a/b", "a", false},
      {"/DATA/a/b", "/data/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_starts_with(c.a, c.b), c.expected) << c.a << " in " << c.b;
}

TEST(PathComparison, OrdersByComponentsThenByDepth) {
  // "/a/b/" counts the root, "a" and "b", which is 3. The trailing separator adds nothing.
  EXPECT_EQ(component_count("/a/b/"), 3u);
  // A leading "." is a component and the repeated separator is not, so the count is ".", "a", "b",
  // which is 3.
  EXPECT_EQ(component_count("./a//b"), 3u);

  // Byte order: capitals before small letters, bytes above 0x7F after ASCII; a path comes
  // before its extensions; "/a/b" before "/a!" although "/" sorts after "!" as a character.
  std::vector<fs::path> paths = {"/a/b", "/b", "/\xc3\xa9", "/a!", "/B", "/a"};
  std::ranges::sort(paths, [](const fs::path& x, const fs::path& y) { return compare_paths(x, y) < 0; });
  // compare_paths walks components in turn. For "/a/b" against "/a!", the second components are
  // "a" and "a!". "a" is a prefix of "a!", so "/a/b" goes first.
  EXPECT_EQ(paths, (std::vector<fs::path>{"/B", "/a", "/a/b", "/a!", "/b", "/\xc3\xa9"}));

  std::ranges::sort(paths, [](const fs::path& x, const fs::path& y) { return compare_paths_by_depth(x, y) < 0; });
  // compare_paths_by_depth orders by component count first and then by compare_paths. All
  // two-component paths therefore precede "/a/b", which has three.
  EXPECT_EQ(paths, (std::vector<fs::path>{"/B", "/a", "/a!", "/b", "/\xc3\xa9", "/a/b"}));

  // "/data/" equals "/data" and "/data/sub" lies inside it, so both go. "/datax" stays because
  // containment is not a text prefix. The survivors keep their first-seen order.
  EXPECT_EQ(retain_outermost({"/data", "/data/", "/other", "/data/sub", "/datax"}),
            (std::vector<fs::path>{"/data", "/other", "/datax"}));
}

// Normalisation works on text only. "." is dropped, ".." removes the previous name, and trailing
// and repeated separators go, so "./" becomes the empty path.
TEST(PathComparison, LexicalNormalisation) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/..", "/"},            // ".." never removes the root
      {"/a/../../b", "/b"},
      {"../a", "a"},           // nor goes past the start of a relative path
      {"a/b/..", "a"},
      {"./", ""},
      {"/a//b/", "/a/b"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(lexically_normalized(input), fs::path(expected)) << input;
}

TEST(PathComparison, LexicalEqualityUsesFileIdentityAndTheCurrentFolder) {
  TempDir dir;
  const fs::path file = dir.write("f.bin", "x");
  fs::create_hard_link(file, dir / "hard.bin");
  fs::create_symlink(file, dir / "link.bin");

  // Both names exist and refer to one file, so identity decides rather than the spelling.
  EXPECT_TRUE(paths_equal_lexically(file, dir / "hard.bin"));  // one file, two names
  EXPECT_TRUE(paths_equal_lexically(file, dir / "link.bin"));  // links are followed
  // "sub" does not exist, so the comparison falls back to the normalised text, and
  // "sub/../missing" becomes "missing".
  EXPECT_TRUE(paths_equal_lexically(dir / "sub/../missing", dir / "missing"));
  // The fallback is case-sensitive.
  EXPECT_FALSE(paths_equal_lexically(dir / "missing", dir / "Missing"));

  const fs::path cwd = fs::current_path();
  // A relative path is made absolute against the current folder before comparing, so relative and
  // absolute spellings of the same entry match.
  EXPECT_TRUE(paths_equal_lexically("no-such-entry-17/x", cwd / "no-such-entry-17/x"));
  EXPECT_TRUE(paths_equal_lexically(cwd / "no-such-entry-17", "./no-such-entry-17/y/.."));
  EXPECT_FALSE(paths_equal_lexically("no-such-entry-17", cwd / "other-entry-17"));
}

// A path is internal when any component, compared ignoring case, is exactly ".kelvanor" or
// ".kelvanor-recovery". Near names such as ".kelvanor-old", "kelvanor" or "x.kelvanor" do not
// match.
TEST(Pruning, ProgramFoldersAnyCaseAnywhere) {
  const std::pair<const char*, bool> cases[] = {
      {"/home/me/.kelvanor/history.db", true},
      {"/scope/a/.KELVANOR", true},
      {"/scope/.Kelvanor-Recovery/run/file", true},
      {"/home/me/.kelvanor/scope-root-inside", true},  // the root's own components count too
      {"/scope/.kelvanor-old/file", false},
      {"/scope/kelvanor/file", false},
      {"/scope/x.kelvanor", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_kelvanor_internal(path), expected) << path;
}

// Artifacts are the checkpoint itself, its name plus ".previous", and a dot-prefixed name plus a
// middle part plus ".tmp". They count only in the checkpoint's own folder; other suffixes such as
// ".bak" or a bare ".tmp" do not.
TEST(Pruning, CheckpointArtifactsOnlyBesideTheCheckpoint) {
  const std::optional<fs::path> checkpoint = fs::path("/runs-17/analysis.checkpoint.json");
  const std::pair<const char*, bool> cases[] = {
      {"/runs-17/analysis.checkpoint.json", true},
      {"/runs-17/./sub/../analysis.checkpoint.json", true},
      {"/runs-17/analysis.checkpoint.json.previous", true},
      {"/runs-17/.analysis.checkpoint.json.5f1c.tmp", true},
      {"/runs-17/analysis.checkpoint.json.bak", false},
      {"/runs-17/.analysis.checkpoint.json.5f1c.tmp.keep", false},
      {"/runs-17/analysis.checkpoint.json.tmp", false},
      {"/elsewhere-17/analysis.checkpoint.json.previous", false},
      {"/elsewhere-17/.analysis.checkpoint.json.5f1c.tmp", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_checkpoint_artifact(path, checkpoint), expected) << path;

  // With no checkpoint configured, nothing is a checkpoint artifact.
  EXPECT_FALSE(is_checkpoint_artifact("/runs-17/analysis.checkpoint.json", std::nullopt));
  // Without a usable file name the artifacts are those of the default name.
  const std::optional<fs::path> nameless = fs::path("/runs-17/x/..");
  // The default name taken here is "analysis.checkpoint.json".
  EXPECT_TRUE(is_checkpoint_artifact("/runs-17/x/analysis.checkpoint.json.previous", nameless));
  // A file name that is not valid UTF-8 also counts as unusable. The default name applies, and the
  // backup of the given name stops counting.
  const std::optional<fs::path> not_utf8 = fs::path("/runs-17/\xff.json");
  EXPECT_TRUE(is_checkpoint_artifact("/runs-17/.analysis.checkpoint.json.1.tmp", not_utf8));
  EXPECT_FALSE(is_checkpoint_artifact("/runs-17/\xff.json.previous", not_utf8));
}

// Matching goes by file identity as well as by name. A hard link in another folder is the
// checkpoint itself, and the checkpoint folder reached through a link still counts, while the same
// name in the parent folder does not.
TEST(Pruning, CheckpointArtifactFollowsTheFileAndItsFolder) {
  TempDir dir;
  fs::create_directories(dir / "runs");
  fs::create_symlink(dir / "runs", dir / "alias");
  const fs::path checkpoint = dir.write("runs/cp.json", "{}");
  fs::create_hard_link(checkpoint, dir / "hard-link-elsewhere.json");

  EXPECT_TRUE(is_checkpoint_artifact(dir / "hard-link-elsewhere.json", checkpoint));
  // The backup reached through another name of the same folder.
  EXPECT_TRUE(is_checkpoint_artifact(dir / "alias/cp.json.previous", checkpoint));
  EXPECT_FALSE(is_checkpoint_artifact(dir / "cp.json.previous", checkpoint));
}

// An entry is hidden when a component strictly below the root starts with "." and has more after
// it. The root's own components are ignored, and "b." is not hidden. For a path outside the root
// every component is checked.
TEST(Pruning, HiddenBelowTheRootOnly) {
  struct Case {
    const char* path;
    const char* root;
    bool hidden;
  };
  const Case cases[] = {
      {"/scope/.git/config", "/scope", true},
      {"/scope/a/.cache/x", "/scope", true},
      {"/scope/a/b.txt", "/scope", false},
      {"/scope/a/b.", "/scope", false},
      {"/home/me/.config", "/home/me/.config", false},      // the root itself is walked
      {"/home/me/.config/app/x", "/home/me/.config", false},
      {"/home/me/.config/app/.x", "/home/me/.config", true},
      {"/other/.x/y", "/scope", true},                       // not under the root: the whole path
      {"/other/x/y", "/scope", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hidden(c.path, c.root), c.hidden) << c.path << " under " << c.root;
}

// The cases show ".kelvanor" winning over an exclusion and an exclusion winning over Hidden.
// "/scope-17/skipped" is not excluded, because exclusion is a component prefix, not a text prefix.
TEST(Pruning, FirstTestThatHoldsDecides) {
  const fs::path root = "/scope-17";
  const std::optional<fs::path> checkpoint = fs::path("/scope-17/runs/cp.json");
  const std::vector<fs::path> exclusions = {"/scope-17/skip", "/scope-17/.hidden-skip"};
  // include_hidden changes only the Hidden verdict. Every other reason is the same in both scopes,
  // as the table's two columns show.
  const PruneScope hide{root, checkpoint, exclusions, /*include_hidden=*/false};
  const PruneScope show{root, checkpoint, exclusions, /*include_hidden=*/true};

  struct Case {
    const char* entry;
    std::optional<PruneReason> hidden_excluded;
    std::optional<PruneReason> hidden_included;
  };
  const Case cases[] = {
      {"/scope-17/skip/.kelvanor", PruneReason::KelvanorInternal, PruneReason::KelvanorInternal},
      {"/scope-17/skip/cp.json", PruneReason::Excluded, PruneReason::Excluded},
      {"/scope-17/runs/cp.json.previous", PruneReason::CheckpointArtifact, PruneReason::CheckpointArtifact},
      {"/scope-17/.hidden-skip/x", PruneReason::Excluded, PruneReason::Excluded},
      {"/scope-17/skip", PruneReason::Excluded, PruneReason::Excluded},
      {"/scope-17/skipped", std::nullopt, std::nullopt},
      {"/scope-17/a/.git", PruneReason::Hidden, std::nullopt},
      {"/scope-17/a/file", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prune_reason(c.entry, hide), c.hidden_excluded) << c.entry;
    EXPECT_EQ(prune_reason(c.entry, show), c.hidden_included) << c.entry;
  }
}

}  // namespace
