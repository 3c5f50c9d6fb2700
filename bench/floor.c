/* The floor for rawsort's work: what no tool doing the same job can avoid.
 * It lists the working directory, keeps the names ending in ".raw" (any
 * case), and for each one writes its line, then, for a fixture name
 * "S<id>.RAW", does one RENAME_NOREPLACE rename into RAW, held open as a
 * directory handle, as <id>.RAW, and writes "ok". Relative to the handle,
 * a move costs the same however deep the folder lies. With "-q" it writes
 * nothing, which shows what output costs. With "-r" each move is a plain
 * rename, which replaces whatever stands at the target: unsafe, but the
 * least a file system without RENAME_NOREPLACE (FUSE) lets a move cost. No
 * script is read: the fixture's names carry their IDs. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int quiet, plain;

static void line(const char *text, size_t size) {
  char buffer[512];
  if (quiet || size + 2 > sizeof buffer) return;
  memcpy(buffer, text, size);
  memcpy(buffer + size, "\r\n", 2);
  if (write(1, buffer, size + 2) < 0) return;
}

static int ends_in_raw(const char *name, size_t size) {
  return size >= 4 && name[size - 4] == '.' && (name[size - 3] | 32) == 'r' &&
         (name[size - 2] | 32) == 'a' && (name[size - 1] | 32) == 'w';
}

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-q") == 0) quiet = 1;
    if (strcmp(argv[i], "-r") == 0) plain = 1;
  }
  char target[9];
  mkdir("RAW", 0777);
  const int raw = open("RAW", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return 1;
  /* Taken whole first, as rawsort does. */
  DIR *dir = opendir(".");
  if (!dir) return 1;
  /* The names one after another, each ended by its NUL. */
  size_t used = 0, capacity = 1 << 16;
  char *names = malloc(capacity);
  if (!names) return 1;
  for (struct dirent *entry; (entry = readdir(dir));) {
    size_t size = strlen(entry->d_name);
    if (!ends_in_raw(entry->d_name, size)) continue;
    if (used + size + 1 > capacity && !(names = realloc(names, capacity *= 2))) return 1;
    memcpy(names + used, entry->d_name, size + 1);
    used += size + 1;
  }
  closedir(dir);
  memcpy(target + 4, ".RAW", 5);
  for (size_t at = 0; at < used;) {
    const char *name = names + at;
    size_t size = strlen(name);
    at += size + 1;
    line(name, size);
    if (name[0] != 'S' || strcmp(name + size - 4, ".RAW") != 0) continue;
    int id = 0;
    for (const char *digit = name + 1; *digit >= '0' && *digit <= '9'; ++digit) {
      id = id * 10 + (*digit - '0');
    }
    for (int i = 3; i >= 0; --i, id /= 10) target[i] = (char)('0' + id % 10);
    if ((plain ? renameat(AT_FDCWD, name, raw, target)
               : renameat2(AT_FDCWD, name, raw, target, RENAME_NOREPLACE)) == 0) {
      line("ok", 2);
    }
  }
  return 0;
}
