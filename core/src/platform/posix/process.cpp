#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>  // sigabbrev_np
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <mutex>

#include "base/ascii.hpp"

extern char** environ;

namespace kelvanor::platform::process {

using common::error::IoError;
using common::error::IoErrorKind;
using files::UniqueFd;

namespace {

constexpr int kPollSliceMs = 50;

KelvanorError last_os_error() { return KelvanorError(IoError::last_os_error()); }

ExitStatus status_of(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
    s.core_dumped = WCOREDUMP(raw);
  }
  return s;
}

// Moves a descriptor to 3 or above, so that placing the child's ends on 0, 1 and 2 can never
// overwrite one another (a parent started with a closed standard stream hands out 0 to 2).
Result<UniqueFd> above_standard(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  if (!moved) return last_os_error();
  return moved;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  auto lifted_r = above_standard(std::move(r));
  if (!lifted_r) return lifted_r.error();
  auto lifted_w = above_standard(std::move(w));
  if (!lifted_w) return lifted_w.error();
  return Pipe{std::move(*lifted_r), std::move(*lifted_w)};
}

// Closes every descriptor from `low` to `high`, both included, in the child.
void close_between(unsigned low, unsigned high, unsigned fallback_limit) {
  if (low > high) return;
  if (::close_range(low, high, 0) == 0) return;
  for (unsigned fd = low; fd <= high && fd < fallback_limit; ++fd) ::close(static_cast<int>(fd));
}

// The start of a child from its signal state to exec: every disposition at its default,
// nothing blocked, the given descriptors as the standard streams, every other descriptor but
// the exec report closed. Only async-signal-safe calls: another thread of the parent may
// have held any lock at the moment of the fork.
[[noreturn]] void exec_child(int in, int out, int err, int report, unsigned fd_limit, const char* program,
                             char* const* argv, char* const* envp, const char* working_directory = nullptr) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    const int code = errno;
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
  }
  close_between(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1, fd_limit);
  close_between(static_cast<unsigned>(report) + 1, UINT_MAX, fd_limit);

  if (working_directory != nullptr && ::chdir(working_directory) != 0) {
    const int code = errno;
    (void)!::write(report, &code, sizeof code);
    ::_exit(127);
  }
  ::execve(program, argv, envp);
  const int code = errno;
  (void)!::write(report, &code, sizeof code);
  ::_exit(127);
}

// Everything a piped child does between fork and exec (async-signal-safe calls only).
[[noreturn]] void run_child(pid_t parent, int in, int out, int err, int report, unsigned fd_limit, const char* program,
                            char* const* argv, char* const* envp, const char* working_directory) {
  ::setpgid(0, 0);
  // Die with the parent; if it is already gone, the death signal was missed, so stop here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  exec_child(in, out, err, report, fd_limit, program, argv, envp, working_directory);
}

// Reads exactly sizeof(T) bytes from a pipe whose writers have all gone or will go; false
// at its end before that.
template <class T>
bool read_whole(int fd, T& value) {
  size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&value) + got, sizeof value - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> environment_of(const Command& command) {
  std::vector<std::string> entries;
  auto overridden = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [key, value] : command.variables) {
      if (key == name) return true;
    }
    return false;
  };
  if (command.environment == Environment::Inherit) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      if (!overridden(*e)) entries.emplace_back(*e);
    }
  }
  for (const auto& [key, value] : command.variables) entries.push_back(key + "=" + value);
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// What exec needs, prepared before the fork (the child may not allocate): the argument and
// environment vectors, and how far up descriptors may be open.
struct Launch {
  explicit Launch(const Command& command)
      : program(command.program.string()),
        env_texts(environment_of(command)),
        working_directory(command.working_directory ? command.working_directory->string() : std::string()),
        has_working_directory(command.working_directory.has_value()) {
    argv_texts.push_back(program);
    argv_texts.insert(argv_texts.end(), command.arguments.begin(), command.arguments.end());
    argv = pointers_to(argv_texts);
    envp = pointers_to(env_texts);
    struct rlimit limit {};
    fd_limit = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < UINT_MAX
                   ? static_cast<unsigned>(limit.rlim_cur)
                   : 65536u;
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  std::string program;
  std::vector<std::string> argv_texts;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string working_directory;
  bool has_working_directory = false;
  unsigned fd_limit = 0;

  const char* working_directory_or_null() const {
    return has_working_directory ? working_directory.c_str() : nullptr;
  }
};

// The interrupt flag that the SIGINT handler sets, and its owner.
std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};
std::mutex g_interrupt_mutex;
std::shared_ptr<std::atomic<bool>> g_interrupt_owner;

static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt handler needs a lock-free flag");
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free, "the interrupt handler needs a lock-free pointer");

extern "C" void on_interrupt(int) {
  if (std::atomic<bool>* flag = g_interrupt_flag.load()) flag->store(true);
}

}  // namespace

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // More processors than the set can describe, or no answer: what the machine has online.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit code: {}", *code);
  if (signal) {
    std::string text = fmt::format("signal: {}", *signal);
    if (const char* abbrev = ::sigabbrev_np(*signal)) text += fmt::format(" (SIG{})", abbrev);
    if (core_dumped) text += " (core dumped)";
    return text;
  }
  return "unknown status";
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child dropped(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0 || status_) return;
  (void)kill();
  (void)wait();
}

Result<bool> Child::has_ended(bool block) {
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped: while it is a zombie its process group cannot be
    // taken over by an unrelated process, so the sweep in reap() cannot hit a stranger.
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) == 0) return info.si_pid != 0;
    if (errno != EINTR) return last_os_error();
  }
}

Result<ExitStatus> Child::reap() {
  // Sweep whatever the child left running in its group, then collect the child.
  ::kill(-pid_, SIGKILL);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return last_os_error();
  }
  status_ = status_of(raw);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  auto ended = has_ended(false);
  if (!ended) return ended.error();
  if (!*ended) return std::optional<ExitStatus>();
  auto status = reap();
  if (!status) return status.error();
  return std::optional<ExitStatus>(*status);
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (auto ended = has_ended(true); !ended) return ended.error();
  return reap();
}

Result<void> Child::kill() {
  if (pid_ <= 0 || status_) {
    return KelvanorError(IoError::custom(IoErrorKind::InvalidInput, "process has already been reaped"));
  }
  if (::kill(-pid_, SIGKILL) == 0) return ok();
  if (errno != ESRCH) return last_os_error();
  // No group (yet): the child itself still counts until it is reaped.
  if (::kill(pid_, SIGKILL) == 0 || errno == ESRCH) return ok();
  return last_os_error();
}

Result<Child> spawn(const Command& command) {
  const Launch launch(command);

  Pipe in_pipe;
  if (command.input == StandardInput::Null) {
    auto null_fd = above_standard(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (!null_fd) return null_fd.error();
    if (!*null_fd) return last_os_error();
    in_pipe.read = std::move(*null_fd);
  } else {
    auto made = make_pipe();
    if (!made) return made.error();
    in_pipe = std::move(*made);
  }
  Pipe* in = &in_pipe;
  auto out = make_pipe();
  if (!out) return out.error();
  auto err = make_pipe();
  if (!err) return err.error();
  // The child reports a failed exec through this pipe; a successful exec closes it.
  auto report = make_pipe();
  if (!report) return report.error();

  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return last_os_error();
  if (pid == 0) {
    run_child(parent, in->read.get(), out->write.get(), err->write.get(), report->write.get(), launch.fd_limit,
              launch.program.c_str(), launch.argv.data(), launch.envp.data(), launch.working_directory_or_null());
  }
  // Also from this side, so that the group exists before anyone may signal it.
  ::setpgid(pid, pid);
  in->read.reset();
  out->write.reset();
  err->write.reset();
  report->write.reset();

  Child child(pid, std::move(in->write), std::move(out->read), std::move(err->read));
  int exec_error = 0;
  if (read_whole(report->read.get(), exec_error)) {
    (void)child.wait();
    return KelvanorError(IoError::from_errno(exec_error));
  }
  return child;
}

Result<pid_t> spawn_detached(const Command& command) {
  const Launch launch(command);

  auto null_fd = above_standard(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_fd) return null_fd.error();
  if (!*null_fd) return last_os_error();
  // The grandchild reports a failed exec here; the intermediate reports the grandchild's id
  // (or, negated, the fork error) on the second pipe.
  auto report = make_pipe();
  if (!report) return report.error();
  auto id_pipe = make_pipe();
  if (!id_pipe) return id_pipe.error();

  const pid_t intermediate = ::fork();
  if (intermediate < 0) return last_os_error();
  if (intermediate == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      exec_child(null_fd->get(), null_fd->get(), null_fd->get(), report->write.get(), launch.fd_limit,
                 launch.program.c_str(), launch.argv.data(), launch.envp.data(), launch.working_directory_or_null());
    }
    const pid_t answer = grandchild > 0 ? grandchild : -errno;
    (void)!::write(id_pipe->write.get(), &answer, sizeof answer);
    ::_exit(0);
  }
  report->write.reset();
  id_pipe->write.reset();
  int raw = 0;
  while (::waitpid(intermediate, &raw, 0) < 0) {
    if (errno == ECHILD) break;  // a host that ignores SIGCHLD has it reaped already
    if (errno != EINTR) return last_os_error();
  }
  pid_t grandchild = 0;
  if (!read_whole(id_pipe->read.get(), grandchild)) {
    return KelvanorError(IoError::custom(IoErrorKind::Other, "the intermediate process ended without a process id"));
  }
  if (grandchild < 0) return KelvanorError(IoError::from_errno(-grandchild));
  // The report pipe closes on a successful exec; the adopted grandchild is reaped by the
  // system either way.
  int exec_error = 0;
  if (read_whole(report->read.get(), exec_error)) return KelvanorError(IoError::from_errno(exec_error));
  return grandchild;
}

bool process_exists(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<ProcessStat> parse_process_stat(std::string_view stat_line) {
  const size_t close = stat_line.rfind(')');
  if (close == std::string_view::npos || stat_line.find('(') > close) return std::nullopt;
  // After the name: the state (field 3), then fields 4 to 22; the start time is the 20th.
  std::string_view rest = stat_line.substr(close + 1);
  constexpr int kStartField = 20;
  ProcessStat stat;
  for (int field = 1;; ++field) {
    const size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (field == 1) {
      if (value.size() != 1) return std::nullopt;
      stat.state = value[0];
    } else if (field == kStartField) {
      if (!common::ascii::is_digits(value)) return std::nullopt;
      const auto start = common::ascii::parse_decimal(value);
      if (!start) return std::nullopt;
      stat.start_time = *start;
      return stat;
    }
    rest.remove_prefix(end);
  }
}

Result<std::optional<uint64_t>> process_start_time(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return std::optional<uint64_t>();
  constexpr uint64_t kStatLimit = 4096;  // a few hundred bytes; the name is at most 64
  const fs::path stat = fmt::format("/proc/{}/stat", pid);
  auto line = files::read_regular_file(stat, kStatLimit);
  if (!line) {
    // ESRCH: the process ended while its file was read.
    if (line.error().not_found() || line.error().os_error == ESRCH) return std::optional<uint64_t>();
    return line.error().to_error(stat);
  }
  auto parsed = parse_process_stat(*line);
  if (!parsed) {
    return KelvanorError(IoError::custom(IoErrorKind::InvalidData, fmt::format("{} has no start time", stat.string())));
  }
  // A zombie ("Z") or a process being torn down ("X") runs no more.
  if (parsed->state == 'Z' || parsed->state == 'X') return std::optional<uint64_t>();
  return std::optional<uint64_t>(parsed->start_time);
}

std::optional<uint64_t> pid_namespace() {
  auto info = files::stat_follow("/proc/self/ns/pid");
  if (!info) return std::nullopt;
  return info->identity.inode;
}

uint32_t effective_user_id() { return static_cast<uint32_t>(::geteuid()); }

Result<std::vector<std::string>> own_arguments() {
  // The kernel's copy of the argument area: every argument followed by a NUL byte.
  constexpr uint64_t kLimit = 64ull << 20;
  auto bytes = files::read_regular_file("/proc/self/cmdline", kLimit);
  if (!bytes) return bytes.error().to_error("/proc/self/cmdline");
  std::vector<std::string> arguments;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return arguments;
}

Result<fs::path> current_executable() {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return last_os_error();
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

Result<void> write_to_pipe(int fd, std::string_view bytes) {
  // SIGPIPE is directed at the writing thread: blocked here, a pending one is taken back
  // before the mask is restored, so neither this process nor its other threads see it.
  sigset_t pipe_signal;
  sigset_t previous;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t already_pending;
  ::sigpending(&already_pending);
  const bool was_pending = ::sigismember(&already_pending, SIGPIPE) == 1;

  Result<void> outcome = ok();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      outcome =
          n < 0 ? last_os_error() : KelvanorError(IoError::custom(IoErrorKind::Other, "failed to write whole buffer"));
      break;
    }
  }
  if (!outcome && !was_pending) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return outcome;
}

std::expected<size_t, IoError> read_pipe(int fd, char* buffer, size_t size, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop.load()) return std::unexpected(IoError::custom(IoErrorKind::Interrupted, "reading was stopped"));
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollSliceMs);
    if (ready < 0 && errno != EINTR) return std::unexpected(IoError::last_os_error());
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(IoError::last_os_error());
  }
}

void widen_pipe(int fd, size_t bytes) {
  if (bytes <= static_cast<size_t>(INT_MAX)) (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

CappedOutput read_capped(int fd, size_t cap, const std::atomic<bool>& stop) {
  CappedOutput out;
  char chunk[8192];
  for (;;) {
    auto n = read_pipe(fd, chunk, sizeof chunk, stop);
    if (!n) {
      out.error = std::move(n.error());
      break;
    }
    if (*n == 0) break;
    const size_t room = cap - out.bytes.size();
    out.bytes.append(chunk, std::min(room, *n));
    if (*n > room) out.truncated = true;
  }
  return out;
}

Result<void> set_interrupt_flag(std::shared_ptr<std::atomic<bool>> flag, StopSignals signals) {
  std::lock_guard lock(g_interrupt_mutex);
  g_interrupt_flag.store(flag.get());
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  const std::initializer_list<int> interrupt = {SIGINT};
  const std::initializer_list<int> any = {SIGINT, SIGTERM, SIGHUP};
  for (const int sig : signals == StopSignals::Interrupt ? interrupt : any) {
    if (::sigaction(sig, &action, nullptr) == 0) continue;
    // A signal installed before the failure sets the earlier flag again, as it did.
    const KelvanorError failure = last_os_error();
    g_interrupt_flag.store(g_interrupt_owner.get());
    return failure;
  }
  // The earlier flag stays owned until the handler can no longer reach it.
  g_interrupt_owner = std::move(flag);
  return ok();
}

}  // namespace kelvanor::platform::process
