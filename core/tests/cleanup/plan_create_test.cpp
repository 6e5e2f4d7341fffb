// Plan creation and target selection on real files: the snapshot each item records, where
// each file would go, every refusal in its order, and that nothing but a regular file is
// ever opened.
#include "base/ascii.hpp"
#include "disk_analyzer/cleanup/create.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "common/digest.hpp"
#include "disk_analyzer/cleanup/support.hpp"
#include "disk_analyzer/cleanup/verify.hpp"
#include "disk_analyzer/file_records.hpp"
#include "platform/time.hpp"
#include "cleanup/scene.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace dc = kelvanor::disk_analyzer::cleanup;
namespace dm = kelvanor::disk_analyzer::models;
using kelvanor::testing::TempDir;
using kelvanor::testing::cleanup::set_mtime;
using kelvanor::testing::cleanup::write_file;

// Every file the fixture writes gets this fixed modification time, so each candidate's recorded
// time and its file agree to the second.
constexpr int64_t kTime = 1'700'000'000;

// Reports IN_OPEN on one path: proof that a FIFO or device was never opened.
class OpenWatch {
 public:
  // The nonblocking queue lets opened() return at once when no event waits. The watch covers only
  // IN_OPEN on this one path.
  explicit OpenWatch(const fs::path& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0);
  }
  ~OpenWatch() { ::close(fd_); }
  // True only if some event is queued; an empty nonblocking queue makes read return -1. Reading
  // also drains the queued events, so a later call sees only later opens.
  bool opened() const {
    char events[4096];
    return ::read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
};

// Fixture with a canonical scope root inside a temporary folder and an analysis report whose only
// configured path is that root. Tests add candidates to the report and then build plans from it.
class PlanCreation : public ::testing::Test {
 protected:
  PlanCreation() {
    fs::create_directories(dir / "scope");
    // The root is canonicalized because the plan's canonical_source_path is compared directly with
    // paths built from it.
    root = fs::canonical(dir / "scope");
    report.session_id = "3f0c1d2e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
    report.config.paths = {root.string()};
  }

  // A candidate as the analysis recorded it; returns its ID.
  std::string add(const fs::path& path, uint64_t size, std::optional<uint64_t> modified = kTime) {
    dm::DiskCandidate c;
    c.path = path.string();
    // The ID is computed from the same path, size and time that the candidate records.
    c.id = dm::candidate_id(c.path, size, modified);
    c.category = dm::DiskCategory::Temporary;
    c.logical_bytes = size;
    c.allocated_bytes = size;
    c.modified_at_unix = modified;
    // These defaults describe a recommended, auto-safe temporary file with low risk and high
    // confidence. Each test then changes only the field it probes.
    c.risk_score = 10;
    c.confidence_score = 90;
    c.action_class = dm::ActionClass::AutoSafe;
    c.recommended = true;
    c.evidence = {{"rule", "reason"}};
    report.candidates.push_back(c);
    return c.id;
  }
  // A file under the scope root with a known modification time, and its candidate.
  std::string file(std::string_view relative, std::string_view content) {
    const fs::path path = root / relative;
    write_file(path, content);
    // The time is pinned after writing, because writing sets it to the present.
    set_mtime(path, kTime);
    return add(path, content.size());
  }
  // Returns the candidate just added so a test can alter it before planning. The reference is
  // invalidated by the next push_back.
  dm::DiskCandidate& last() { return report.candidates.back(); }

  kelvanor::Result<dc::CleanupPlan> create(std::vector<std::string> ids,
                                           std::optional<fs::path> recovery_root = std::nullopt,
                                           dc::CleanupAction action = dc::CleanupAction::MoveToRecovery) {
    // Unless told otherwise, the plan uses MoveToRecovery and the default recovery base under the
    // scope root.
    return dc::create_cleanup_plan_with_action(report, ids, recovery_root, action);
  }
  std::string refusal(std::vector<std::string> ids) {
    auto plan = create(std::move(ids));
    if (plan) return "created";
    // Config errors give their bare message and other kinds their display form, which is where the
    // missing-file case gets its "IO error:" prefix. A successful plan gives "created".
    return plan.error().kind() == kelvanor::KelvanorError::Kind::Config ? plan.error().message() : plan.error().display();
  }

  TempDir dir;
  fs::path root;
  dm::AnalysisReport report;
};

TEST_F(PlanCreation, SnapshotsEveryFileAndSeals) {
  const std::string b = file("logs/b.log", "second file");
  const std::string a = file("tmp/a.tmp", "");
  // Only the empty file's candidate gets a duplicate group, so the test can check that the plan
  // copies the field per item.
  last().duplicate_group_id = "ffffffffffffffffffffffffffffffff";
  const auto started = kelvanor::platform::time::now();

  // The plan must list its items in ascending candidate ID.
  auto plan = create({b, a});
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->schema_version, "1.4");
  EXPECT_EQ(plan->document_type, "cleanup_plan");
  EXPECT_EQ(plan->report_session_id, report.session_id);
  EXPECT_EQ(plan->selection_mode, dc::CleanupSelectionMode::Explicit);
  EXPECT_EQ(plan->scope_roots, std::vector<std::string>{root.string()});
  auto created = kelvanor::platform::time::parse_rfc3339(plan->created_at);
  ASSERT_TRUE(created) << plan->created_at;
  // The creation time is parsed back as RFC 3339 and must be no earlier than the second the test
  // started. It is UTC in the 25-character form.
  EXPECT_GE(created->seconds, started.seconds);
  EXPECT_TRUE(plan->created_at.ends_with("+00:00"));
  EXPECT_EQ(plan->created_at.size(), 25u);

  ASSERT_EQ(plan->items.size(), 2u);
  EXPECT_LT(plan->items[0].candidate_id, plan->items[1].candidate_id);
  for (const dc::CleanupPlanItem& item : plan->items) {
    SCOPED_TRACE(item.source_path);
    const bool is_a = item.candidate_id == a;
    const fs::path path = root / (is_a ? "tmp/a.tmp" : "logs/b.log");
    EXPECT_EQ(item.source_path, path.string());
    EXPECT_EQ(item.canonical_source_path, path.string());
    // Default layout: root/.kelvanor-recovery/plan ID/candidate ID/file name. The candidate ID
    // folder keeps files that share a name apart.
    EXPECT_EQ(item.recovery_path,
              (root / ".kelvanor-recovery" / plan->plan_id / item.candidate_id / path.filename()).string());
    EXPECT_EQ(item.action, dc::CleanupAction::MoveToRecovery);
    // a.tmp is empty and b.log holds the 11 bytes of "second file", which gives 0 and 11 bytes and
    // a potential total of 11.
    EXPECT_EQ(item.logical_bytes, is_a ? 0u : 11u);
    EXPECT_EQ(item.allocated_bytes, item.logical_bytes);
    EXPECT_EQ(item.modified_at_unix, uint64_t{kTime});
    // The physical identity of the file and of its parent folder are recorded as file_identity
    // reports them at creation.
    EXPECT_EQ(item.physical_identity, kelvanor::disk_analyzer::file_identity(path));
    EXPECT_EQ(item.parent_identity, kelvanor::disk_analyzer::file_identity(path.parent_path()));
    EXPECT_EQ(item.content_sha256, kelvanor::common::digest::sha256_hex(std::string_view(is_a ? "" : "second file")));
    EXPECT_EQ(item.duplicate_group_id.has_value(), is_a);
  }
  EXPECT_EQ(plan->potential_bytes, 11u);
  // The plan is sealed: its digest is the computed plan integrity, the confirmation token is
  // derived from that digest, and the plan verifies as created.
  EXPECT_EQ(plan->integrity_sha256, dc::calculate_plan_integrity(*plan).value());
  EXPECT_EQ(plan->confirmation_token, dc::confirmation_token(plan->integrity_sha256));
  EXPECT_TRUE(dc::verify_cleanup_plan(*plan));
  // Creating a plan moves nothing and makes no recovery folder.
  EXPECT_TRUE(fs::exists(root / "logs/b.log"));
  EXPECT_FALSE(fs::exists(root / ".kelvanor-recovery"));
}

TEST_F(PlanCreation, DestinationsFollowTheRecoveryLayout) {
  const std::string id = file("logs/app.log", "x");

  // A chosen recovery root is used as given: not resolved, not required to exist...
  const fs::path chosen = dir / "missing" / "safe";
  auto custom = create({id}, chosen);
  ASSERT_TRUE(custom) << custom.error().display();
  // The chosen root replaces root/.kelvanor-recovery, and the plan ID, candidate ID and file name
  // follow it as before.
  EXPECT_EQ(custom->items[0].recovery_path, (chosen / custom->plan_id / id / "app.log").string());
  // ...but one that climbs with ".." could lead anywhere and is refused.
  auto climbing = create({id}, dir / "missing" / ".." / "safe");
  ASSERT_FALSE(climbing);
  // The refusal rests on the text alone, since the folder named missing does not exist and nothing
  // is resolved.
  EXPECT_TRUE(climbing.error().message().starts_with(
      "cleanup plan contains a path that is not absolute or holds a . or .. component: "))
      << climbing.error().message();

  // With Trash as the action there is no recovery destination, so the field is empty.
  auto trash = create({id}, std::nullopt, dc::CleanupAction::MoveToSystemTrash);
  ASSERT_TRUE(trash) << trash.error().display();
  EXPECT_EQ(trash->items[0].recovery_path, "");
  EXPECT_EQ(trash->items[0].action, dc::CleanupAction::MoveToSystemTrash);

  // A scope root that is a file keeps its recovery folder beside it.
  report.config.paths = {(root / "logs" / "app.log").string()};
  // The same candidate is planned with its file as the scope root, so the recovery folder goes
  // into the file's parent, logs.
  auto single = create({id});
  ASSERT_TRUE(single) << single.error().display();
  EXPECT_EQ(single->items[0].recovery_path,
            (root / "logs" / ".kelvanor-recovery" / single->plan_id / id / "app.log").string());
}

TEST_F(PlanCreation, ArgumentsAreCheckedBeforeAnyFile) {
  const std::string id = "0123456789abcdef0123456789abcdef";  // in no report
  // The only scope root does not exist. A row that got past the argument checks would therefore
  // fail on scope roots, which the last row shows.
  report.config.paths = {(dir / "gone").string()};
  using Mode = dc::CleanupSelectionMode;
  using Action = dc::CleanupAction;
  struct Case {
    std::vector<std::string> ids;
    std::optional<fs::path> recovery_root;
    Action action;
    Mode mode;
    std::optional<uint64_t> target;
    std::string error;
  };
  // A target with any mode but TargetBytes is refused, even when it is zero. The empty selection
  // in row five is refused before its Trash conflict. The last row's malformed ID is not reported,
  // because scope roots are checked first.
  const Case cases[] = {
      {{id}, std::nullopt, Action::MoveToRecovery, Mode::Explicit, 5,
       "target_bytes is only valid with target_bytes selection mode"},
      {{id}, std::nullopt, Action::MoveToRecovery, Mode::RecommendedAll, 0,
       "target_bytes is only valid with target_bytes selection mode"},
      {{id}, std::nullopt, Action::MoveToRecovery, Mode::TargetBytes, 0,
       "target_bytes selection requires a positive target"},
      {{id}, std::nullopt, Action::MoveToRecovery, Mode::TargetBytes, std::nullopt,
       "target_bytes selection requires a positive target"},
      {{}, fs::path("/safe"), Action::MoveToSystemTrash, Mode::Explicit, std::nullopt,
       "cleanup selection is empty; choose candidate IDs explicitly"},
      {{id}, fs::path("/safe"), Action::MoveToSystemTrash, Mode::Explicit, std::nullopt,
       "--recovery-root cannot be combined with system Trash"},
      {{id}, fs::path("safe"), Action::MoveToRecovery, Mode::Explicit, std::nullopt,
       "--recovery-root must be an absolute path"},
      {{"not an id"}, std::nullopt, Action::MoveToRecovery, Mode::Explicit, std::nullopt,
       "source analysis report has no available scope roots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Unlike the create helper, create_cleanup_plan_with_intent takes the selection mode and
    // target explicitly.
    auto plan = dc::create_cleanup_plan_with_intent(report, c.ids, c.recovery_root, c.action, c.mode, c.target);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.error);
  }
}

TEST_F(PlanCreation, CandidateRefusals) {
  // One valid candidate shared by several rows. All rows run on this one fixture, so files and
  // candidates from earlier rows stay in the report.
  const std::string ok = file("ok.log", "fine");
  // A folder named Windows under the root is a protected location. The system link is a second
  // route into it for a later row.
  fs::create_directories(root / "Windows");
  fs::create_directory_symlink(root / "Windows", root / "system");

  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> setup;
    std::string error;
  };
  // Each row builds its own files and candidates, and only the start of the result is compared. A
  // refusal may therefore carry detail after the expected text.
  const std::vector<Case> cases = {
      {"repeated ID", [&] { return std::vector{ok, ok}; }, "duplicate candidate ID in cleanup selection: " + ok},
      {"upper-case ID",
       [&] {
         // An upper-case form of a valid ID is refused as invalid rather than looked up.
         std::string upper = ok;
         kelvanor::common::ascii::upper_in_place(upper);
         return std::vector{upper};
       },
       "invalid cleanup candidate ID: "},
      {"unknown ID", [] { return std::vector<std::string>{"00000000000000000000000000000000"}; },
       "candidate ID is not present in the source report: 00000000000000000000000000000000"},
      {"marked protected",
       [&] {
         const std::string id = file("p.log", "x");
         // A candidate flagged protected, one of the Protected action class, and one in the
         // SystemManaged category all get the same protected refusal.
         last().protected_ = true;
         return std::vector{id};
       },
       "protected candidate cannot be added to a cleanup plan: " + (root / "p.log").string()},
      {"class protected",
       [&] {
         const std::string id = file("q.log", "x");
         last().action_class = dm::ActionClass::Protected;
         return std::vector{id};
       },
       "protected candidate cannot be added to a cleanup plan: " + (root / "q.log").string()},
      {"system managed",
       [&] {
         const std::string id = file("r.log", "x");
         last().category = dm::DiskCategory::SystemManaged;
         return std::vector{id};
       },
       "protected candidate cannot be added to a cleanup plan: " + (root / "r.log").string()},
      {"protected path", [&] { return std::vector{file("Windows/w.log", "x")}; },
       "protected candidate cannot be added to a cleanup plan: " + (root / "Windows/w.log").string()},
      {"missing", [&] { return std::vector{add(root / "missing.log", 1)}; },
       "IO error: No such file or directory (os error 2)"},
      {"folder",
       [&] {
         // A folder is refused before any size or time comparison.
         fs::create_directory(root / "folder");
         return std::vector{add(root / "folder", 0)};
       },
       "cleanup candidate is not a regular file: " + (root / "folder").string()},
      {"link to a file",
       [&] {
         // A symbolic link is refused even though it points at a regular file: the candidate path
         // itself must be a regular file.
         fs::create_symlink(root / "ok.log", root / "link.log");
         return std::vector{add(root / "link.log", 4)};
       },
       "cleanup candidate is not a regular file: " + (root / "link.log").string()},
      // (A device under /dev would be refused first as protected.)
      {"FIFO",
       [&] {
         ::mkfifo((root / "pipe").c_str(), 0600);
         // The FIFO is refused for its type; the next test shows it is never opened.
         return std::vector{add(root / "pipe", 0)};
       },
       "cleanup candidate is not a regular file: " + (root / "pipe").string()},
      {"outside the scope",
       [&] {
         // The file lies in the temporary folder beside scope, not under the root, so it is
         // outside the analyzed scope.
         dir.write("outside.log", "x");
         set_mtime(dir / "outside.log", kTime);
         return std::vector{add(dir / "outside.log", 1)};
       },
       "cleanup candidate is outside the analyzed scope: " + (dir / "outside.log").string()},
      {"resolves into a protected folder",
       [&] {
         file("Windows/v.log", "x");
         report.candidates.pop_back();
         // The path through system has no protected component as written; only when resolved does
         // it land in Windows. The file's own candidate was removed so it is selected only once.
         return std::vector{add(root / "system" / "v.log", 1)};
       },
       "cleanup candidate resolves into a protected area: " + (root / "system/v.log").string()},
      {"size changed by one byte",
       [&] {
         const std::string id = file("s.log", "xy");
         // The report records 1 byte while the file holds 2, so the snapshot no longer matches.
         last().logical_bytes = 1;
         return std::vector{id};
       },
       "candidate changed after analysis; run analysis again: " + (root / "s.log").string()},
      {"time moved by one second",
       [&] {
         const std::string id = file("t.log", "x");
         // Moving the time by a whole second is a change.
         set_mtime(root / "t.log", kTime + 1);
         return std::vector{id};
       },
       "candidate changed after analysis; run analysis again: " + (root / "t.log").string()},
      {"time moved within its second",
       [&] {
         const std::string id = file("u.log", "x");
         // Nanoseconds inside the same second are ignored, so times are compared in whole seconds.
         set_mtime(root / "u.log", kTime, 999'999'999);
         return std::vector{id};
       },
       "created"},
      {"no time in the report, file from before 1970",
       [&] {
         file("old.log", "x");
         report.candidates.pop_back();
         set_mtime(root / "old.log", -86'400);
         // A report with no time matches a file dated one day before 1970, whose time has no
         // unsigned value.
         return std::vector{add(root / "old.log", 1, std::nullopt)};
       },
       "created"},
      {"no time in the report, file from after 1970",
       [&] {
         file("new.log", "x");
         report.candidates.pop_back();
         // A file from after 1970 has a time, so it does not match a report that records none.
         return std::vector{add(root / "new.log", 1, std::nullopt)};
       },
       "candidate changed after analysis; run analysis again: " + (root / "new.log").string()},
      {"two hard links to one file",
       [&] {
         const std::string id = file("h1.log", "x");
         fs::create_hard_link(root / "h1.log", root / "h2.log");
         // The second hard link is refused by physical identity, and the error names the second
         // path.
         return std::vector{id, add(root / "h2.log", 1)};
       },
       "multiple selected paths refer to the same physical file: " + (root / "h2.log").string()},
      {"one file through a linked folder",
       [&] {
         const std::string id = file("real/l.log", "x");
         fs::create_directory_symlink(root / "real", root / "alias");
         // Through the alias the file resolves to the first candidate's path. This gets a
         // different message from the hard-link case.
         return std::vector{id, add(root / "alias" / "l.log", 1)};
       },
       "the same file was selected through more than one candidate: " + (root / "alias/l.log").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = refusal(c.setup());
    EXPECT_TRUE(got.starts_with(c.error)) << got;
  }
}

TEST_F(PlanCreation, AFifoIsRefusedWithoutBeingOpened) {
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // The watch is set before both the refusal and the direct hash, so an open by either would be
  // recorded.
  OpenWatch watch(root / "pipe");
  EXPECT_EQ(refusal({add(root / "pipe", 0)}), "cleanup candidate is not a regular file: " + (root / "pipe").string());
  auto hashed = dc::hash_file(root / "pipe");
  ASSERT_FALSE(hashed);
  // hash_file refuses the FIFO by its type and names the type in the error.
  EXPECT_EQ(hashed.error().display(), "IO error: " + (root / "pipe").string() + " is a FIFO, not a regular file");
  EXPECT_FALSE(watch.opened());

  // The watch does see an open.
  const int fd = ::open((root / "pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(watch.opened());
}

TEST_F(PlanCreation, ScopeRoots) {
  const std::string id = file("a.log", "x");
  fs::create_directory_symlink(root, dir / "scope-link");
  fs::create_directories(dir / "second");
  // A root that is gone is dropped; one reached through a link is resolved and counted once.
  report.config.paths = {(dir / "second").string(), (dir / "gone").string(), (dir / "scope-link").string(),
                         root.string()};
  auto plan = create({id});
  ASSERT_TRUE(plan) << plan.error().display();
  // The missing root is dropped, and the link and the root collapse into one canonical entry. The
  // expected order lists scope before second, not the order given.
  EXPECT_EQ(plan->scope_roots, (std::vector<std::string>{root.string(), fs::canonical(dir / "second").string()}));
}

TEST_F(PlanCreation, TargetModeShortOfItsTargetFailsVerification) {
  const std::string id = file("a.log", "12345");
  auto plan = dc::create_cleanup_plan_with_intent(report, std::vector{id}, std::nullopt,
                                                  dc::CleanupAction::MoveToRecovery, dc::CleanupSelectionMode::TargetBytes,
                                                  6);
  ASSERT_FALSE(plan);
  // Verification of the created plan refuses TargetBytes items that sum to less than the target: 5
  // bytes against 6.
  EXPECT_EQ(plan.error().message(), "cleanup plan does not satisfy its target bytes");
  auto enough = dc::create_cleanup_plan_with_intent(report, std::vector{id}, std::nullopt,
                                                    dc::CleanupAction::MoveToRecovery,
                                                    dc::CleanupSelectionMode::TargetBytes, 5);
  ASSERT_TRUE(enough) << enough.error().display();
  // Reaching the target exactly is enough, and the plan keeps the target.
  EXPECT_EQ(enough->target_bytes, 5u);
}

class TargetSelection : public PlanCreation {
 protected:
  // Writes a file of size copies of 'x', then sets the class and scores that rank it.
  std::string candidate(std::string_view name, size_t size, dm::ActionClass cls, uint8_t risk, uint8_t confidence) {
    const std::string id = file(name, std::string(size, 'x'));
    last().action_class = cls;
    last().risk_score = risk;
    last().confidence_score = confidence;
    return id;
  }
  kelvanor::Result<dc::TargetSelection> select(uint64_t target) {
    return dc::select_recommended_candidates_for_target(report, target);
  }
};

TEST_F(TargetSelection, SafestFirstUntilTheTargetIsReached) {
  using dm::ActionClass;
  const std::string review = candidate("review.log", 40, ActionClass::Review, 1, 100);
  const std::string risky = candidate("risky.log", 30, ActionClass::AutoSafe, 20, 100);
  const std::string unsure = candidate("unsure.log", 20, ActionClass::AutoSafe, 10, 50);
  const std::string small = candidate("small.log", 10, ActionClass::AutoSafe, 10, 90);
  const std::string large = candidate("large.log", 11, ActionClass::AutoSafe, 10, 90);
  const std::string empty = candidate("a-empty.log", 0, ActionClass::AutoSafe, 0, 100);
  // Never eligible, however large.
  candidate("not-recommended.log", 1000, ActionClass::AutoSafe, 0, 100);
  last().recommended = false;
  candidate("flagged.log", 1000, ActionClass::AutoSafe, 0, 100);
  last().protected_ = true;
  candidate("system.log", 1000, ActionClass::AutoSafe, 0, 100);
  last().category = dm::DiskCategory::SystemManaged;
  candidate("Windows/w.log", 1000, ActionClass::AutoSafe, 0, 100);
  // Second names of chosen files are passed over without a message.
  report.candidates.push_back(report.candidates[4]);
  report.candidates.back().id = "ffffffffffffffffffffffffffffffff";
  fs::create_hard_link(root / "large.log", root / "z-link.log");
  add(root / "z-link.log", 11);

  // AutoSafe ranks before Review, lower risk before higher confidence, and large.log before
  // small.log at equal scores. The zero-byte file comes first, so reaching 1 byte takes it and
  // large.log, totalling 11.
  auto one = select(1);
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(one->candidate_ids, (std::vector{empty, large}));
  EXPECT_EQ(one->total_bytes, 11u);

  auto all = select(111);
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->candidate_ids, (std::vector{empty, large, small, unsure, risky, review}));
  // 0 + 11 + 10 + 20 + 30 + 40 = 111, every eligible byte.
  EXPECT_EQ(all->total_bytes, 111u);

  auto beyond = select(112);
  ASSERT_FALSE(beyond);
  // One byte beyond the eligible total is refused, and both figures appear in the message.
  EXPECT_EQ(beyond.error().message(),
            "cleanup target cannot be reached by current safe recommendations: requested 112 bytes, available 111 bytes");
  EXPECT_EQ(select(0).error().message(), "cleanup target must be greater than zero bytes");
}

TEST_F(TargetSelection, StopsAtACandidateThatNoLongerHolds) {
  // later.log is Review and first.log is AutoSafe, so a target of 10 needs both. Each error must
  // name first.log.
  candidate("later.log", 5, dm::ActionClass::Review, 0, 100);
  candidate("first.log", 5, dm::ActionClass::AutoSafe, 0, 100);
  const fs::path path = root / "first.log";
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"vanished", [] {},
       "recommended candidate is no longer inspectable; run analysis again: " + path.string() +
           " (No such file or directory (os error 2))"},
      {"became a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "recommended candidate is no longer a regular file; run analysis again: " + path.string()},
      {"became a link", [&] { fs::create_symlink(root / "later.log", path); },
       "recommended candidate is no longer a regular file; run analysis again: " + path.string()},
      {"grew", [&] { write_file(path, "123456"); },
       "recommended candidate changed after analysis; run analysis again: " + path.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, "xxxxx");
    set_mtime(path, kTime);
    // A baseline selection must succeed first, so the refusal that follows comes from the change
    // alone.
    ASSERT_TRUE(select(10));
    fs::remove(path);
    // The file is removed first: vanished leaves it missing, and the other rows put a FIFO, a link
    // or a 6-byte file in its place.
    c.change();
    auto selected = select(10);
    ASSERT_FALSE(selected);
    EXPECT_EQ(selected.error().message(), c.error);
    // The path is cleared so the next row can recreate it.
    fs::remove(path);
  }
}

TEST(HashFile, DigestsTheContentReachedWithoutLinks) {
  TempDir dir;
  // An empty file is hashed, not refused.
  auto empty = dc::hash_file(dir.write("empty", ""));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Larger than one read chunk.
  const std::string big(dc::kHashChunkBytes * 2 + 7, 'k');
  auto digest = dc::hash_regular_file(dir.write("real/big", big));
  ASSERT_TRUE(digest) << digest.error().display();
  EXPECT_EQ(digest->sha256, kelvanor::common::digest::sha256_hex(std::string_view(big)));
  // hash_regular_file also returns the file's information, whose size must equal the content's
  // length.
  EXPECT_EQ(digest->info.size, big.size());

  fs::create_directory_symlink(dir / "real", dir / "alias");
  // A linked folder anywhere on the path is refused, and the error names that folder.
  auto linked = dc::hash_file(dir / "alias" / "big");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), "IO error: a folder on the path " + (dir / "alias").string() +
                                          " is a symbolic link");
  fs::create_symlink(dir / "real" / "big", dir / "real" / "link");
  // A link as the last component is refused as well.
  EXPECT_FALSE(dc::hash_file(dir / "real" / "link"));
}

TEST(DefaultRecoveryBase, InTheRootOrBesideARootThatIsAFile) {
  TempDir dir;
  const fs::path file = dir.write("data/file.bin", "x");
  // A folder root holds .kelvanor-recovery, a file root puts it in the file's folder, and a path
  // that does not exist is treated as a folder.
  EXPECT_EQ(dc::default_recovery_base(dir / "data"), dir / "data" / ".kelvanor-recovery");
  EXPECT_EQ(dc::default_recovery_base(file), dir / "data" / ".kelvanor-recovery");
  EXPECT_EQ(dc::default_recovery_base(dir / "gone"), dir / "gone" / ".kelvanor-recovery");
}

}  // namespace
