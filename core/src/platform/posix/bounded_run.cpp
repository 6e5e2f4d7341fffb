#include "platform/bounded_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace kelvanor::platform::bounded_run {

using common::error::IoError;
using common::error::IoErrorKind;
using files::UniqueFd;
using std::chrono::steady_clock;

namespace {

// How often the child's end is looked for while its pipes are still open.
constexpr auto kExitPollInterval = std::chrono::milliseconds(10);

struct Stream {
  UniqueFd fd;
  std::string* bytes;
  size_t cap;
  std::string_view name;
};

// Kills the child's group and reaps it; what that reports changes nothing for a run that
// has already failed.
void abandon(process::Child& child) {
  (void)child.kill();
  (void)child.wait();
}

}  // namespace

Result<Outcome> run(const process::Command& command, const Limits& limits) {
  const auto deadline = std::max(limits.deadline, std::chrono::milliseconds(1));
  const auto give_up_at = steady_clock::now() + deadline;
  auto spawned = process::spawn(command);
  if (!spawned) return spawned.error();
  process::Child child = std::move(*spawned);
  child.take_stdin().reset();

  Outcome outcome;
  Stream streams[2] = {{child.take_stdout(), &outcome.output, limits.output_cap, "standard output"},
                       {child.take_stderr(), &outcome.errors, limits.error_cap, "standard error"}};
  std::optional<process::ExitStatus> status;
  char chunk[16384];
  for (;;) {
    const bool open_out = static_cast<bool>(streams[0].fd);
    const bool open_err = static_cast<bool>(streams[1].fd);
    if (!status) {
      auto polled = child.try_wait();
      if (!polled) {
        abandon(child);
        return polled.error();
      }
      status = *polled;
    }
    if (status && !open_out && !open_err) break;

    const auto now = steady_clock::now();
    if (now >= give_up_at) {
      abandon(child);
      return IoError::custom(IoErrorKind::TimedOut, fmt::format("{} did not finish within {} ms",
                                                                command.program.string(), deadline.count()));
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - now) + std::chrono::milliseconds(1);
    // While the child runs its end is looked for between reads; once it has ended only the
    // pipes are waited for (something outside its group may still hold them).
    if (!status) wait = std::min<std::chrono::milliseconds>(wait, kExitPollInterval);

    pollfd fds[2];
    int count = 0;
    Stream* polled_streams[2];
    for (Stream& s : streams) {
      if (!s.fd) continue;
      fds[count] = pollfd{s.fd.get(), POLLIN, 0};
      polled_streams[count++] = &s;
    }
    if (count == 0) {
      // Both pipes are closed but the child has not ended yet.
      std::this_thread::sleep_for(wait);
      continue;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const IoError failure = IoError::last_os_error();
      abandon(child);
      return failure;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      Stream& s = *polled_streams[i];
      const ssize_t n = ::read(s.fd.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        const IoError failure = IoError::last_os_error();
        abandon(child);
        return failure;
      }
      if (n == 0) {
        s.fd.reset();
        continue;
      }
      if (static_cast<size_t>(n) > s.cap - s.bytes->size()) {
        abandon(child);
        return IoError::custom(IoErrorKind::InvalidData, fmt::format("{} wrote more than {} bytes to {}",
                                                                     command.program.string(), s.cap, s.name));
      }
      s.bytes->append(chunk, static_cast<size_t>(n));
    }
  }
  outcome.status = *status;
  return outcome;
}

}  // namespace kelvanor::platform::bounded_run
