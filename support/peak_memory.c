/* Runs a command and prints its peak resident memory, in bytes, to
 * standard error as "peak memory: N". A child's peak counts the memory of
 * the process it was forked from, so a large parent (a test in Python, say)
 * would swamp the figure: this small program stands in between. The
 * command's exit status is passed on. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s COMMAND [ARGUMENT ...]\n", argv[0]);
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  struct rusage usage;
  if (wait4(child, &status, 0, &usage) < 0) return 2;
  fprintf(stderr, "peak memory: %ld\n", usage.ru_maxrss * 1024L);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
