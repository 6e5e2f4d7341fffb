// A stand-in for a native cleanup tool, started by the system cleanup runner's tests. What it
// does comes from its arguments; started with the fixed arguments of a built-in adapter
// (the first begins with "/"), it takes them from the file "native-tool-args" in its working
// folder instead, one word per line.
//
//   exit CODE [TEXT]        TEXT on standard output, then exit with CODE
//   flood out|err BYTES     BYTES times "x" on one stream, then exit 0
//   hex HEX                 the decoded bytes on standard output, then exit 0
//   hang                    write the process id to "native-tool.pid", then wait for ever
//   grandchild              leave a grandchild in the group holding both pipes; exit 0
//   escaped                 the same with a grandchild in a session of its own that ends
//                           after 20 s; prints its process id; exit 0
//   env                     each environment entry, "cwd=" and the working folder, and
//                           "stdin=" and what standard input is, one per line
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string hex_decode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

int run(const std::vector<std::string>& a) {
  const std::string mode = a.empty() ? "" : a[0];
  if (mode == "exit") {
    if (a.size() > 2) write_all(1, a[2] + "\n");
    return std::atoi(a.at(1).c_str());
  }
  if (mode == "flood") {
    const int fd = a.at(1) == "err" ? 2 : 1;
    size_t left = std::stoull(a.at(2));
    const std::string block(65536, 'x');
    while (left > 0) {
      const size_t n = left < block.size() ? left : block.size();
      write_all(fd, block.substr(0, n));
      left -= n;
    }
    return 0;
  }
  if (mode == "hex") {
    write_all(1, hex_decode(a.at(1)));
    return 0;
  }
  if (mode == "hang") {
    // Written whole under another name first, so the file never shows a partial id.
    std::ofstream("native-tool.pid.part") << ::getpid() << "\n";
    std::rename("native-tool.pid.part", "native-tool.pid");
    for (;;) ::pause();
  }
  if (mode == "grandchild" || mode == "escaped") {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      if (mode == "escaped") {
        ::setsid();
        ::sleep(20);
        ::_exit(0);
      }
      for (;;) ::pause();
    }
    write_all(1, std::to_string(grandchild) + "\n");
    return 0;
  }
  if (mode == "env") {
    std::string text;
    for (char** e = environ; *e != nullptr; ++e) text += std::string(*e) + "\n";
    char cwd[PATH_MAX];
    text += std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    char target[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
    text += "stdin=" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + "\n";
    write_all(1, text);
    return 0;
  }
  write_all(2, "unknown mode\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0].starts_with("/")) {
    args.clear();
    std::ifstream file("native-tool-args");
    for (std::string line; std::getline(file, line);) args.push_back(line);
  }
  return run(args);
}
