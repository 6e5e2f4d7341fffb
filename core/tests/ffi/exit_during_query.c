/* A host program that calls exit() while another of its threads is inside a query: static
 * destruction then runs beside the query, and whatever state the query reaches must still
 * be there. The parent only prepares a folder, waits for a child that does the work and
 * removes the folder; the child's end (under the sanitizers) is the verdict. Exits 0 when
 * the child ended with status 0. */
#define _XOPEN_SOURCE 700

#include <kelvanor.h>

#include <ftw.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kFiles = 400, kRounds = 5, kWaitSeconds = 120 };

static const char *g_folder;
static volatile int g_scans_done = 0;

/* Scans the folder over and over; a query is in flight nearly all the time. */
static void *scan_forever(void *argument) {
  (void)argument;
  for (;;) {
    kelvanor_free_string(kelvanor_scan_directory(g_folder));
    __atomic_add_fetch(&g_scans_done, 1, __ATOMIC_SEQ_CST);
  }
  return NULL;
}

static int child(const char *data, const char *samples) {
  pthread_t thread;
  struct timespec pause = {0, 20 * 1000 * 1000};
  if (kelvanor_init(data) != 0) {
    fputs("kelvanor_init failed\n", stderr);
    return 3;
  }
  g_folder = samples;
  if (pthread_create(&thread, NULL, scan_forever, NULL) != 0) return 3;
  /* One whole scan first, so that the next one is well under way when the process ends. */
  while (__atomic_load_n(&g_scans_done, __ATOMIC_SEQ_CST) == 0) nanosleep(&pause, NULL);
  nanosleep(&pause, NULL);
  exit(0);
}

/* Waits for `pid` at most kWaitSeconds; a host that hangs in exit() is killed and reported. */
static int wait_bounded(pid_t pid, int *status) {
  struct timespec tick = {0, 50 * 1000 * 1000};
  int waited;
  for (waited = 0; waited < kWaitSeconds * 20; ++waited) {
    const pid_t ended = waitpid(pid, status, WNOHANG);
    if (ended == pid) return 1;
    if (ended < 0) {
      perror("waitpid");
      return 0;
    }
    nanosleep(&tick, NULL);
  }
  kill(pid, SIGKILL);
  waitpid(pid, status, 0);
  return 0;
}

static int remove_entry(const char *path, const struct stat *info, int flag, struct FTW *walk) {
  (void)info;
  (void)flag;
  (void)walk;
  return remove(path);
}

int main(void) {
  char root[] = "/tmp/kelvanor-exit-during-query-XXXXXX";
  char data[256], samples[256], path[512];
  int i, round, failed = 0;

  if (mkdtemp(root) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  snprintf(data, sizeof data, "%s/data", root);
  snprintf(samples, sizeof samples, "%s/samples", root);
  mkdir(samples, 0700);
  /* Scripts without a listed extension: each is chosen by its first bytes, which the scan
   * logs, so every file takes the scan through the log's state too. */
  for (i = 0; i < kFiles; ++i) {
    FILE *file;
    snprintf(path, sizeof path, "%s/script-%d", samples, i);
    file = fopen(path, "wb");
    if (file == NULL) {
      perror(path);
      return 1;
    }
    fprintf(file, "#!/bin/sh\necho %d\n", i);
    fclose(file);
  }

  /* A fault that shows only in some interleavings gets a few chances. */
  for (round = 0; round < kRounds && !failed; ++round) {
    int status = 0;
    pid_t pid;
    fflush(NULL);
    pid = fork();
    if (pid < 0) {
      perror("fork");
      return 1;
    }
    if (pid == 0) _exit(child(data, samples));
    if (!wait_bounded(pid, &status)) {
      failed = 1;
      fprintf(stderr, "round %d: the host did not end within %d seconds of exit()\n", round, kWaitSeconds);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      failed = 1;
      if (WIFSIGNALED(status)) {
        fprintf(stderr, "round %d: the host ended by signal %d\n", round, WTERMSIG(status));
      } else {
        fprintf(stderr, "round %d: the host ended with status %d\n", round, WEXITSTATUS(status));
      }
    }
  }

  nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failed) return 1;
  puts("exit() during a query: the host ended cleanly every time");
  return 0;
}
