#include "support/name_exchanger.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <gtest/gtest.h>

namespace kelvanor::testing {

std::function<bool(std::string_view)> NameExchanger::exact(std::string name) {
  return [name = std::move(name)](std::string_view seen) { return seen == name; };
}

std::function<bool(std::string_view)> NameExchanger::starting_with(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view seen) { return seen.starts_with(prefix); };
}

NameExchanger::NameExchanger(std::vector<Rule> rules) : rules_(std::move(rules)), fired_(rules_.size(), 0) {
  inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  EXPECT_GE(inotify_, 0) << "inotify_init1: errno " << errno;
  EXPECT_GE(wake_, 0) << "eventfd: errno " << errno;
  if (inotify_ < 0 || wake_ < 0) return;
  for (const Rule& rule : rules_) {
    // Folders watched twice share one watch; each rule keeps its descriptor.
    const int wd = ::inotify_add_watch(inotify_, rule.folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    EXPECT_GE(wd, 0) << "cannot watch " << rule.folder << ": errno " << errno;
    watches_.push_back(wd);
  }
  thread_ = std::thread([this] { watch(); });
}

NameExchanger::~NameExchanger() {
  stop();
  if (inotify_ >= 0) ::close(inotify_);
  if (wake_ >= 0) ::close(wake_);
}

void NameExchanger::stop() {
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  EXPECT_EQ(::write(wake_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  thread_.join();
}

void NameExchanger::watch() {
  alignas(inotify_event) char buffer[64 * 1024];
  // The queue is read in a busy loop, not after a wake-up: a racer that sleeps until the
  // kernel wakes it arrives after the few microseconds the operation needs for its next step.
  for (;;) {
    busy_ = true;
    const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    if (n <= 0) {
      busy_ = false;
      uint64_t stop = 0;
      if (::read(wake_, &stop, sizeof stop) == static_cast<ssize_t>(sizeof stop)) return;
      continue;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0) continue;
      const std::string_view name(event->name);
      for (size_t i = 0; i < rules_.size(); ++i) {
        if (fired_[i] != 0 || watches_[i] != event->wd || !rules_[i].fires(name)) continue;
        const std::filesystem::path seen = rules_[i].folder / name;
        if (::renameat2(AT_FDCWD, seen.c_str(), AT_FDCWD, rules_[i].partner.c_str(), RENAME_EXCHANGE) == 0) {
          fired_[i] = 1;
          exchanged_.push_back(seen);
          break;
        }
      }
    }
  }
}

void NameExchanger::settle() const {
  // The operation waits here, so every event it caused is queued already: once the queue is
  // empty and no event read from it is still being answered, the racer has done its part.
  // The queue is looked at first: events read after that look keep `busy_` set.
  for (;;) {
    int queued = 0;
    if (::ioctl(inotify_, FIONREAD, &queued) != 0) return;
    if (queued == 0 && !busy_) return;
    std::this_thread::yield();
  }
}

}  // namespace kelvanor::testing
