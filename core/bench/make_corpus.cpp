// Writes a tree of many small files for timing scans of small files:
//   bench_make_corpus FOLDER [COUNT [MIN_BYTES [MAX_BYTES]]]
// COUNT files (default 200,000) of MIN to MAX bytes (default 1,024 to 4,096) in folders of
// 500, half of them random bytes and half lines of text, the same for the same arguments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [COUNT [MIN_BYTES [MAX_BYTES]]]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const size_t count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200'000;
  const size_t low = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  const size_t high = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 4096;
  if (low > high) {
    std::fprintf(stderr, "MIN_BYTES is above MAX_BYTES\n");
    return 2;
  }
  std::mt19937_64 rng(14);
  std::string content;
  for (size_t i = 0; i < count; ++i) {
    const std::filesystem::path folder = root / fmt::format("d{:04}", i / 500);
    if (i % 500 == 0) std::filesystem::create_directories(folder);
    const size_t size = low + rng() % (high - low + 1);
    content.clear();
    if (i % 2 == 0) {
      while (content.size() < size) content += fmt::format("line {} of file {}\n", content.size(), i);
      content.resize(size);
    } else {
      for (size_t b = 0; b < size; ++b) content.push_back(static_cast<char>(rng()));
    }
    const std::string path = (folder / fmt::format("f{:07}.bin", i)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) || ::close(fd) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
