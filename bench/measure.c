/* Runs a command, or each command of a script in turn, as children of this
 * small process, and writes what they cost to a result file.
 *
 * Why not straight from the driver: a child's ru_maxrss starts from the
 * memory of the process that started it (at exec the kernel folds the old
 * address space's high-water mark into the new process's peak, whether the
 * child came from fork, vfork or posix_spawn), so every child of a ~10 MiB
 * Python interpreter would report at least that much. Started from here the
 * floor is this program's few hundred KiB, far below anything measured.
 *
 *   bench-measure RESULT COMMAND [ARG...]
 *   bench-measure RESULT -f SCRIPT     one command a line, arguments
 *                                      separated by tabs, looked up on PATH
 *
 * RESULT gets one line: "status user_us sys_us maxrss_kib wall_ns". CPU and
 * wall time are summed over the commands and include each command's reaped
 * children; maxrss is the largest of any command or its reaped children;
 * status is the first non-zero exit status (128+N for a signal), else 0. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct cost {
  int status;
  long long user_us, sys_us, wall_ns;
  long maxrss_kib;
};

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void run(char **argv, struct cost *total) {
  long long start = now_ns();
  pid_t pid = fork();
  if (pid < 0) {
    perror("bench-measure: fork");
    exit(1);
  }
  if (pid == 0) {
    execvp(argv[0], argv);
    fprintf(stderr, "bench-measure: %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  int status;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("bench-measure: wait4");
      exit(1);
    }
  }
  total->wall_ns += now_ns() - start;
  total->user_us += (long long)usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec;
  total->sys_us += (long long)usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec;
  if (usage.ru_maxrss > total->maxrss_kib) total->maxrss_kib = usage.ru_maxrss;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (total->status == 0) total->status = code;
}

static void run_script(const char *path, struct cost *total) {
  FILE *script = fopen(path, "r");
  if (script == NULL) {
    fprintf(stderr, "bench-measure: %s: %s\n", path, strerror(errno));
    exit(1);
  }
  char *line = NULL;
  size_t size = 0;
  ssize_t length;
  while ((length = getline(&line, &size, script)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    if (length == 0) continue;
    char *argv[256];
    int argc = 0;
    for (char *field = line; field != NULL && argc < 255;) {
      argv[argc++] = field;
      field = strchr(field, '\t');
      if (field != NULL) *field++ = '\0';
    }
    argv[argc] = NULL;
    run(argv, total);
  }
  free(line);
  fclose(script);
}

int main(int argc, char **argv) {
  if (argc < 3 || (strcmp(argv[2], "-f") == 0 && argc != 4)) {
    fputs("usage: bench-measure RESULT COMMAND [ARG...] | bench-measure RESULT -f SCRIPT\n",
          stderr);
    return 2;
  }
  struct cost total = {0};
  if (strcmp(argv[2], "-f") == 0) {
    run_script(argv[3], &total);
  } else {
    run(argv + 2, &total);
  }
  FILE *out = fopen(argv[1], "w");
  if (out == NULL) {
    fprintf(stderr, "bench-measure: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  fprintf(out, "%d %lld %lld %ld %lld\n", total.status, total.user_us, total.sys_us,
          total.maxrss_kib, total.wall_ns);
  return fclose(out) == 0 ? 0 : 1;
}
