#include "scanner/realtime.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "scanner/filescanner_test_support.hpp"
#include "support/faults.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace notifications = kelvanor::platform::file_notifications;
using namespace std::chrono_literals;
using kelvanor::KelvanorError;
using kelvanor::Result;
using kelvanor::common::types::ScanResult;
using kelvanor::common::types::Threat;
using kelvanor::scanner::filescanner::Scanner;
using kelvanor::scanner::realtime::Detection;
using kelvanor::scanner::realtime::EventReceiver;
using kelvanor::scanner::realtime::RealtimeEvent;
using kelvanor::scanner::realtime::RealtimeWatcher;
using kelvanor::scanner::realtime::ScanSkipped;
using kelvanor::scanner::realtime::WatcherError;
using kelvanor::testing::overflow_notification_queue;
using kelvanor::testing::TempDir;

// The longest any test waits for an event that should come; only a broken watcher gets there.
constexpr auto kPatience = 20s;

std::shared_ptr<const Scanner> make_scanner() {
  namespace t = kelvanor::scanner::filescanner::test;
  return Scanner::create(t::store_with({}), t::config_with(kelvanor::common::types::HeuristicLevel::Off));
}

// A notification source driven by the test: notifications are fed while the watcher runs.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<notifications::Notification> items;
  std::vector<fs::path> watched;
  std::vector<std::chrono::milliseconds> waits;  // the timeouts the watcher asked for
  size_t polls_after_drain = 0;                  // calls of next() that found nothing left
  bool released = false;
  std::optional<KelvanorError> watch_error;

  void feed(notifications::Notification item) {
    {
      std::lock_guard lock(mutex);
      items.push_back(std::move(item));
      polls_after_drain = 0;
    }
    changed.notify_all();
  }
  // Waits until the watcher has handled everything fed and asked for more.
  bool wait_drained() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kPatience, [this] { return items.empty() && polls_after_drain > 0; });
  }
};

class ScriptedSource : public notifications::NotificationSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  ~ScriptedSource() override {
    std::lock_guard lock(script_->mutex);
    script_->released = true;
  }
  Result<void> watch_recursive(const fs::path& folder) override {
    std::lock_guard lock(script_->mutex);
    if (script_->watch_error) return *script_->watch_error;
    script_->watched.push_back(folder);
    return kelvanor::ok();
  }
  notifications::Notification next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(script_->mutex);
    script_->waits.push_back(timeout);
    if (script_->items.empty()) {
      ++script_->polls_after_drain;
      script_->changed.notify_all();
      script_->changed.wait_for(lock, timeout, [this] { return !script_->items.empty(); });
    }
    if (script_->items.empty()) return notifications::TimedOut{};
    auto item = std::move(script_->items.front());
    script_->items.pop_front();
    return item;
  }

 private:
  std::shared_ptr<Script> script_;
};

kelvanor::scanner::realtime::SourceFactory scripted(const std::shared_ptr<Script>& script) {
  return [script]() -> Result<std::unique_ptr<notifications::NotificationSource>> {
    return std::unique_ptr<notifications::NotificationSource>(std::make_unique<ScriptedSource>(script));
  };
}

// Receives until an event passes `accept` (true) or the patience runs out (false); every
// event received on the way is kept in `seen`.
template <class F>
bool receive_until(EventReceiver& receiver, std::vector<RealtimeEvent>& seen, F accept) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = receiver.recv_timeout(100ms);
    if (!event) {
      if (receiver.disconnected()) return false;
      continue;
    }
    seen.push_back(*event);
    if (accept(*event)) return true;
  }
  return false;
}

bool is_detection_of(const RealtimeEvent& event, const fs::path& path) {
  const auto* detection = std::get_if<Detection>(&event);
  return detection != nullptr && detection->result.file_path == path.string();
}

TEST(RealtimeWatcherTest, RefusalsLeaveTheWatcherAsItWas) {
  TempDir dir;
  const fs::path file = dir.write("file.txt", "x");
  fs::create_directories(dir / "a" / "b");
  auto script = std::make_shared<Script>();
  RealtimeWatcher watcher(make_scanner(), scripted(script));

  EXPECT_EQ(watcher.start_with_events().error().display(),
            "Configuration error: Add at least one existing directory before starting real-time monitoring");
  for (const fs::path& missing : {file, dir / "missing", fs::path()}) {
    const auto refused = watcher.add_watch(missing);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), KelvanorError::Kind::NotFound);
    EXPECT_EQ(refused.error().message(), "Watch directory not found: " + missing.string());
  }
  // The same folder, however its path is spelled, is listed once; a link to it counts apart.
  fs::create_directory_symlink(dir / "a", dir / "link");
  for (const fs::path& same : {dir / "a", dir / "a/", dir / "a//", dir / "." / "a", fs::path(dir.path().string() + "/./a"),
                               dir / "link"}) {
    ASSERT_TRUE(watcher.add_watch(same)) << same;
  }
  EXPECT_EQ(watcher.watch_paths(), (std::vector<fs::path>{dir / "a", dir / "link"}));

  // A source that cannot watch a folder makes the start fail, with nothing running.
  script->watch_error = KelvanorError::from_errno(ENOSPC);
  const auto failed = watcher.start_with_events();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), KelvanorError::Kind::Io);
  EXPECT_FALSE(watcher.is_running());
  EXPECT_TRUE(script->released);
  script->watch_error.reset();

  ASSERT_TRUE(watcher.start());
  EXPECT_TRUE(watcher.is_running());
  EXPECT_EQ(watcher.start_with_events().error().display(), "Configuration error: Real-time monitoring is already running");
  EXPECT_EQ(watcher.add_watch(dir / "a" / "b").error().display(),
            "Configuration error: Stop real-time monitoring before changing watched directories");
  watcher.stop();
  watcher.stop();
  EXPECT_FALSE(watcher.is_running());
  // The list survives the stop; a new start watches it again.
  ASSERT_TRUE(watcher.add_watch(dir / "a" / "b"));
  script->watched.clear();
  ASSERT_TRUE(watcher.start());
  watcher.stop();
  EXPECT_EQ(script->watched, (std::vector<fs::path>{dir / "a", dir / "link", dir / "a" / "b"}));
}

TEST(RealtimeWatcherTest, ScansEachChangedRegularFileOnceAndPublishesFindingsInOrder) {
  TempDir dir;
  const fs::path infected = dir.write("drop/payload.com", kelvanor::testing::eicar_test_string());
  const fs::path clean = dir.write("notes.txt", "nothing here");
  // Known content behind a gzip signature that starts no gzip stream: a finding whose archive
  // could not be inspected.
  const fs::path damaged = dir.write("damaged.bin", "\x1f\x8b" + kelvanor::testing::eicar_test_string());
  fs::create_symlink(infected, dir / "link.com");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto script = std::make_shared<Script>();
  RealtimeWatcher watcher(make_scanner(), scripted(script));
  ASSERT_TRUE(watcher.add_watch(dir.path()));
  auto receiver = watcher.start_with_events();
  ASSERT_TRUE(receiver);

  script->feed(notifications::Change{{infected, clean, infected, dir / "drop", dir / "gone.com", dir / "pipe",
                                      dir / "link.com", damaged}});
  script->feed(notifications::ServiceError{"the queue overflowed"});
  script->feed(notifications::Change{{infected}});  // a new notification scans again
  script->feed(notifications::Closed{});

  std::vector<RealtimeEvent> seen;
  EXPECT_FALSE(receive_until(*receiver, seen, [](const RealtimeEvent&) { return false; }));  // until disconnected
  ASSERT_EQ(seen.size(), 7u);
  ASSERT_TRUE(is_detection_of(seen[0], infected));
  const ScanResult& result = std::get<Detection>(seen[0]).result;
  ASSERT_FALSE(result.threats.empty());
  EXPECT_EQ(result.threats.front().name, "EICAR-Test-Signature");
  EXPECT_EQ(seen[1], RealtimeEvent(ScanSkipped{dir / "link.com", "Scan error: Refusing to scan a non-regular or "
                                                                     "symbolic-link file: " +
                                                                         (dir / "link.com").string()}));
  EXPECT_TRUE(is_detection_of(seen[2], damaged));
  const auto* incomplete = std::get_if<ScanSkipped>(&seen[3]);
  ASSERT_NE(incomplete, nullptr);
  EXPECT_EQ(incomplete->path, damaged);
  EXPECT_TRUE(incomplete->reason.starts_with("Scan error: Unable to inspect GZIP header: ")) << incomplete->reason;
  EXPECT_EQ(seen[4], RealtimeEvent(WatcherError{"the queue overflowed"}));
  EXPECT_TRUE(is_detection_of(seen[5], infected));
  EXPECT_EQ(seen[6], RealtimeEvent(WatcherError{"File-notification channel closed unexpectedly"}));

  // The thread ended by itself; the watcher counts as running until stopped.
  EXPECT_TRUE(receiver->disconnected());
  EXPECT_TRUE(watcher.is_running());
  EXPECT_FALSE(watcher.add_watch(dir.path()));
  watcher.stop();
  EXPECT_FALSE(watcher.is_running());
  EXPECT_TRUE(script->released);
}

TEST(RealtimeWatcherTest, WaitsAtMostOnePollPeriodAndStopsBetweenScans) {
  TempDir dir;
  auto script = std::make_shared<Script>();
  {
    RealtimeWatcher watcher(make_scanner(), scripted(script));
    ASSERT_TRUE(watcher.add_watch(dir.path()));
    auto receiver = watcher.start_with_events();
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(script->wait_drained());
    watcher.stop();
    // After the stop nothing more comes and the source is released.
    EXPECT_TRUE(receiver->disconnected());
    EXPECT_TRUE(script->released);
    std::lock_guard lock(script->mutex);
    ASSERT_FALSE(script->waits.empty());
    for (const auto wait : script->waits) EXPECT_LE(wait, RealtimeWatcher::kPollPeriod);
  }
  // Dropping a running watcher stops and joins its thread.
  auto dropped = std::make_shared<Script>();
  {
    RealtimeWatcher watcher(make_scanner(), scripted(dropped));
    ASSERT_TRUE(watcher.add_watch(dir.path()));
    ASSERT_TRUE(watcher.start());
    ASSERT_TRUE(dropped->wait_drained());
  }
  EXPECT_TRUE(dropped->released);
}

TEST(RealtimeWatcherTest, DetectionsAreLoggedWhenNobodyReceives) {
  TempDir dir;
  const fs::path infected = dir.write("payload.com", kelvanor::testing::eicar_test_string());
  auto script = std::make_shared<Script>();
  RealtimeWatcher watcher(make_scanner(), scripted(script));
  ASSERT_TRUE(watcher.add_watch(dir.path()));
  kelvanor::common::log::init_from_env();
  kelvanor::common::log::set_filter("kelvanor::scanner::realtime=info");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(watcher.start());
  script->feed(notifications::Change{{infected}});
  const bool drained = script->wait_drained();
  watcher.stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  kelvanor::common::log::set_filter("error");
  ASSERT_TRUE(drained);
  EXPECT_NE(log.find("Real-time detection: " + infected.string() + " (EICAR-Test-Signature)"), std::string::npos) << log;
  // The full thread name goes to the log beside the one the system keeps.
  EXPECT_NE(log.find("Real-time watcher thread kelvanor-realtime-watcher started (system thread name kelvanor-realti)"),
            std::string::npos)
      << log;
}

TEST(RealtimeWatcherTest, TheSystemsLimitOfWatchesRefusesTheStart) {
  KELVANOR_REQUIRE_FAULTS();
  TempDir dir;
  RealtimeWatcher watcher(make_scanner());
  ASSERT_TRUE(watcher.add_watch(dir.path()));
  kelvanor::faults::set_fault(notifications::FaultPoint::AddWatch, [] { return ENOSPC; });
  const auto refused = watcher.start_with_events();
  kelvanor::faults::clear_faults();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "IO error: " + notifications::watch_limit_message(dir.path()));
  EXPECT_FALSE(watcher.is_running());
}

TEST(RealtimeWatcherTest, DescribesEachEventAsItsLogLine) {
  ScanResult named;
  named.file_path = "/d/x.com";
  named.is_infected = true;
  Threat threat;
  threat.name = "Bad.One";
  named.threats.push_back(threat);
  ScanResult unnamed = named;
  unnamed.threats.clear();
  const std::vector<std::pair<RealtimeEvent, std::string>> cases = {
      {Detection{named}, "Real-time detection: /d/x.com (Bad.One)"},
      {Detection{unnamed}, "Real-time detection: /d/x.com (unknown threat)"},
      {ScanSkipped{"/d/y", "Scan error: File changed during scanning: /d/y"},
       "Real-time scan skipped for /d/y: Scan error: File changed during scanning: /d/y"},
      {WatcherError{"File-notification channel closed unexpectedly"},
       "Real-time watcher error: File-notification channel closed unexpectedly"},
      {kelvanor::scanner::realtime::Rescanned{6, 1, 5},
       "Real-time watcher walked its folders again after lost changes: 6 folder(s) watched, 1 stale watch(es) "
       "dropped, 5 changed file(s) scanned"},
  };
  for (const auto& [event, line] : cases) EXPECT_EQ(kelvanor::scanner::realtime::describe(event), line);
}

// On the system's own notifications: files written under a watched folder and under a
// folder made after the start are found; a FIFO there is passed over without hanging.
TEST(RealtimeWatcherTest, FindsTestFilesWrittenUnderWatchedAndNewFoldersOnInotify) {
  TempDir dir;
  RealtimeWatcher watcher(make_scanner());
  ASSERT_TRUE(watcher.add_watch(dir.path()));
  auto receiver = watcher.start_with_events();
  ASSERT_TRUE(receiver) << receiver.error().display();
  std::vector<RealtimeEvent> seen;

  const fs::path top = dir.write("top.com", kelvanor::testing::eicar_test_string());
  EXPECT_TRUE(receive_until(*receiver, seen, [&](const RealtimeEvent& e) { return is_detection_of(e, top); }));

  fs::create_directories(dir / "new" / "deeper");
  ASSERT_EQ(::mkfifo((dir / "new" / "pipe").c_str(), 0600), 0);
  const fs::path nested = dir.write("new/deeper/nested.com", kelvanor::testing::eicar_test_string());
  EXPECT_TRUE(receive_until(*receiver, seen, [&](const RealtimeEvent& e) { return is_detection_of(e, nested); }));
  // The watcher is still working after the FIFO: a later file is found too.
  const fs::path later = dir.write("new/later.com", kelvanor::testing::eicar_test_string());
  EXPECT_TRUE(receive_until(*receiver, seen, [&](const RealtimeEvent& e) { return is_detection_of(e, later); }));
  for (const auto& event : seen) {
    EXPECT_FALSE(std::holds_alternative<WatcherError>(event)) << kelvanor::scanner::realtime::describe(event);
  }
  watcher.stop();
  EXPECT_TRUE(receiver->disconnected());
}

// Hands over the system's notifications only while the test lets it: while held, the
// kernel's queue fills as if the watcher were busy scanning.
struct ReaderGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void let_through() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

class HeldInotifySource : public notifications::NotificationSource {
 public:
  HeldInotifySource(std::unique_ptr<notifications::NotificationSource> inner, std::shared_ptr<ReaderGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  Result<void> watch_recursive(const fs::path& folder) override { return inner_->watch_recursive(folder); }
  notifications::Notification next(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(gate_->mutex);
    if (!gate_->changed.wait_for(lock, timeout, [this] { return gate_->open; })) return notifications::TimedOut{};
    lock.unlock();
    return inner_->next(timeout);
  }

 private:
  std::unique_ptr<notifications::NotificationSource> inner_;
  std::shared_ptr<ReaderGate> gate_;
};

// One lost queue does not leave the watcher blind: the file written in a folder made while
// changes were lost is scanned, the walk again is reported, and a file written in that folder
// later is found as it appears.
TEST(RealtimeWatcherTest, AfterALostQueueFilesInFoldersMadeMeanwhileAreFound) {
  TempDir dir;
  auto gate = std::make_shared<ReaderGate>();
  RealtimeWatcher watcher(make_scanner(), [gate]() -> Result<std::unique_ptr<notifications::NotificationSource>> {
    auto inner = notifications::open_inotify_source();
    if (!inner) return inner.error();
    return std::unique_ptr<notifications::NotificationSource>(
        std::make_unique<HeldInotifySource>(std::move(*inner), gate));
  });
  ASSERT_TRUE(watcher.add_watch(dir.path()));
  auto receiver = watcher.start_with_events();
  ASSERT_TRUE(receiver) << receiver.error().display();
  if (!overflow_notification_queue(dir.path())) {
    gate->let_through();
    GTEST_SKIP() << "the system queues too many events to overflow here";
  }
  const fs::path during = dir.write("made/during.com", kelvanor::testing::eicar_test_string());
  gate->let_through();

  std::vector<RealtimeEvent> seen;
  ASSERT_TRUE(receive_until(*receiver, seen, [](const RealtimeEvent& e) {
    return std::holds_alternative<kelvanor::scanner::realtime::Rescanned>(e);
  }));
  EXPECT_EQ(seen.front(), RealtimeEvent(WatcherError{notifications::queue_overflow_message()}));
  EXPECT_TRUE(std::ranges::any_of(seen, [&](const RealtimeEvent& e) { return is_detection_of(e, during); }));

  const fs::path later = dir.write("made/later.com", kelvanor::testing::eicar_test_string());
  EXPECT_TRUE(receive_until(*receiver, seen, [&](const RealtimeEvent& e) { return is_detection_of(e, later); }));
  watcher.stop();
}

}  // namespace
