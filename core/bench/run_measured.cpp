// Runs a command and prints its wall time and its peak memory, for scripts/bench-disk.sh:
//   bench_run_measured CMD [ARGS...]
// The command's standard output and error go to /dev/null; prints one line
// "SECONDS PEAK_KIB EXIT_STATUS", where the peak is the largest resident set of the command
// and of every process it waited for (a worker process counts as well as its front end).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CMD [ARGS...]\n", argv[0]);
    return 2;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (const int error = posix_spawnp(&pid, argv[1], &actions, nullptr, argv + 1, environ); error != 0) {
    std::fprintf(stderr, "cannot start %s\n", argv[1]);
    return 1;
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    std::perror("wait4");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // ru_maxrss of a waited-for child is the largest of it and its own waited-for children.
  std::printf("%.3f %ld %d\n", seconds, usage.ru_maxrss, exit_status);
  return 0;
}
