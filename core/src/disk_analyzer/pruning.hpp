#pragma once
// How the disk analysis compares paths and which entries its walk leaves out.
//
// Paths are compared component by component, never as strings: "/data/a" does not contain
// "/data/ab", and "/data//a/./" equals "/data/a". Names compare by their bytes, letter case
// included; only the program's own folder names (here) and the classifier's name lists
// ignore ASCII case. Nothing here resolves a link.
//
// The walk tests every entry in the order of prune_reason() and drops it at the first test
// that holds; a dropped folder is not descended into:
//   1. the program's own folders (".kelvanor", ".kelvanor-recovery", in any ASCII case,
//      anywhere in the path, the scope root's own components included), so that an
//      analysis never counts, classifies or offers for cleanup its own data and the files
//      a cleanup has set aside;
//   2. the running analysis's checkpoint, its ".previous" backup and its temporary
//      siblings, which change while the walk runs;
//   3. the resolved exclusions and everything below them;
//   4. when hidden entries are not wanted, every entry with a dot-named component below
//      the scope root (the root itself is always walked, whatever its name).
//
// None of these functions fails. The only file system access is the same-file test of
// paths_equal_lexically (and through it is_checkpoint_artifact), which reads metadata and
// follows links; its failure only falls through to the lexical comparison.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kelvanor::disk_analyzer {

namespace fs = std::filesystem;

// One component of a path. Repeated separators and a trailing separator make no
// component, and "." makes one only at the start of a relative path.
struct PathComponent {
  enum class Kind : uint8_t { Root, CurDir, ParentDir, Normal };
  Kind kind = Kind::Normal;
  std::string_view name;  // the component's bytes ("/", ".", ".." or the name)

  bool operator==(const PathComponent& other) const { return kind == other.kind && name == other.name; }
  // Root, then ".", then "..", then names by the byte order of their text.
  std::strong_ordering operator<=>(const PathComponent& other) const;
};

// The components of a path, viewing into its native text (keep the path alive).
std::vector<PathComponent> path_components(const fs::path& path);
size_t component_count(const fs::path& path);

// Equality of the component sequences.
bool paths_equal(const fs::path& a, const fs::path& b);
// Whether `prefix` is a component-wise prefix of `path` (so a path contains itself).
bool path_starts_with(const fs::path& path, const fs::path& prefix);
// Component by component, each in the order of PathComponent; a path before its
// extensions ("/a" < "/a/b").
std::strong_ordering compare_paths(const fs::path& a, const fs::path& b);
// The order of scope roots and exclusions: fewer components first, then compare_paths.
std::strong_ordering compare_paths_by_depth(const fs::path& a, const fs::path& b);
// Keeps, in order, each path that no earlier kept path equals or contains. Sort the list
// by depth first and the result holds only the outermost paths.
std::vector<fs::path> retain_outermost(std::vector<fs::path> sorted_paths);

// The path rebuilt from its components: "." dropped, ".." removing the last component
// appended so far (never the root, never past the start), everything else appended. No
// link is resolved.
fs::path lexically_normalized(const fs::path& path);

// Whether two paths name the same file: the same existing file (same device and inode,
// links followed), or equal after lexical normalisation, a relative path being taken
// from the current folder when the other is absolute (false when that folder cannot be
// read).
bool paths_equal_lexically(const fs::path& a, const fs::path& b);

// A component of the path, in any ASCII case, is ".kelvanor" or ".kelvanor-recovery".
bool is_kelvanor_internal(const fs::path& path);

// The name the checkpoint artifacts are derived from when the checkpoint path has no
// usable file name.
inline constexpr std::string_view kDefaultCheckpointFileName = "analysis.checkpoint.json";

// Whether `path` is the checkpoint itself (paths_equal_lexically), or, in the same folder,
// its backup "N.previous" or one of its temporary files ".N.*.tmp", N being the
// checkpoint's file name. Always false without a checkpoint.
bool is_checkpoint_artifact(const fs::path& path, const std::optional<fs::path>& checkpoint);

// A component of `path` below `root` starts with a dot (every component when `root` does
// not contain `path`). The root itself is never hidden.
bool is_hidden(const fs::path& path, const fs::path& root);

// The path is, or lies inside, one of the exclusions.
bool is_excluded(const fs::path& path, std::span<const fs::path> exclusions);

// The same comparisons on path texts, for paths that a report or a walk already holds as
// text (no path object is built).
bool text_starts_with_path(std::string_view path, std::string_view prefix);
size_t text_component_count(std::string_view path);

// Follows a walk down from a root against a few target paths (exclusions, known folders):
// for each target, how far the current folder's path has matched it, so that each entry
// below is compared by its own name only, whatever its depth.
class PathTargets {
 public:
  explicit PathTargets(std::span<const fs::path> targets);

  // Per target: the number of its components matched so far, or one of these.
  static constexpr uint32_t kOff = UINT32_MAX;         // a component differed
  static constexpr uint32_t kInside = UINT32_MAX - 1;  // the path lies strictly inside it
  using State = std::vector<uint32_t>;

  // The state of a whole path, and of a name below a folder of a known state.
  State of_path(const fs::path& path) const;
  State of_child(const State& folder, std::string_view name) const;
  // Whether the path of the state equals the target or lies inside it.
  bool within(const State& state, size_t target) const {
    return state[target] == kInside || state[target] == targets_[target].size();
  }
  // Whether it equals the target.
  bool equals(const State& state, size_t target) const { return state[target] == targets_[target].size(); }
  // within() for the child `name` of a folder, without building its state.
  bool child_within(const State& folder, size_t target, std::string_view name) const;
  size_t size() const { return targets_.size(); }

 private:
  std::vector<std::vector<PathComponent>> targets_;
  std::vector<fs::path> owned_;  // the components view into these
};

// What the walk needs to know to prune the entries of one scope root.
struct PruneScope {
  const fs::path& root;
  const std::optional<fs::path>& checkpoint;
  std::span<const fs::path> exclusions;
  bool include_hidden = true;
};

enum class PruneReason : uint8_t { KelvanorInternal, CheckpointArtifact, Excluded, Hidden };

// The first of the four tests that holds for the entry, in the walk's order; nothing when
// the entry is walked.
std::optional<PruneReason> prune_reason(const fs::path& entry, const PruneScope& scope);

}  // namespace kelvanor::disk_analyzer
