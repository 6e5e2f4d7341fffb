/*
 * Forks a child that opens the file read-only and, for How::Mapping, maps its first byte and
 * closes the descriptor, so only the mapping keeps the file in use. Two pipes order the steps: the
 * child writes one byte on the ready pipe once it holds the file, then blocks reading the release
 * pipe until every write end is closed, which happens in stop(), run by the destructor or after a
 * failed start.
 */
#pragma once
// A child process that keeps a file in use (an open descriptor, or only a mapping whose
// descriptor was closed) until the holder goes away: the other side of open-file probes.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace kelvanor::testing {

class FileHolder {
 public:
  enum class How { Descriptor, Mapping };

  explicit FileHolder(const std::filesystem::path& file, How how = How::Descriptor) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) ::_exit(1);
      if (how == How::Mapping) {
        if (::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) ::_exit(1);
        ::close(fd);
      }
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 0;
    // If the child exits before writing, because open or mmap failed, this read sees end of file
    // and returns 0, so started is false.
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) {
      stop();
      throw std::runtime_error("the holder could not take the file");
    }
  }
  ~FileHolder() { stop(); }
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    // The child's read on the release pipe returns 0 once the last write end closes, so the child
    // exits and waitpid reaps it.
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace kelvanor::testing
