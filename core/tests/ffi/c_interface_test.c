/* The C interface as a C host uses it: every function, before and after kelvanor_init, with
 * the paths a host gets wrong (null, not UTF-8, missing, a folder where a file belongs), and
 * from many threads at once. Every returned text is released; the sanitizers and the leak
 * checker watch the whole run. Prints one line per failed check and exits 1 after any. */
#define _XOPEN_SOURCE 700

#include <kelvanor.h>

#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(condition, ...)                                   \
  do {                                                          \
    if (!(condition)) {                                         \
      ++failures;                                               \
      fprintf(stderr, "%s:%d: check failed: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                             \
      fputc('\n', stderr);                                      \
    }                                                           \
  } while (0)

static const char kNotInitialised[] =
    "{\"error\":\"Configuration error: Kelvanor is not initialised \xE2\x80\x94 call kelvanor_init() first\"}";

/* Checks that `text` equals `expected` exactly, then releases it. */
static void expect_text(char *text, const char *expected, const char *what) {
  CHECK(text != NULL, "%s: null result", what);
  if (text != NULL) CHECK(strcmp(text, expected) == 0, "%s: got %s, expected %s", what, text, expected);
  kelvanor_free_string(text);
}

/* Checks that `text` holds each of the parts, then releases it. */
static void expect_parts(char *text, const char *what, const char *part1, const char *part2) {
  CHECK(text != NULL, "%s: null result", what);
  if (text == NULL) return;
  CHECK(strstr(text, part1) != NULL, "%s: %s lacks %s", what, text, part1);
  if (part2 != NULL) CHECK(strstr(text, part2) != NULL, "%s: %s lacks %s", what, text, part2);
  kelvanor_free_string(text);
}

static void write_file(const char *path, const char *first, const char *second) {
  FILE *file = fopen(path, "wb");
  CHECK(file != NULL, "cannot create %s", path);
  if (file == NULL) return;
  fputs(first, file);
  fputs(second, file);
  fclose(file);
}

static int remove_entry(const char *path, const struct stat *info, int flag, struct FTW *walk) {
  (void)info;
  (void)flag;
  (void)walk;
  return remove(path);
}

struct Starter {
  const char *data_dir;
  int32_t result;
};

static void *start_engine(void *argument) {
  struct Starter *starter = argument;
  starter->result = kelvanor_init(starter->data_dir);
  return NULL;
}

struct Worker {
  const char *file;
  int errors;
};

/* Each thread mixes every query; none may see an error or a torn result. */
static void *hammer(void *argument) {
  struct Worker *worker = argument;
  int i;
  for (i = 0; i < 25; ++i) {
    char *scanned = kelvanor_scan_file(worker->file);
    char *rules = kelvanor_firewall_rules();
    char *items = kelvanor_quarantine_list();
    if (strstr(scanned, "\"is_infected\":true") == NULL || strncmp(rules, "[{", 2) != 0 || strcmp(items, "[]") != 0) {
      ++worker->errors;
    }
    kelvanor_free_string(scanned);
    kelvanor_free_string(rules);
    kelvanor_free_string(items);
  }
  return NULL;
}

int main(void) {
  char root[] = "/tmp/kelvanor-c-interface-XXXXXX";
  char data[256], samples[256], eicar[512], plain[512], missing[512];
  enum { kThreads = 8 };
  pthread_t threads[kThreads];
  struct Worker workers[kThreads];
  struct Starter starters[kThreads];
  int i, winners = 0;
  struct stat info;

  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  snprintf(data, sizeof data, "%s/data/nested", root);
  snprintf(samples, sizeof samples, "%s/samples", root);
  snprintf(eicar, sizeof eicar, "%s/eicar.com", samples);
  snprintf(plain, sizeof plain, "%s/notes.txt", samples);
  snprintf(missing, sizeof missing, "%s/absent.bin", samples);
  mkdir(samples, 0700);
  /* The industry antivirus test file, put together here so that no file of ours is it. */
  write_file(eicar, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$", "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
  write_file(plain, "nothing to see", "\n");

  /* Before the engine exists: the argument checks still answer, every query is refused. */
  expect_text(kelvanor_scan_file(NULL), "{\"error\":\"null path\"}", "null path before init");
  expect_text(kelvanor_scan_directory(NULL), "{\"error\":\"null path\"}", "null folder before init");
  expect_text(kelvanor_scan_file("\xff\xfe"), "{\"error\":\"invalid UTF-8 path\"}", "non-UTF-8 path before init");
  expect_text(kelvanor_scan_file(eicar), kNotInitialised, "scan before init");
  expect_text(kelvanor_scan_directory(samples), kNotInitialised, "folder scan before init");
  expect_text(kelvanor_quarantine_list(), kNotInitialised, "quarantine before init");
  expect_text(kelvanor_firewall_rules(), kNotInitialised, "rules before init");
  kelvanor_free_string(NULL);

  /* A refused init leaves no engine; the first good one wins, every later one is refused. */
  CHECK(kelvanor_init(NULL) == -1, "init with a null path");
  CHECK(kelvanor_init("/tmp/\xc3\x28") == -1, "init with a non-UTF-8 path");
  expect_text(kelvanor_firewall_rules(), kNotInitialised, "rules after refused inits");
  /* A signature set that cannot be loaded refuses the engine; the call may be repeated. */
  setenv("KELVANOR_SIGNATURES_DIR", root, 1);
  CHECK(kelvanor_init(data) == -1, "init without a loadable signature set");
  unsetenv("KELVANOR_SIGNATURES_DIR");
  expect_text(kelvanor_quarantine_list(), kNotInitialised, "quarantine after a refused init");
  /* Many threads race to build the engine: exactly one wins. */
  for (i = 0; i < kThreads; ++i) {
    starters[i].data_dir = data;
    starters[i].result = 1;
    CHECK(pthread_create(&threads[i], NULL, start_engine, &starters[i]) == 0, "init thread %d", i);
  }
  for (i = 0; i < kThreads; ++i) {
    pthread_join(threads[i], NULL);
    winners += starters[i].result == 0;
    CHECK(starters[i].result == 0 || starters[i].result == -1, "init answered %d", (int)starters[i].result);
  }
  CHECK(winners == 1, "%d inits succeeded at once", winners);
  CHECK(stat(data, &info) == 0 && S_ISDIR(info.st_mode), "data directory created");
  {
    char quarantine[300];
    snprintf(quarantine, sizeof quarantine, "%s/quarantine", data);
    CHECK(stat(quarantine, &info) == 0 && S_ISDIR(info.st_mode), "quarantine folder created");
  }
  CHECK(kelvanor_init(data) == -1, "second init");
  CHECK(kelvanor_init(samples) == -1, "second init on another directory");

  /* Files. */
  expect_parts(kelvanor_scan_file(eicar), "test file", "\"is_infected\":true", "\"file_size\":68");
  expect_parts(kelvanor_scan_file(plain), "clean file", "\"is_infected\":false", "\"threats\":[]");
  expect_text(kelvanor_scan_file(NULL), "{\"error\":\"null path\"}", "null path");
  expect_text(kelvanor_scan_file("\xc3\x28"), "{\"error\":\"invalid UTF-8 path\"}", "non-UTF-8 path");
  expect_text(kelvanor_scan_file(missing), "{\"error\":\"IO error: No such file or directory (os error 2)\"}",
              "missing file");
  expect_parts(kelvanor_scan_file(samples), "folder as a file",
               "{\"error\":\"Scan error: Refusing to scan a non-regular or symbolic-link file: ", samples);

  /* Folders. */
  expect_parts(kelvanor_scan_directory(samples), "folder", "[{\"file_path\":", "\"is_infected\":true");
  expect_text(kelvanor_scan_directory(missing), "{\"error\":\"IO error: No such file or directory (os error 2)\"}",
              "missing folder");
  expect_parts(kelvanor_scan_directory(eicar), "file as a folder", "{\"error\":\"Scan error: Not a directory: ",
               eicar);
  expect_text(kelvanor_scan_directory("\xe2\x82"), "{\"error\":\"invalid UTF-8 path\"}", "non-UTF-8 folder");

  /* The quarantine starts empty; the firewall holds its two default rules, keys sorted. */
  expect_text(kelvanor_quarantine_list(), "[]", "empty quarantine");
  expect_parts(kelvanor_firewall_rules(), "default rules", "[{\"action\":\"Block\",\"app_path\":\"\",\"created_at\":{",
               "\"id\":\"default.allow-outbound\"");

  /* Many threads at once. */
  for (i = 0; i < kThreads; ++i) {
    workers[i].file = eicar;
    workers[i].errors = 0;
    CHECK(pthread_create(&threads[i], NULL, hammer, &workers[i]) == 0, "thread %d", i);
  }
  for (i = 0; i < kThreads; ++i) {
    pthread_join(threads[i], NULL);
    CHECK(workers[i].errors == 0, "thread %d saw %d bad results", i, workers[i].errors);
  }

  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  puts("C interface: every check passed");
  return 0;
}
