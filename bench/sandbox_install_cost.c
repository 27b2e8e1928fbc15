/* What installing the CGI filter costs a CGI process: each of RUNS freshly started copies of
   this program times its own prctl and seccomp calls, the table's translation included (the
   clock is read without a system call), and the first prints the median and the 90th percentile
   in microseconds, "<median> <p90>".
     sandbox_install_cost RUNS */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "gateway/process/sandbox.h"

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int ascending(const void* left, const void* right) {
  const double a = *(const double*)left;
  const double b = *(const double*)right;
  return (a > b) - (a < b);
}

int main(int argc, char** argv) {
  if (argc == 1) { /* a started copy: confined, it can write to its standard output only */
    const double start = now_us();
    const double cost =
        sandbox_install(sandbox_cgi_rules, sandbox_cgi_rule_count) == 0 ? now_us() - start : -1;
    return write(STDOUT_FILENO, &cost, sizeof cost) == sizeof cost ? 0 : 1;
  }
  const int runs = atoi(argv[1]);
  double* costs = runs > 0 ? calloc((size_t)runs, sizeof *costs) : NULL;
  int times[2];
  if (costs == NULL || pipe(times) != 0) return 1;
  for (int run = 0; run < runs; ++run) {
    const pid_t child = fork();
    if (child == 0) {
      char* const copy[] = {argv[0], NULL};
      if (dup2(times[1], STDOUT_FILENO) >= 0) execv(argv[0], copy);
      _exit(1);
    }
    int status = 0;
    if (child < 0 || read(times[0], &costs[run], sizeof costs[run]) != sizeof costs[run] ||
        waitpid(child, &status, 0) != child || costs[run] < 0) {
      return 1;
    }
  }
  qsort(costs, (size_t)runs, sizeof *costs, ascending);
  printf("%.1f %.1f\n", costs[runs / 2], costs[runs * 9 / 10]);
  free(costs);
  return 0;
}
