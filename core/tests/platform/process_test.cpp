// Child processes: exact arguments, nothing inherited but what was asked for, the whole
// group killed, no child left behind when its owner goes, and bounded capture of output.
#include "platform/process.hpp"

#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace process = kelvanor::platform::process;
using kelvanor::platform::files::UniqueFd;

process::Command cmd(std::string program, std::vector<std::string> args,
                     process::Environment environment = process::Environment::Inherit,
                     std::vector<std::pair<std::string, std::string>> variables = {}) {
  return {std::move(program), std::move(args), environment, std::move(variables)};
}

// Everything a child wrote to one of its pipes.
std::string drain(UniqueFd fd) {
  std::atomic<bool> never{false};
  return process::read_capped(fd.get(), 1 << 20, never).bytes;
}

struct Ran {
  process::ExitStatus status;
  std::string out;
};

Ran run_to_end(process::Command command) {
  auto child = process::spawn(command);
  EXPECT_TRUE(child) << child.error().display();
  if (!child) return {};
  child->take_stdin().reset();
  std::string out = drain(child->take_stdout());
  auto status = child->wait();
  EXPECT_TRUE(status);
  return {status.value_or(process::ExitStatus{}), out};
}

bool gone(pid_t pid) {
  // A process that was killed may linger briefly as a zombie of whoever adopted it.
  for (int i = 0; i < 250; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    char state = 0;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
      if (std::fscanf(f, "%*d %*s %c", &state) != 1) state = 0;
      std::fclose(f);
    }
    if (state == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Process, ArgumentsReachTheProgramUnchanged) {
  const std::vector<std::string> args = {"%s\n", "two words", "$HOME", "a;b|c", "'\"", "*", ""};
  const Ran ran = run_to_end(cmd("/usr/bin/printf", args));
  EXPECT_EQ(ran.status, (process::ExitStatus{0, std::nullopt, false}));
  EXPECT_EQ(ran.out, "two words\n$HOME\na;b|c\n'\"\n*\n\n");

  auto missing = process::spawn(cmd("/no/such/program", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");
}

TEST(Process, EnvironmentIsClearedOrInherited) {
  ASSERT_EQ(::setenv("KELVANOR_PROCESS_TEST", "inherited", 1), 0);
  EXPECT_EQ(run_to_end(cmd("/usr/bin/env", {}, process::Environment::Clear, {{"ONLY", "this"}})).out, "ONLY=this\n");
  const std::string inherited =
      run_to_end(cmd("/usr/bin/env", {}, process::Environment::Inherit, {{"KELVANOR_PROCESS_TEST", "given"}})).out;
  EXPECT_NE(inherited.find("\nKELVANOR_PROCESS_TEST=given\n"), std::string::npos);
  EXPECT_EQ(inherited.find("KELVANOR_PROCESS_TEST=inherited"), std::string::npos);
  ::unsetenv("KELVANOR_PROCESS_TEST");
}

TEST(Process, OnlyTheThreePipesAreInheritedAndSignalsStartAtTheirDefaults) {
  // A descriptor without close-on-exec, as a careless library would leave one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 100), 100);
  EXPECT_EQ(run_to_end(cmd("/bin/sh", {"-c", "test -e /proc/self/fd/100"})).status.code, 1);
  EXPECT_EQ(run_to_end(cmd("/bin/sh", {"-c", "test -e /proc/self/fd/2"})).status.code, 0);
  ::close(100);
  ::close(leaked);

  // An ignored SIGPIPE in the parent is not passed on: the child can still die of it.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  const Ran ran = run_to_end(cmd("/bin/sh", {"-c", "kill -PIPE $$; exit 0"}));
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(ran.status.signal, SIGPIPE);
  EXPECT_EQ(ran.status.describe(), "signal: 13 (SIGPIPE)");
  EXPECT_EQ(run_to_end(cmd("/bin/sh", {"-c", "exit 3"})).status.describe(), "exit code: 3");
}

TEST(Process, KillingOrReapingAChildEndsItsWholeGroup) {
  // The shell prints the process id of a child it leaves running in its group.
  for (const bool exits_first : {false, true}) {
    SCOPED_TRACE(exits_first ? "the child exits first" : "the child is killed");
    auto child =
        process::spawn(cmd("/bin/sh", {"-c", exits_first ? "sleep 30 & echo $!" : "sleep 30 & echo $!; wait"}));
    ASSERT_TRUE(child);
    child->take_stdin().reset();
    UniqueFd out = child->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t grandchild = static_cast<pid_t>(std::stol(line));
    if (!exits_first) {
      ASSERT_TRUE(child->kill());
      EXPECT_EQ(child->wait()->signal, SIGKILL);
    } else {
      EXPECT_EQ(child->wait()->code, 0);
    }
    EXPECT_TRUE(gone(grandchild));
    // Once reaped, the child cannot be signalled by its old number.
    auto again = child->kill();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "IO error: process has already been reaped");
  }
}

TEST(Process, NoChildOutlivesItsOwnerOrTheThreadThatStartedIt) {
  pid_t pid = 0;
  {
    auto child = process::spawn(cmd("/bin/sleep", {"30"}));
    ASSERT_TRUE(child);
    pid = child->id();
  }
  EXPECT_TRUE(gone(pid));

  // The thread that started a child ends: the child receives SIGKILL.
  std::optional<process::Child> orphan;
  std::thread([&] { orphan.emplace(std::move(*process::spawn(cmd("/bin/sleep", {"30"})))); }).join();
  ASSERT_TRUE(orphan);
  auto status = orphan->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(Process, OutputIsCappedWhileTheStreamIsReadToItsEnd) {
  auto child = process::spawn(cmd("/bin/sh", {"-c", "head -c 1000000 /dev/zero"}));
  ASSERT_TRUE(child);
  std::atomic<bool> never{false};
  const process::CappedOutput out = process::read_capped(child->take_stdout().get(), 1000, never);
  EXPECT_EQ(out.bytes, std::string(1000, '\0'));
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(child->wait()->code, 0);

  auto exact = process::spawn(cmd("/bin/sh", {"-c", "head -c 1000 /dev/zero"}));
  ASSERT_TRUE(exact);
  const process::CappedOutput whole = process::read_capped(exact->take_stdout().get(), 1000, never);
  EXPECT_EQ(whole.bytes.size(), 1000u);
  EXPECT_FALSE(whole.truncated);
}

TEST(Process, ReadersAndWritersOfAPipeAreNeverStuck) {
  // A reader whose writer never writes nor closes can still be stopped.
  auto child = process::spawn(cmd("/bin/sleep", {"30"}));
  ASSERT_TRUE(child);
  UniqueFd out = child->take_stdout();
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.store(true);
  });
  char buffer[16];
  auto read = process::read_pipe(out.get(), buffer, sizeof buffer, stop);
  stopper.join();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), kelvanor::common::error::IoErrorKind::Interrupted);

  // Writing to a child that has gone is an error, not a signal that ends this process.
  UniqueFd in = child->take_stdin();
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  auto written = process::write_to_pipe(in.get(), std::string(100'000, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "IO error: Broken pipe (os error 32)");
}

TEST(Process, InterruptOnlySetsTheFlag) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(process::set_interrupt_flag(flag));
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(flag->load());
  // A second flag replaces the first.
  auto second = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(process::set_interrupt_flag(second));
  flag->store(false);
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(second->load());
  EXPECT_FALSE(flag->load());
  ::signal(SIGINT, SIG_DFL);
}

// A stop asked politely (a kill, a lost terminal) raises the flag like Ctrl-C, so the work
// can clean up; without asking for them those signals keep their own effect.
TEST(Process, StopRequestsOnlySetTheFlagWhenAsked) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(process::set_interrupt_flag(flag, process::StopSignals::AnyStopRequest));
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    flag->store(false);
    ASSERT_EQ(::raise(sig), 0);
    EXPECT_TRUE(flag->load());
  }
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);

  // Ctrl-C alone: SIGTERM still ends the process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto own = std::make_shared<std::atomic<bool>>(false);
    if (!process::set_interrupt_flag(own)) ::_exit(2);
    ::raise(SIGTERM);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(Process, AStartTimeNamesOneProcess) {
  const auto self = static_cast<uint32_t>(::getpid());
  auto start = process::process_start_time(self);
  ASSERT_TRUE(start) << start.error().display();
  ASSERT_TRUE(start->has_value());
  EXPECT_EQ(process::process_start_time(self).value(), *start);
  // A child started later started at the same tick or after; once reaped its id names nothing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto child_start = process::process_start_time(static_cast<uint32_t>(child));
  ASSERT_TRUE(child_start && child_start->has_value());
  EXPECT_GE(**child_start, **start);
  // Ended but not yet reaped, it holds its id and runs no more.
  ::kill(child, SIGKILL);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(process::process_start_time(static_cast<uint32_t>(child)).value(), std::nullopt);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(process::process_start_time(static_cast<uint32_t>(child)).value(), std::nullopt);
  EXPECT_EQ(process::process_start_time(0).value(), std::nullopt);
  EXPECT_TRUE(process::pid_namespace().has_value());
  EXPECT_EQ(process::effective_user_id(), ::geteuid());

  struct Case {
    const char* line;
    std::optional<process::ProcessStat> stat;
  };
  const Case cases[] = {
      {"42 (worker) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10", {{'S', 987654}}},
      // A name holding ") (" and spaces is passed over whole.
      {"42 (a) (b c) Z 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 55 1000 10\n", {{'Z', 55}}},
      {"42 (worker) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0", std::nullopt},  // cut short
      {"42 (worker) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 x9 1000", std::nullopt},
      {"42 (worker) SS 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 9 1000", std::nullopt},
      {"42 worker S 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(process::parse_process_stat(c.line), c.stat) << c.line;
}

TEST(Process, CurrentExecutableIsThisProgram) {
  auto self = process::current_executable();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->filename(), "test_platform");
}

// A thread pinned to one processor counts one, however many the machine has: work split over
// threads must not crowd the processors a process was given.
TEST(Process, UsableProcessorsFollowTheAffinity) {
  EXPECT_GE(process::usable_processors(), 1u);
  std::thread([] {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
    EXPECT_EQ(process::usable_processors(), 1u);
  }).join();
}

}  // namespace
