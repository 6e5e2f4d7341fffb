/*
 * Compares, orders and filters native paths component by component, and decides which walk entries
 * are pruned. ComponentCursor splits text at '/' without allocating and yields a root, a leading
 * ".", ".." and names, skipping empty parts and any later "."; every comparison, count and prefix
 * test is built on it, so "a//b/./c" and "a/b/c" compare equal. PathTargets splits its targets
 * once, so the walk can extend a per-folder match state one child name at a time. prune_reason
 * combines the predicates in a fixed precedence.
 */
#include "disk_analyzer/pruning.hpp"

#include <algorithm>
#include <string>

#include "base/ascii.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer {

namespace {

using Kind = PathComponent::Kind;

// Yields the components of a native path one at a time, without allocating: the walk
// runs these tests for every entry.
class ComponentCursor {
 public:
  // A leading '/' is held back as a pending Root so next() returns it before any name; only one
  // byte forms the root, so "//a" yields Root and then "a".
  explicit ComponentCursor(std::string_view text) : text_(text) {
    if (!text_.empty() && text_.front() == '/') {
      pending_root_ = true;
    } else {
      // "." counts only as the first component of a relative path.
      const size_t end = text_.find('/');
      const std::string_view first = text_.substr(0, end);
      pending_cur_dir_ = first == ".";
      // pos_ moves past the "." so the loop does not return it again: "./a" yields CurDir and then
      // "a", while "a/./b" yields only "a" and "b".
      if (pending_cur_dir_) pos_ = first.size();
    }
  }

  std::optional<PathComponent> next() {
    if (pending_root_) {
      pending_root_ = false;
      pos_ = 1;
      return PathComponent{Kind::Root, text_.substr(0, 1)};
    }
    if (pending_cur_dir_) {
      pending_cur_dir_ = false;
      return PathComponent{Kind::CurDir, "."};
    }
    while (pos_ < text_.size()) {
      size_t end = text_.find('/', pos_);
      if (end == std::string_view::npos) end = text_.size();
      const std::string_view name = text_.substr(pos_, end - pos_);
      // After the last name pos_ may step one past the end, which ends the loop on the next call.
      pos_ = end + 1;
      // Empty names come from repeated or trailing slashes.
      if (name.empty() || name == ".") continue;
      return PathComponent{name == ".." ? Kind::ParentDir : Kind::Normal, name};
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool pending_root_ = false;
  bool pending_cur_dir_ = false;
};

std::string_view native(const fs::path& path) { return path.native(); }

// Rebuilds the text with single '/' separators; a Root component resets the text, so the
// components after it form an absolute path.
fs::path build_path(std::span<const PathComponent> components) {
  std::string text;
  for (const PathComponent& c : components) {
    if (c.kind == Kind::Root) {
      text = "/";
      continue;
    }
    if (!text.empty() && text.back() != '/') text += '/';
    text += c.name;
  }
  return fs::path(std::move(text));
}

bool ascii_iequals(std::string_view a, std::string_view b) { return common::ascii::equal_ignoring_case(a, b); }

// The parent folder (every component but the last); nothing for the root, an empty path
// or a path that is only a root.
std::optional<fs::path> parent_of(const fs::path& path) {
  // With the components of path_components, the parent of "/a/b" is "/a" and the parent of a
  // single relative name is the empty path.
  std::vector<PathComponent> components = path_components(path);
  if (components.empty() || components.back().kind == Kind::Root) return std::nullopt;
  components.pop_back();
  return build_path(components);
}

// The last component when it is a name ("..", "." and the root are none).
std::optional<std::string_view> file_name_of(const fs::path& path) {
  const std::vector<PathComponent> components = path_components(path);
  if (components.empty() || components.back().kind != Kind::Normal) return std::nullopt;
  return components.back().name;
}

// ".." cancels only a preceding name, so "a/b/../c" normalizes to "a/c" and "/../a" to "/a".
std::vector<PathComponent> normalized_components(const fs::path& path) {
  std::vector<PathComponent> out;
  ComponentCursor cursor(native(path));
  while (auto c = cursor.next()) {
    switch (c->kind) {
      case Kind::CurDir: break;
      case Kind::ParentDir:
        if (!out.empty() && out.back().kind == Kind::Normal) out.pop_back();
        break;
      case Kind::Root:
      case Kind::Normal: out.push_back(*c); break;
    }
  }
  return out;
}

// Absolute means the native text starts with '/', the same test ComponentCursor uses for a root.
bool is_absolute(const fs::path& path) { return !path.native().empty() && path.native().front() == '/'; }

}  // namespace

std::strong_ordering PathComponent::operator<=>(const PathComponent& other) const {
  // Kind is compared before the name, so components of different kinds never compare equal, even
  // with the same text.
  if (auto order = kind <=> other.kind; order != 0) return order;
  // Byte order, with bytes taken as unsigned.
  const int c = name.compare(other.name);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::vector<PathComponent> path_components(const fs::path& path) {
  std::vector<PathComponent> out;
  ComponentCursor cursor(native(path));
  while (auto c = cursor.next()) out.push_back(*c);
  return out;
}

size_t component_count(const fs::path& path) {
  size_t count = 0;
  ComponentCursor cursor(native(path));
  while (cursor.next()) ++count;
  return count;
}

bool paths_equal(const fs::path& a, const fs::path& b) {
  ComponentCursor ca(native(a));
  ComponentCursor cb(native(b));
  for (;;) {
    auto x = ca.next();
    auto y = cb.next();
    // Equal only when both cursors run out together; a path that is a proper prefix of the other
    // makes them differ.
    if (!x || !y) return !x && !y;
    if (*x != *y) return false;
  }
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
  ComponentCursor cp(native(path));
  ComponentCursor cx(native(prefix));
  for (;;) {
    auto want = cx.next();
    // An exhausted prefix matches, so every path starts with itself.
    if (!want) return true;
    auto have = cp.next();
    if (!have || *have != *want) return false;
  }
}

std::strong_ordering compare_paths(const fs::path& a, const fs::path& b) {
  ComponentCursor ca(native(a));
  ComponentCursor cb(native(b));
  for (;;) {
    auto x = ca.next();
    auto y = cb.next();
    // When one path runs out first, false <=> true orders it before the longer path: "/a" sorts
    // before "/a/b".
    if (!x || !y) return static_cast<bool>(x) <=> static_cast<bool>(y);
    if (auto order = *x <=> *y; order != 0) return order;
  }
}

std::strong_ordering compare_paths_by_depth(const fs::path& a, const fs::path& b) {
  // Fewer components come first, so a folder always sorts before anything inside it.
  if (auto order = component_count(a) <=> component_count(b); order != 0) return order;
  return compare_paths(a, b);
}

// Expects ancestors before descendants, as compare_paths_by_depth orders them. Each candidate is
// tested against every kept path, and an equal path counts as covered, so duplicates are dropped
// as well.
std::vector<fs::path> retain_outermost(std::vector<fs::path> sorted_paths) {
  std::vector<fs::path> kept;
  for (fs::path& candidate : sorted_paths) {
    const bool covered = std::ranges::any_of(kept, [&](const fs::path& k) { return path_starts_with(candidate, k); });
    if (!covered) kept.push_back(std::move(candidate));
  }
  return kept;
}

fs::path lexically_normalized(const fs::path& path) { return build_path(normalized_components(path)); }

bool paths_equal_lexically(const fs::path& a, const fs::path& b) {
  // Paths with the same file identity (links followed) are equal even when their texts differ;
  // when identity does not settle it, the components decide.
  auto ia = platform::files::identity_follow(a);
  if (ia) {
    auto ib = platform::files::identity_follow(b);
    if (ib && *ia == *ib) return true;
  }
  // Two absolute or two relative paths are compared directly; a mixed pair is made absolute
  // against the current folder, and when that cannot be read the paths count as unequal.
  if (is_absolute(a) == is_absolute(b)) return normalized_components(a) == normalized_components(b);
  auto cwd = platform::paths::current_directory();
  if (!cwd) return false;
  const fs::path full_a = is_absolute(a) ? a : *cwd / a;
  const fs::path full_b = is_absolute(b) ? b : *cwd / b;
  return normalized_components(full_a) == normalized_components(full_b);
}

bool is_kelvanor_internal(const fs::path& path) {
  ComponentCursor cursor(native(path));
  while (auto c = cursor.next()) {
    // Matches a component at any depth and in any ASCII case, so ".Kelvanor" anywhere in the path
    // prunes the entry.
    if (ascii_iequals(c->name, ".kelvanor") || ascii_iequals(c->name, ".kelvanor-recovery")) return true;
  }
  return false;
}

bool is_checkpoint_artifact(const fs::path& path, const std::optional<fs::path>& checkpoint) {
  if (!checkpoint) return false;
  if (paths_equal_lexically(path, *checkpoint)) return true;

  // The checkpoint's own file name is the base unless it has none or is not UTF-8; then the
  // default checkpoint file name is used instead.
  std::string base(kDefaultCheckpointFileName);
  if (auto name = file_name_of(*checkpoint); name && platform::utf8::is_valid(*name)) base = *name;
  std::string_view name;
  // An entry whose name is missing or not UTF-8 keeps an empty name, which matches neither
  // pattern.
  if (auto own = file_name_of(path); own && platform::utf8::is_valid(*own)) name = *own;

  const std::string temp_prefix = "." + base + ".";
  const bool artifact_name =
      name == base + ".previous" || (name.starts_with(temp_prefix) && name.ends_with(".tmp"));
  if (!artifact_name) return false;
  // The name alone is cheap to test; only a matching name pays for the folder comparison.
  auto path_parent = parent_of(path);
  auto checkpoint_parent = parent_of(*checkpoint);
  return path_parent && checkpoint_parent && paths_equal_lexically(*path_parent, *checkpoint_parent);
}

bool is_hidden(const fs::path& path, const fs::path& root) {
  ComponentCursor cursor(native(path));
  if (path_starts_with(path, root)) {
    // The root's own components are skipped only when the entry lies under it, so a dot-named
    // folder in the root's path does not hide everything; outside the root every component counts.
    for (size_t skip = component_count(root); skip > 0; --skip) cursor.next();
  }
  while (auto c = cursor.next()) {
    if (c->kind != Kind::Root && c->name.starts_with('.')) return true;
  }
  return false;
}

bool is_excluded(const fs::path& path, std::span<const fs::path> exclusions) {
  // An exclusion covers itself and everything below it.
  return std::ranges::any_of(exclusions, [&](const fs::path& e) { return path_starts_with(path, e); });
}

// The same test as path_starts_with, on raw text instead of path objects.
bool text_starts_with_path(std::string_view path, std::string_view prefix) {
  ComponentCursor cp(path);
  ComponentCursor cx(prefix);
  for (;;) {
    auto want = cx.next();
    if (!want) return true;
    auto have = cp.next();
    if (!have || *have != *want) return false;
  }
}

size_t text_component_count(std::string_view path) {
  size_t count = 0;
  ComponentCursor cursor(path);
  while (cursor.next()) ++count;
  return count;
}

// Keeps the targets and their split components in the same order, so state index t always refers
// to targets_[t].
PathTargets::PathTargets(std::span<const fs::path> targets) : owned_(targets.begin(), targets.end()) {
  targets_.reserve(owned_.size());
  for (const fs::path& target : owned_) targets_.push_back(path_components(target));
}

PathTargets::State PathTargets::of_path(const fs::path& path) const {
  const std::vector<PathComponent> components = path_components(path);
  State state(targets_.size());
  // For each target, the State entry holds the number of leading components matched so far; it is
  // kInside once the target is fully matched and the path goes deeper, and kOff once the two
  // diverge.
  for (size_t t = 0; t < targets_.size(); ++t) {
    const std::vector<PathComponent>& target = targets_[t];
    size_t i = 0;
    while (i < components.size() && i < target.size() && components[i] == target[i]) ++i;
    // With target /a/b (Root, a, b): /a gives 2, /a/b gives 3, /a/b/c gives kInside and /x gives
    // kOff.
    if (i == components.size() && i <= target.size()) {
      state[t] = static_cast<uint32_t>(i);  // a prefix of the target, or the target
    } else if (i == target.size()) {
      state[t] = kInside;
    } else {
      state[t] = kOff;
    }
  }
  return state;
}

// Advances a folder's state by one child name, so the walk never splits the full path again.
PathTargets::State PathTargets::of_child(const State& folder, std::string_view name) const {
  State state(folder.size());
  const PathComponent child{PathComponent::Kind::Normal, name};
  for (size_t t = 0; t < folder.size(); ++t) {
    const uint32_t matched = folder[t];
    if (matched == kOff || matched == kInside) {
      state[t] = matched;
    } else if (matched == targets_[t].size()) {
      state[t] = kInside;
    } else {
      // Otherwise the child must be the target's next component: from state 2 at /a, child "b"
      // gives 3 and any other name gives kOff.
      state[t] = targets_[t][matched] == child ? matched + 1 : kOff;
    }
  }
  return state;
}

// True when the named child would be the target itself or lie inside it, without building the
// child's state.
bool PathTargets::child_within(const State& folder, size_t target, std::string_view name) const {
  const uint32_t matched = folder[target];
  if (matched == kOff) return false;
  if (matched == kInside || matched == targets_[target].size()) return true;
  return matched + 1 == targets_[target].size() &&
         targets_[target][matched] == PathComponent{PathComponent::Kind::Normal, name};
}

std::optional<PruneReason> prune_reason(const fs::path& entry, const PruneScope& scope) {
  // The tests run in this order, so an entry that fits several reasons reports the first; hidden
  // entries count only when the scope leaves them out.
  if (is_kelvanor_internal(entry)) return PruneReason::KelvanorInternal;
  if (is_checkpoint_artifact(entry, scope.checkpoint)) return PruneReason::CheckpointArtifact;
  if (is_excluded(entry, scope.exclusions)) return PruneReason::Excluded;
  if (!scope.include_hidden && is_hidden(entry, scope.root)) return PruneReason::Hidden;
  return std::nullopt;
}

}  // namespace kelvanor::disk_analyzer
