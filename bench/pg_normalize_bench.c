/* Throughput of PostgreSQL's query normaliser (libpg_query) over a corpus of
 * one statement per line, for bench/compare_digest.sh.
 * Usage: pg_normalize_bench FILE [MIN_SECONDS]
 * Prints: <MB/s> <statements/s> <errors per pass>, per second of CPU time. */
#include <pg_query.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE [MIN_SECONDS]\n", argv[0]);
    return 2;
  }
  double min_seconds = argc > 2 ? atof(argv[2]) : 2.0;
  FILE* f = fopen(argv[1], "rb");
  if (!f) {
    perror(argv[1]);
    return 1;
  }
  size_t cap = 1024, n = 0, bytes = 0;
  char** lines = malloc(cap * sizeof *lines);
  char* line = NULL;
  size_t lcap = 0;
  ssize_t len;
  while ((len = getline(&line, &lcap, f)) > 0) {
    if (line[len - 1] == '\n') line[--len] = 0;
    if (n == cap) lines = realloc(lines, (cap *= 2) * sizeof *lines);
    lines[n++] = strdup(line);
    bytes += (size_t)len;
  }
  fclose(f);
  free(line);
  long errors = 0, passes = 0;
  double start = now(), elapsed = 0;
  do {
    errors = 0;
    for (size_t i = 0; i < n; ++i) {
      PgQueryNormalizeResult r = pg_query_normalize(lines[i]);
      if (r.error) ++errors;
      pg_query_free_normalize_result(r);
    }
    ++passes;
    elapsed = now() - start;
  } while (elapsed < min_seconds);
  printf("%.2f %.0f %ld\n", (double)bytes * passes / elapsed / 1e6, (double)n * passes / elapsed,
         errors);
  return 0;
}
