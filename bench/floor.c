/* The floor for rawsort's work: what no tool doing the same job can avoid.
 * It lists the working directory, keeps the names ending in ".raw" (any
 * case), and for each one writes its line, then, for a fixture name
 * "S<id>.RAW", does one RENAME_NOREPLACE rename to <cwd>/RAW/<id>.RAW and
 * writes "ok". With "-q" it writes nothing, which shows what output costs.
 * No script is read: the fixture's names carry their IDs. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int quiet;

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
  quiet = argc > 1 && strcmp(argv[1], "-q") == 0;
  char cwd[4096], target[4096 + 32];
  if (!getcwd(cwd, sizeof cwd)) return 1;
  mkdir("RAW", 0777);
  /* Taken whole first, as rawsort does. */
  DIR *dir = opendir(".");
  if (!dir) return 1;
  size_t count = 0, capacity = 1024;
  char **names = malloc(capacity * sizeof *names);
  for (struct dirent *entry; (entry = readdir(dir));) {
    size_t size = strlen(entry->d_name);
    if (!ends_in_raw(entry->d_name, size)) continue;
    if (count == capacity) names = realloc(names, (capacity *= 2) * sizeof *names);
    names[count++] = strdup(entry->d_name);
  }
  closedir(dir);
  for (size_t i = 0; i < count; ++i) {
    const char *name = names[i];
    size_t size = strlen(name);
    line(name, size);
    if (name[0] != 'S' || strcmp(name + size - 4, ".RAW") != 0) continue;
    snprintf(target, sizeof target, "%s/RAW/%04d.RAW", cwd, atoi(name + 1));
    if (renameat2(AT_FDCWD, name, AT_FDCWD, target, RENAME_NOREPLACE) == 0) line("ok", 2);
  }
  return 0;
}
