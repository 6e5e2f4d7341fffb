// The floor that cleanup apply and rollback are measured against: a crash-safe rename loop.
// For each file it appends an intent line to a journal and flushes it (fdatasync), renames
// the file without replacing anything, flushes the destination and the source folders, then
// appends a done line and flushes the journal again. Nothing more: no verification, no
// hashing, no document.
//
//   cleanup_floor tree ROOT COUNT       COUNT small files under ROOT/caches, dated 2020
//   cleanup_floor move LIST JOURNAL     rename each "SOURCE<TAB>DESTINATION" line of LIST
//   cleanup_floor run PROGRAM ARGS...   run a program and report its time and bytes written
//
// move and run print "seconds S" and "write_bytes B" (bytes the process sent to storage,
// from its resource usage), one per line.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void die(const char* what, const char* path) {
  fprintf(stderr, "cleanup_floor: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

static void write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write", "journal");
    bytes += n;
    size -= (size_t)n;
  }
}

static void sync_folder_of(const char* path) {
  char copy[4096];
  snprintf(copy, sizeof copy, "%s", path);
  int fd = open(dirname(copy), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) die("flush folder of", path);
  close(fd);
}

static int make_tree(const char* root, long count) {
  char path[4096];
  const struct timespec dated[2] = {{1577836800, 0}, {1577836800, 0}};  // 2020-01-01
  snprintf(path, sizeof path, "%s/caches", root);
  if (mkdir(root, 0755) != 0 && errno != EEXIST) die("mkdir", root);
  if (mkdir(path, 0755) != 0 && errno != EEXIST) die("mkdir", path);
  for (long i = 0; i < count; ++i) {
    if (i % 1000 == 0) {
      snprintf(path, sizeof path, "%s/caches/d%04ld", root, i / 1000);
      if (mkdir(path, 0755) != 0 && errno != EEXIST) die("mkdir", path);
    }
    snprintf(path, sizeof path, "%s/caches/d%04ld/f%07ld.tmp", root, i / 1000, i);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) die("create", path);
    char line[64];
    int n = snprintf(line, sizeof line, "cached entry %ld\n", i);
    write_all(fd, line, (size_t)n);
    close(fd);
    if (utimensat(AT_FDCWD, path, dated, 0) != 0) die("date", path);
  }
  return 0;
}

static void report(double seconds, const struct rusage* usage) {
  printf("seconds %.3f\nwrite_bytes %lld\n", seconds, (long long)usage->ru_oublock * 512LL);
}

static int move_all(const char* list, const char* journal_path) {
  FILE* in = fopen(list, "r");
  if (in == NULL) die("open", list);
  const double start = now_seconds();
  int journal = open(journal_path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (journal < 0) die("create", journal_path);
  sync_folder_of(journal_path);
  char* line = NULL;
  size_t capacity = 0;
  long index = 0;
  while (getline(&line, &capacity, in) > 0) {
    line[strcspn(line, "\n")] = '\0';
    char* tab = strchr(line, '\t');
    if (tab == NULL) continue;
    *tab = '\0';
    const char* from = line;
    const char* to = tab + 1;
    char entry[8400];
    int n = snprintf(entry, sizeof entry, "intent %ld %s %s\n", index, from, to);
    write_all(journal, entry, (size_t)n);
    if (fdatasync(journal) != 0) die("flush", journal_path);
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) die("rename", from);
    sync_folder_of(to);
    sync_folder_of(from);
    n = snprintf(entry, sizeof entry, "done %ld\n", index);
    write_all(journal, entry, (size_t)n);
    if (fdatasync(journal) != 0) die("flush", journal_path);
    ++index;
  }
  free(line);
  fclose(in);
  close(journal);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  report(now_seconds() - start, &usage);
  return 0;
}

static int run(char** argv) {
  const double start = now_seconds();
  pid_t pid = fork();
  if (pid < 0) die("fork", argv[0]);
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) die("wait for", argv[0]);
  report(now_seconds() - start, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "cleanup_floor: %s failed\n", argv[0]);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "tree") == 0) return make_tree(argv[2], atol(argv[3]));
  if (argc == 4 && strcmp(argv[1], "move") == 0) return move_all(argv[2], argv[3]);
  if (argc >= 3 && strcmp(argv[1], "run") == 0) return run(argv + 2);
  fprintf(stderr, "usage: cleanup_floor tree ROOT COUNT | move LIST JOURNAL | run PROGRAM ARGS...\n");
  return 2;
}
