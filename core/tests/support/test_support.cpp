/*
 * Test helpers: TempDir makes a uniquely named folder under the system temporary directory and
 * deletes it on destruction, restoring owner permissions first. run_process forks a program into
 * its own process group with an environment built from the options. It feeds the program's
 * standard input and drains both outputs through poll until they close or a deadline kills the
 * group. The remaining functions read files and folders, flood the inotify queue, build the
 * expected text banner, and prepare options so that run_cli starts kelvanor-core inside the test
 * folder with its own data directory and the listed KELVANOR_ variables removed.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// The parent's environment, copied entry by entry into the child's environment when
// ProcessOptions::env is not set.
extern char** environ;

namespace kelvanor::testing {

// Tries up to 100 random 64-bit suffixes. create_directory returns false when the name already
// exists, so a collision just draws another name, and construction throws only after all 100
// attempts fail.
TempDir::TempDir() {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("kelvanor-test-" + std::to_string(gen()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

// Errors are collected in ec instead of being thrown, because a destructor must not throw; the
// worst outcome is a folder left behind.
TempDir::~TempDir() {
  std::error_code ec;
  // Make every folder writable again so that tests that removed permissions clean up.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links to folders are skipped, so permissions outside the temporary tree are never
    // changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The iterator does not visit the root itself, so its owner bits are restored separately.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  // A second pass reaches folders that were unreadable during the first.
  std::filesystem::remove_all(path_, ec);
  // If removal still failed, the root gets mode 0700 and one more removal is tried; any error
  // after that is ignored.
  if (ec) {
    ::chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
  }
}

// The name is joined onto the folder, so it may contain subfolders such as "root/sub/c.bin".
// Missing parents are created, an existing file is truncated, and a failed write throws.
std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
  auto full = path_ / name;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

// Returns the bytes exactly as stored; a file that cannot be opened yields an empty string rather
// than an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing folder gives an empty set, and std::set keeps the names sorted and unique.
std::set<std::string> names_in_folder(const std::filesystem::path& folder) {
  std::set<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

bool overflow_notification_queue(const std::filesystem::path& folder) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  size_t limit = 0;
  // Limits above 2^20 events are refused to keep the loop short. For example, a limit of 16384
  // means 16400 open-close cycles, 16 past the limit so the queue surely overflows.
  if (!(limit_file >> limit) || limit > (size_t{1} << 20)) return false;
  // Each close after opening for writing queues a change; alternating two files keeps the
  // kernel from merging a change into the same one queued just before it.
  const std::filesystem::path files[] = {folder / "flood-a", folder / "flood-b"};
  for (size_t i = 0; i < limit + 16; ++i) {
    const int fd = ::open(files[i % 2].c_str(), O_WRONLY | O_CREAT, 0600);
    // A file that cannot be opened ends the flood early and reports failure.
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

std::string eicar_test_string() {
  // Kept in two halves so that this source file itself is not the test file.
  std::string head = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
  std::string tail = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  return head + tail;
}

// The child's ends of the pipes become fds 0, 1 and 2. O_CLOEXEC closes the original pipe fds
// across execve, so the child keeps only the duplicates.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }

  // The environment is built as a sorted map: either the given one (with the parent's PATH added
  // when missing) or the parent's own. extra_env overrides are applied next and unset_env removals
  // last, so a name in both lists ends up removed.
  std::map<std::string, std::string> env;
  if (options.env) {
    env = *options.env;
    if (!env.count("PATH")) {
      if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    }
  } else {
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : options.extra_env) env[k] = v;
  for (const auto& k : options.unset_env) env.erase(k);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // envp and argv point into the string vectors, which must stay alive and unchanged until execve;
  // they are built before fork so the child inherits them.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A new process group lets the timeout kill the child and anything it started with a single
    // kill(-pid).
    setpgid(0, 0);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // Exit code 126 marks a working folder that cannot be entered, and 127 a program that execve
    // could not start; both reach the caller as ordinary exit codes.
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult result;
  // Feed stdin and drain both outputs together so that no pipe fills up.
  size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input, stdin is closed at once so the child sees end of file. Otherwise the write end
  // is made non-blocking so that a full pipe never stalls the loop.
  if (options.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  // A write to a child that has closed its stdin then fails with an error instead of killing the
  // test process, and that error closes in_fd below.
  signal(SIGPIPE, SIG_IGN);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    // The remaining time is recomputed on each pass. Once it reaches zero, the whole group is
    // killed and reading stops, so any output after that point is lost.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(-pid, SIGKILL);
      break;
    }
    // A failing poll, for example one interrupted by a signal, simply starts the pass again; the
    // deadline is still checked each time.
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in_fd) {
        // Partial writes advance written, and stdin is closed once everything is sent or a write
        // fails.
        ssize_t n = write(in_fd, options.stdin_data.data() + written, options.stdin_data.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == options.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      // A read of zero (end of file) or an error closes that stream; the loop ends when both
      // streams have closed.
      ssize_t n = read(p.fd, buf, sizeof buf);
      std::string& target = p.fd == out_pipe[0] ? result.out : result.err;
      if (n > 0) {
        target.append(buf, static_cast<size_t>(n));
        // The callback receives all of stdout accumulated so far, not just the new chunk.
        if (p.fd == out_pipe[0] && options.on_output) options.on_output(pid, result.out);
      } else {
        (p.fd == out_pipe[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  // waitpid also runs after a timeout kill, so the child is always reaped.
  waitpid(pid, &status, 0);
  // A child ended by a signal, including the timeout's SIGKILL, reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Example: text_banner(5, 7) ends with "   Database version: 7\n\n", so everything after that
// blank line is returned. Without the marker, or without a blank line after it, the whole input
// comes back unchanged.
std::string after_text_banner(const std::string& out) {
  const std::string marker = "   Database version: ";
  const auto at = out.find(marker);
  if (at == std::string::npos) return out;
  const auto end = out.find("\n\n", at);
  return end == std::string::npos ? out : out.substr(end + 2);
}

ProcessOptions cli_options(const TempDir& dir) {
  ProcessOptions o;
  o.working_dir = dir.path();
  // Each test gets a data directory path inside its own temporary folder.
  o.extra_env = {{"KELVANOR_DATA_DIR", (dir / "data").string()}};
  o.unset_env = {"KELVANOR_LOG", "KELVANOR_SIGNATURES_DIR", "KELVANOR_UPDATE_URL", "KELVANOR_UPDATE_ROOT_CHAIN_PATH",
                 "KELVANOR_UPDATE_ROOT_BOOTSTRAP_PATH", "KELVANOR_UPDATE_MINIMUM_ROOT_VERSION",
                 "KELVANOR_UPDATE_KEY_ID", "KELVANOR_UPDATE_PUBLIC_KEY_HEX", "KELVANOR_UPDATE_REVOKED_KEY_IDS"};
  return o;
}

ProcessOptions cli_options(const TempDir& dir, const std::map<std::string, std::string>& env) {
  ProcessOptions o = cli_options(dir);
  for (const auto& [name, value] : env) {
    o.extra_env[name] = value;
    // Moving a name out of unset_env matters because run_process applies unset_env after
    // extra_env, which would otherwise remove the value just set.
    std::erase(o.unset_env, name);
  }
  return o;
}

// The expected banner ends with a blank line, which is the boundary after_text_banner looks for.
std::string text_banner(uint64_t signatures, uint64_t version) {
  return "\n🔒 Kelvanor v0.1.0 — Local scanning and policy engine (alpha)\n   Signatures loaded: " +
         std::to_string(signatures) + "\n   Database version: " + std::to_string(version) + "\n\n";
}

ProcessResult run_cli(const std::vector<std::string>& args, const ProcessOptions& options) {
  // The path in KELVANOR_CORE_EXE goes straight to execve, which does no PATH lookup, so it must
  // be a full path.
  return run_process(KELVANOR_CORE_EXE, args, options);
}

}  // namespace kelvanor::testing
