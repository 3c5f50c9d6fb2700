/* What the moves' forced looks cost on their own: statx of every entry of
 * a folder, first as a plain look (which the kernel may answer from its
 * cache) and then with AT_STATX_FORCE_SYNC (which asks the file system
 * again), each pass timed, and printed as microseconds per look:
 *     rawsort_statx_cost FOLDER
 * A first pass, untimed, brings every name into the kernel's cache, so
 * that both timed passes find them there. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static double pass(int dir, char **names, int count, int flags) {
  const double started = now();
  for (int i = 0; i < count; ++i) {
    struct statx look;
    if (statx(dir, names[i], AT_SYMLINK_NOFOLLOW | flags, STATX_TYPE | STATX_INO | STATX_NLINK,
              &look) != 0) {
      perror(names[i]);
      exit(1);
    }
  }
  return (now() - started) / count * 1e6;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  DIR *folder = opendir(argv[1]);
  if (!folder) return 1;
  int count = 0, capacity = 1024;
  char **names = malloc(capacity * sizeof *names);
  for (struct dirent *entry; (entry = readdir(folder));) {
    if (entry->d_name[0] == '.') continue;
    if (count == capacity && !(names = realloc(names, (capacity *= 2) * sizeof *names))) return 1;
    names[count++] = strdup(entry->d_name);
  }
  const int dir = dirfd(folder);
  pass(dir, names, count, 0);
  const double plain = pass(dir, names, count, 0);
  const double forced = pass(dir, names, count, AT_STATX_FORCE_SYNC);
  printf("%d looks: plain %.1f us, forced %.1f us per look\n", count, plain, forced);
  return 0;
}
