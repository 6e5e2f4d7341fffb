// Directory scans: the default selection and its counters, the parallel walk against a walk
// on one thread, and the pool scan. The walker itself is tested with the platform layer.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "scanner/archive_test_support.hpp"
#include "scanner/filescanner_test_support.hpp"

namespace kelvanor::scanner::filescanner::test {
namespace {

namespace fs = std::filesystem;
using kelvanor::testing::eicar_test_string;
using kelvanor::testing::TempDir;

// What a walk on one thread with every folder open yields to the scan: files, links and the
// folders it could not list, in listing order.
struct WalkEntry {
  // Error entries carry text; the other kinds leave it empty.
  enum class Kind { File, Symlink, Error };
  Kind kind;
  fs::path path;
  std::string error;
};

// Recurses in readdir order. A folder that cannot be opened becomes one error entry and its
// contents are skipped. lstat keeps links from being followed, so a link to a folder counts as a
// link. Entries whose lstat fails, and types other than file, link or folder, are left out.
void reference_walk(const fs::path& dir, std::vector<WalkEntry>& out) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    out.push_back(
        {WalkEntry::Kind::Error, dir, dir.string() + ": " + common::error::IoError::from_errno(errno).display()});
    return;
  }
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const fs::path path = dir / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) out.push_back({WalkEntry::Kind::Symlink, path, {}});
    if (S_ISREG(st.st_mode)) out.push_back({WalkEntry::Kind::File, path, {}});
    if (S_ISDIR(st.st_mode)) reference_walk(path, out);
  }
  ::closedir(stream);
}

std::vector<WalkEntry> reference_walk(const fs::path& root) {
  std::vector<WalkEntry> out;
  reference_walk(root, out);
  return out;
}

// ---- The default selection ----

TEST(DefaultSelection, HeaderSniff) {
  using Kind = DefaultScanCandidate;
  struct Case {
    std::string label;
    std::string bytes;
    std::optional<Kind> kind;
  };
  std::string tar_header(300, '\0');
  // "ustar" at offset 257, so a TAR needs 262 bytes to be recognized.
  tar_header.replace(257, 5, "ustar");
  // Notable cases: "MZ" alone is enough, and gzip needs 3 bytes. A shebang wins over a later MZ,
  // and a UTF-16 BOM shebang is found. An unknown interpreter is no candidate. The RAR strings
  // hold NUL bytes, so they are built with explicit lengths.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"one byte", "M", std::nullopt},
      {"MZ alone", "MZ", Kind::ExecutableMagic},
      {"gzip in 3 bytes", "\x1F\x8B\x08", Kind::GzipMagic},
      {"ELF",
       "\x7F"
       "ELF\x02",
       Kind::ExecutableMagic},
      {"Mach-O fat", "\xCA\xFE\xBA\xBE....", Kind::ExecutableMagic},
      {"Mach-O 64", "\xCF\xFA\xED\xFE", Kind::ExecutableMagic},
      {"ZIP", "PK\x03\x04", Kind::ZipMagic},
      {"ZIP spanned", "PK\x07\x08", Kind::ZipMagic},
      {"TAR", tar_header, Kind::TarMagic},
      {"TAR needs 262 bytes", tar_header.substr(0, 261), std::nullopt},
      {"gzip", "\x1F\x8B\x08\x00", Kind::GzipMagic},
      {"7z", "7z\xBC\xAF\x27\x1C", Kind::UnsupportedArchive},
      {"RAR 5", std::string("Rar!\x1A\x07\x01\x00", 8), Kind::UnsupportedArchive},
      {"RAR 4", std::string("Rar!\x1A\x07\x00", 7), Kind::UnsupportedArchive},
      {"shebang first", "#!/bin/sh\nMZ", Kind::ShebangScript},
      {"shebang in UTF-16", std::string("\xFF\xFE#\0!\0s\0h\0", 10), Kind::ShebangScript},
      {"unknown interpreter", "#!/usr/bin/awk -f\n", std::nullopt},
      {"text", "plain words", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(classify_scan_prefix(as_bytes(c.bytes)), c.kind);
  }
  // Only the first 1024 bytes count.
  EXPECT_FALSE(classify_scan_prefix(as_bytes(std::string(1024, ' ') + "#!/bin/sh")));
  // One at offset 1000 is found, despite the leading spaces.
  EXPECT_TRUE(classify_scan_prefix(as_bytes(std::string(1000, ' ') + "#!/bin/sh")));
}

// What the walk should do with each file of the fixture tree, by file name.
// FindingAndError: scanned, reported infected, and listed as an error (an archive that could
// not be inspected).
enum class Expect { Scanned, Unsupported, ScanError, SniffError, FindingAndError };

struct Fixture {
  fs::path root;
  // Keyed by file name alone, so names must be unique across subfolders.
  std::map<std::string, Expect> by_name;      // default selection
  std::map<std::string, std::string> errors;  // the error text's tail after "{path}: "
};

Fixture build_fixture(const TempDir& dir, bool permissions_bite) {
  using archive_test::build_tar;
  using archive_test::build_zip;
  Fixture f;
  f.root = dir / "tree";
  // Writes the file and records its expectation under its final name.
  const auto put = [&](const std::string& name, const std::string& content, Expect expect) {
    dir.write("tree/" + name, content);
    f.by_name[fs::path(name).filename().string()] = expect;
  };
  // The RAR refusal; the file's path is appended to it.
  const std::string rar_refusal =
      "Scan error: Archive format is recognized but not supported for content inspection; scan is incomplete: ";
  // No selected extension and no magic, so only counted.
  put("notes.txt", "just a note", Expect::Unsupported);
  put("README", "#!/bin/bash\necho hello\n", Expect::Scanned);
  put("Setup.EXE", "not really an executable", Expect::Scanned);
  // U+212A, fully lower-cased, gives ".kext", which selects the file by extension.
  put("driver.\u212AEXT", "Kelvin sign: lower-cased in full it is kext", Expect::Scanned);
  put("tool", "MZ\x90\x00 stub", Expect::Scanned);
  put("elf",
      "\x7F"
      "ELF\x02\x01\x01 rest",
      Expect::Scanned);
  put("zipped", build_zip({{.name = "a.txt", .data = "inside"}}), Expect::Scanned);
  put("tarred", build_tar({{.name = "a.txt", .data = "inside"}}), Expect::Scanned);
  put("gzipped", archive_test::gzip("inside"), Expect::Scanned);
  put("rar5", std::string("Rar!\x1A\x07\x01\x00", 8) + "body", Expect::ScanError);
  f.errors["rar5"] = rar_refusal + (f.root / "rar5").string();
  put("one", "x", Expect::Unsupported);
  put("eicar.com", eicar_test_string(), Expect::Scanned);
  // Gzip magic over raw test content. The file is found infected as plain bytes, and its gzip
  // inspection error is also listed.
  put("damaged-gzip", "\x1f\x8b" + eicar_test_string(), Expect::FindingAndError);
  f.errors["damaged-gzip"] = "Scan error: Unable to inspect GZIP header: corrupt gzip stream: unknown compression method";
  put("sub/deep.sh", "echo deep", Expect::Scanned);
  put("sub/empty", "", Expect::Unsupported);
  // An infected file reachable only through the folder link.
  dir.write("outside/hidden.exe", eicar_test_string());
  fs::create_directory_symlink(dir / "outside", f.root / "sub" / "dir-link");
  fs::create_symlink(f.root / "eicar.com", f.root / "sub" / "file-link.exe");
  // Root ignores permission bits, so these cases run only for other users.
  if (permissions_bite) {
    // Recorded for completeness only; the walker errors on the locked folder instead.
    put("locked/unreachable.exe", eicar_test_string(), Expect::Scanned);  // never reached
    ::chmod((f.root / "locked").c_str(), 0);
    // Listed but unreadable, so the prefix read fails.
    put("secret", "MZ hidden", Expect::SniffError);
    ::chmod((f.root / "secret").c_str(), 0);
    f.errors["secret"] = "IO error: Permission denied (os error 13)";
  }
  return f;
}

DirectoryScanReport expected_report(const Scanner& scanner, const Fixture& f, bool all_files) {
  DirectoryScanReport expected;
  for (const WalkEntry& entry : reference_walk(f.root)) {
    if (entry.kind == WalkEntry::Kind::Error) {
      expected.errors.push_back(entry.error);
      continue;
    }
    if (entry.kind == WalkEntry::Kind::Symlink) {
      ++expected.symbolic_links_not_followed;
      continue;
    }
    const std::string name = entry.path.filename().string();
    Expect expect = f.by_name.at(name);
    // With all files scanned there is no sniffing. Unsupported and sniff-error files become
    // Scanned, except "secret", which keeps its error text as a plain scan error.
    if (all_files && expect != Expect::ScanError && expect != Expect::FindingAndError)
      expect = f.errors.contains(name) ? Expect::ScanError : Expect::Scanned;
    switch (expect) {
      case Expect::Unsupported: ++expected.unsupported_extension_files; break;
      // Dereferenced, because these files must scan without error.
      case Expect::Scanned: expected.results.push_back(*scanner.scan_file(entry.path)); break;
      case Expect::ScanError: expected.errors.push_back(entry.path.string() + ": " + f.errors.at(name)); break;
      case Expect::FindingAndError:
        expected.results.push_back(scanner.scan_file(entry.path).value());
        expected.errors.push_back(entry.path.string() + ": " + f.errors.at(name));
        break;
      case Expect::SniffError:
        // The default selection adds the sniff prefix before the I/O text.
        expected.errors.push_back(entry.path.string() + ": could not inspect safe scan prefix: " + f.errors.at(name));
        break;
    }
  }
  // Default mode only. README is the one shebang. The two executable-magic files are tool and elf.
  // gzipped and damaged-gzip are the two gzip files. Files chosen by extension count in none of
  // these.
  if (!all_files) {
    expected.shebang_scripts_included = 1;
    expected.executable_magic_files_included = 2;
    expected.zip_container_magic_files_included = 1;
    expected.tar_container_magic_files_included = 1;
    expected.gzip_container_magic_files_included = 2;
  }
  // Timing fields are stripped, so reports can compare equal.
  return without_clock(expected);
}

TEST(DirectoryScan, CountersResultsAndErrorsInWalkOrder) {
  TempDir dir;
  // As root, the locked cases would not fail.
  const bool permissions_bite = !running_as_root();
  const Fixture f = build_fixture(dir, permissions_bite);
  Scanner scanner(store_with({}), KelvanorConfig{});

  for (const bool all_files : {false, true}) {
    SCOPED_TRACE(all_files ? "all files" : "default selection");
    const DirectoryScanReport report = without_clock(scanner.scan_directory_with_depth(f.root, all_files));
    const DirectoryScanReport expected = expected_report(scanner, f, all_files);
    // Errors and results are compared separately first, so a mismatch shows which part differs.
    EXPECT_EQ(report.errors, expected.errors);
    EXPECT_EQ(report.results, expected.results);
    EXPECT_EQ(report, expected);
    // dir-link and file-link.exe.
    EXPECT_EQ(report.symbolic_links_not_followed, 2u);
    // notes.txt, one and sub/empty in default mode; none when all files are scanned.
    EXPECT_EQ(report.unsupported_extension_files, all_files ? 0u : 3u);
    // The walker's error for the unreadable folder, where it stands.
    if (permissions_bite) {
      // The walker's own error for the folder has no "IO error:" prefix.
      EXPECT_NE(std::find(report.errors.begin(), report.errors.end(),
                          (f.root / "locked").string() + ": Permission denied (os error 13)"),
                report.errors.end());
    }
    // Nothing behind the links was scanned; the test file and the archives were.
    size_t infected = 0;
    for (const auto& r : report.results) {
      EXPECT_EQ(r.file_path.find("outside"), std::string::npos);
      infected += r.is_infected;
    }
    // eicar.com and damaged-gzip.
    EXPECT_EQ(infected, 2u);
  }
  EXPECT_EQ(scanner.scan_directory_report(f.root).errors.size(),
            scanner.scan_directory_with_depth(f.root, false).errors.size());
  EXPECT_EQ(without_clock(scanner.scan_directory_all_files_report(f.root)),
            without_clock(scanner.scan_directory_with_depth(f.root, true)));

  // The C interface's walk: the default selection's results only.
  auto listed = scanner.scan_directory(f.root.string());
  // The root exists, so the walk itself succeeds.
  ASSERT_TRUE(listed);
  DirectoryScanReport only_results;
  only_results.results = std::move(*listed);
  DirectoryScanReport with_depth = scanner.scan_directory_with_depth(f.root, false);
  // Only the default selection's results are compared.
  EXPECT_EQ(without_clock(only_results).results, without_clock(with_depth).results);
}

TEST(DirectoryScan, MissingRootIsAnError) {
  TempDir dir;
  Scanner scanner(store_with({}), KelvanorConfig{});
  const auto report = scanner.scan_directory_with_depth(dir / "absent", false);
  EXPECT_TRUE(report.results.empty());
  ASSERT_EQ(report.errors.size(), 1u);
  // The missing root is a single error entry, made of the path and the OS text.
  EXPECT_EQ(report.errors[0], (dir / "absent").string() + ": No such file or directory (os error 2)");
  auto listed = scanner.scan_directory((dir / "absent").string());
  // The listing call still succeeds, with an empty list.
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// A larger random tree, deeper than the open-directory budget, scanned on the pool and on
// one thread: the same report.
TEST(DirectoryScan, ParallelWalkEqualsOneThread) {
  TempDir dir;
  std::mt19937 random(99);
  const std::string eicar = eicar_test_string();
  const std::vector<std::string> names = {"a.exe", "b.txt", "c", "d.sh", "e.zip", "f.bin", "g.rar", "h.py"};
  std::vector<fs::path> folders = {dir / "random"};
  fs::create_directories(folders[0]);
  // 60 extra folders.
  for (int i = 0; i < 60; ++i) {
    fs::path parent = folders[random() % folders.size()];
    // Every fourth folder goes under the newest one, building chains deeper than ten levels.
    if (i % 4 == 0) parent = folders.back();  // long chains beyond ten levels
    folders.push_back(parent / ("d" + std::to_string(i)));
    fs::create_directories(folders.back());
  }
  for (int i = 0; i < 360; ++i) {
    const fs::path folder = folders[random() % folders.size()];
    // The index prefix keeps every name in a folder unique.
    const std::string name = std::to_string(i) + names[random() % names.size()];
    std::string content;
    switch (random() % 7) {
      case 0: content = eicar; break;
      case 1: content = "MZ" + std::string(random() % 3000, 'm'); break;
      case 2: content = archive_test::build_zip({{.name = "m.txt", .data = eicar}}); break;
      case 3: content = "#!/bin/sh\necho " + std::to_string(i); break;
      case 4: content = ""; break;
      case 5: content = std::string(random() % 5000, static_cast<char>('a' + random() % 26)); break;
      // RAR magic gives refusals, so the errors count exceeds 10.
      default: content = std::string("Rar!\x1A\x07\x00", 7); break;
    }
    std::ofstream(folder / name, std::ios::binary) << content;
    // Every 37th file gets a link, counted but not followed.
    if (i % 37 == 0) fs::create_symlink(folder / name, folder / ("link" + std::to_string(i)));
  }
  Scanner scanner(store_with({}), KelvanorConfig{});
  for (const bool all_files : {false, true}) {
    SCOPED_TRACE(all_files);
    const auto parallel = without_clock(scanner.scan_directory_with_depth(dir / "random", all_files));
    DirectoryScanReport serial;
    // A one-thread arena runs the same scan serially, and the two full reports, order included,
    // must match.
    oneapi::tbb::task_arena one_thread(1);
    one_thread.execute([&] { serial = without_clock(scanner.scan_directory_with_depth(dir / "random", all_files)); });
    EXPECT_GT(parallel.results.size(), 100u);
    EXPECT_GT(parallel.errors.size(), 10u);
    EXPECT_EQ(parallel, serial);
  }
}

TEST(ScanFiles, KeepsInputOrderWithErrorsInPlace) {
  TempDir dir;
  Scanner scanner(store_with({}), KelvanorConfig{});
  const std::vector<fs::path> paths = {dir.write("first.com", eicar_test_string()), dir / "missing",
                                       dir.write("third.txt", "clean")};
  // One outcome per input, in input order.
  const auto outcomes = scanner.scan_files(paths);
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes[0]);
  EXPECT_TRUE(outcomes[0]->is_infected);
  ASSERT_FALSE(outcomes[1]);
  // The missing file is an error in its own slot and does not stop the others.
  EXPECT_EQ(outcomes[1].error().display(), "IO error: No such file or directory (os error 2)");
  ASSERT_TRUE(outcomes[2]);
  EXPECT_EQ(outcomes[2]->file_path, paths[2].string());
  // No paths give no outcomes.
  EXPECT_TRUE(scanner.scan_files({}).empty());
}

}  // namespace
}  // namespace kelvanor::scanner::filescanner::test
