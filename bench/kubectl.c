/* An instant kubectl for timing a deployment: it answers each query the
 * program makes at once, as a healthy cluster would, and contacts nothing.
 * Its own cost is measured separately and taken off the deployment's, so it
 * must stay this small and must never wait.
 *
 * With BENCH_KUBECTL_LOG set it appends its arguments (tab-separated, one
 * call a line) to that file, and keeps a copy of an applied manifest at
 * "$BENCH_KUBECTL_LOG.manifest", so the same calls can be replayed alone. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int any_arg_contains(int argc, char **argv, const char *text) {
  for (int i = 1; i < argc; i++) {
    if (strstr(argv[i], text) != NULL) return 1;
  }
  return 0;
}

static void log_call(const char *log, int argc, char **argv) {
  FILE *f = fopen(log, "a");
  if (f == NULL) return;
  for (int i = 1; i < argc; i++) fprintf(f, "%s%s", i > 1 ? "\t" : "", argv[i]);
  fputc('\n', f);
  fclose(f);
}

static void report_object(const char *kind, const char *name) {
  if (kind[0] == '\0') return;
  for (const char *c = kind; *c != '\0'; c++) putchar(tolower((unsigned char)*c));
  printf("/%s created\n", name[0] != '\0' ? name : "unnamed");
}

static void copy_field(char *to, size_t size, const char *from) {
  size_t n = strcspn(from, "\r\n");
  if (n >= size) n = size - 1;
  memcpy(to, from, n);
  to[n] = '\0';
}

/* One line per object, as kubectl apply prints them. Only the top-level
 * "kind:" and the first "  name:" under "metadata:" of each document count. */
static int apply(const char *path, const char *log) {
  FILE *in = fopen(path, "r");
  if (in == NULL) {
    fprintf(stderr, "error: the path \"%s\" does not exist\n", path);
    return 1;
  }
  FILE *copy = NULL;
  if (log != NULL) {
    char copy_path[4096];
    snprintf(copy_path, sizeof copy_path, "%s.manifest", log);
    copy = fopen(copy_path, "w");
  }
  char line[4096], kind[256] = "", name[256] = "";
  int in_metadata = 0, line_start = 1;
  while (fgets(line, sizeof line, in) != NULL) {
    if (copy != NULL) fputs(line, copy);
    int starts_line = line_start;
    line_start = strchr(line, '\n') != NULL;
    if (!starts_line) continue;
    if (strncmp(line, "---", 3) == 0) {
      report_object(kind, name);
      kind[0] = name[0] = '\0';
      in_metadata = 0;
    } else if (strncmp(line, "kind: ", 6) == 0) {
      copy_field(kind, sizeof kind, line + 6);
    } else if (strncmp(line, "metadata:", 9) == 0) {
      in_metadata = 1;
    } else if (line[0] != ' ' && line[0] != '\n') {
      in_metadata = 0;
    } else if (in_metadata && name[0] == '\0' && strncmp(line, "  name: ", 8) == 0) {
      copy_field(name, sizeof name, line + 8);
    }
  }
  report_object(kind, name);
  fclose(in);
  if (copy != NULL) fclose(copy);
  return 0;
}

int main(int argc, char **argv) {
  const char *log = getenv("BENCH_KUBECTL_LOG");
  if (log != NULL && log[0] == '\0') log = NULL;
  if (log != NULL) log_call(log, argc, argv);

  if (argc >= 3 && strcmp(argv[1], "config") == 0 && strcmp(argv[2], "current-context") == 0) {
    puts("bench-cluster");
    return 0;
  }
  if (argc >= 4 && strcmp(argv[1], "apply") == 0 && strcmp(argv[2], "-f") == 0) {
    return apply(argv[3], log);
  }
  if (argc >= 3 && strcmp(argv[1], "get") == 0) {
    /* A finished rollout at the first look, so the wait ends without a pause:
       generation, observedGeneration, spec.replicas, replicas,
       updatedReplicas, readyReplicas. */
    if (strcmp(argv[2], "deployment") == 0 &&
        any_arg_contains(argc, argv, "{.status.readyReplicas}")) {
      fputs("1,1,1,1,1,1", stdout);
      return 0;
    }
    /* No token stored yet: with --ignore-not-found a fresh cluster answers
       with nothing. */
    if (strcmp(argv[2], "secret") == 0 && any_arg_contains(argc, argv, "{.data.token}")) {
      return 0;
    }
  }
  puts("bench stand-in: ok");
  return 0;
}
