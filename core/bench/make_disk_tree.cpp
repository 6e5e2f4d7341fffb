// Writes the trees scripts/bench-disk.sh times the disk analysis on, the same for the same
// arguments:
//   bench_make_disk_tree flat FOLDER COUNT          COUNT files of 100 to 1,999 bytes, 1,000 a folder
//   bench_make_disk_tree deep FOLDER COUNT DEPTH    the same files, one a folder, in chains DEPTH folders deep
//   bench_make_disk_tree dups FOLDER ORIGINALS SMALL
// "dups": ORIGINALS files of 1 to 2 MiB in 24 folders; of every ten, three have a copy, one of
// those a second copy, one a near copy (one byte differs half-way) and one a decoy of the same
// size; then SMALL small files, each with its own content. A file already there with its size
// is not written again, so an interrupted run can be completed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

bool write_file(const std::string& path, const std::string& content) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) == content.size()) {
    return true;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) || ::close(fd) != 0) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

bool make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  std::perror(path.c_str());
  return false;
}

size_t number(const char* text) { return std::strtoull(text, nullptr, 10); }

int flat_or_deep(bool deep, const std::string& root, size_t count, size_t depth) {
  std::mt19937_64 rng(7);
  std::string content;
  if (!make_folder(root)) return 1;
  if (!deep) {
    for (size_t i = 0; i < count; ++i) {
      const std::string folder = root + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0 && !make_folder(folder)) return 1;
      content.assign(100 + rng() % 1900, 'x');
      if (!write_file(folder + "/f" + std::to_string(i) + ".dat", content)) return 1;
    }
    return 0;
  }
  size_t made = 0;
  for (size_t chain = 0; made < count; ++chain) {
    std::string folder = root + "/c" + std::to_string(chain);
    if (!make_folder(folder)) return 1;
    for (size_t d = 0; d < depth && made < count; ++d) {
      folder += "/a";
      if (!make_folder(folder)) return 1;
      content.assign(100 + rng() % 1900, 'x');
      if (!write_file(folder + "/f" + std::to_string(made++) + ".dat", content)) return 1;
    }
  }
  return 0;
}

int dups(const std::string& root, size_t originals, size_t small) {
  std::mt19937_64 rng(11);
  if (!make_folder(root)) return 1;
  for (int d = 0; d < 24; ++d) {
    if (!make_folder(root + "/d" + std::to_string(d))) return 1;
  }
  std::string content;
  const auto fill = [&](size_t size) {
    content.resize(size);
    for (size_t i = 0; i + 8 <= size; i += 8) {
      const uint64_t value = rng();
      std::memcpy(&content[i], &value, 8);
    }
  };
  const auto folder = [&](size_t i) { return root + "/d" + std::to_string(i % 24); };
  for (size_t i = 0; i < originals; ++i) {
    const size_t size = (size_t{1} << 20) + rng() % (size_t{1} << 20);
    fill(size);
    bool ok = write_file(folder(i) + "/o" + std::to_string(i) + ".bin", content);
    const size_t r = i % 10;
    if (r < 3) ok = ok && write_file(folder(i + 7) + "/copy" + std::to_string(i) + ".bin", content);
    if (r == 0) ok = ok && write_file(folder(i + 13) + "/copy2-" + std::to_string(i) + ".bin", content);
    if (r == 4) {
      content[size / 2 + 70000 < size ? size / 2 + 70000 : 100000] ^= 1;
      ok = ok && write_file(folder(i) + "/near" + std::to_string(i) + ".bin", content);
    }
    if (r == 5) {
      fill(size);
      ok = ok && write_file(folder(i) + "/decoy" + std::to_string(i) + ".bin", content);
    }
    if (!ok) return 1;
  }
  if (small > 0 && !make_folder(root + "/small")) return 1;
  for (size_t i = 0; i < small; ++i) {
    const std::string sub = root + "/small/s" + std::to_string(i / 1000);
    if (i % 1000 == 0 && !make_folder(sub)) return 1;
    content = "small file " + std::to_string(i) + "\n";
    content.resize(content.size() + rng() % 4000, '.');
    if (!write_file(sub + "/f" + std::to_string(i) + ".txt", content)) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  if (kind == "flat" && argc == 4) return flat_or_deep(false, argv[2], number(argv[3]), 0);
  if (kind == "deep" && argc == 5) return flat_or_deep(true, argv[2], number(argv[3]), number(argv[4]));
  if (kind == "dups" && argc == 5) return dups(argv[2], number(argv[3]), number(argv[4]));
  std::fprintf(stderr,
               "usage: %s flat FOLDER COUNT | deep FOLDER COUNT DEPTH | dups FOLDER ORIGINALS SMALL\n", argv[0]);
  return 2;
}
