/* Times whole processes: runs each command in turn, round after round,
 * with the order rotated every round so that no command always follows
 * the same one, and prints each command's median wall time and its ratio
 * to the first command (the floor) and to the last one. It also prints the
 * median CPU time (user + system) and minor page faults of the child, from
 * wait4: on a shared machine they do not count the time spent waiting for
 * a CPU, and the faults are most of a static program's start-up cost; and
 * the child's median peak resident size (ru_maxrss).
 *
 *   mirvel_bench_timer ROUNDS 'label=/path/prog arg...' ...
 *
 * WARMUP=<rounds> in the environment sets the rounds run first and not
 * counted (20 by default).
 *
 * Arguments of a command are split at spaces; there is no quoting. Output
 * of the commands goes to /dev/null. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxCommands = 16, kMaxArgs = 16, kWarmup = 20 };

struct command {
  const char* label;
  char* argv[kMaxArgs + 1];
  double* samples; /* wall time, us */
  double* cpu;     /* user + system time of the child, us */
  double* faults;  /* minor page faults of the child */
  double* peak;    /* peak resident size of the child, KiB */
};

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static int cmp_double(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static void parse(char* arg, struct command* c) {
  char* eq = strchr(arg, '=');
  if (eq == NULL) {
    fprintf(stderr, "command needs label=program: %s\n", arg);
    exit(2);
  }
  *eq = '\0';
  c->label = arg;
  int n = 0;
  for (char* tok = strtok(eq + 1, " "); tok != NULL && n < kMaxArgs; tok = strtok(NULL, " "))
    c->argv[n++] = tok;
  c->argv[n] = NULL;
}

static double tv_us(struct timeval tv) { return tv.tv_sec * 1e6 + tv.tv_usec; }

/* One run of `c`: spawn to reaped, in microseconds; the child's CPU time
 * and minor faults go to `cpu` and `faults`. */
static double run_once(const struct command* c, const posix_spawn_file_actions_t* quiet,
                       double* cpu, double* faults, double* peak) {
  pid_t pid;
  int status;
  struct rusage ru;
  const double start = now_us();
  int err = posix_spawn(&pid, c->argv[0], quiet, NULL, c->argv, environ);
  if (err != 0) {
    fprintf(stderr, "%s: cannot start %s: %s\n", c->label, c->argv[0], strerror(err));
    exit(1);
  }
  if (wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s: did not exit with status 0\n", c->label);
    exit(1);
  }
  const double wall = now_us() - start;
  *cpu = tv_us(ru.ru_utime) + tv_us(ru.ru_stime);
  *faults = (double)ru.ru_minflt;
  *peak = (double)ru.ru_maxrss;
  return wall;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc - 2 > kMaxCommands) {
    fprintf(stderr, "usage: %s ROUNDS 'label=/path/prog arg...' ...\n", argv[0]);
    return 2;
  }
  const int rounds = atoi(argv[1]);
  const int n = argc - 2;
  struct command cmds[kMaxCommands];
  for (int i = 0; i < n; ++i) {
    parse(argv[i + 2], &cmds[i]);
    cmds[i].samples = calloc((size_t)rounds, sizeof(double));
    cmds[i].cpu = calloc((size_t)rounds, sizeof(double));
    cmds[i].faults = calloc((size_t)rounds, sizeof(double));
    cmds[i].peak = calloc((size_t)rounds, sizeof(double));
  }
  const char* warmupText = getenv("WARMUP");
  const int warmup = warmupText != NULL ? atoi(warmupText) : kWarmup;

  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&quiet, 1, 2);

  for (int r = -warmup; r < rounds; ++r) {
    for (int k = 0; k < n; ++k) {
      const int i = ((r < 0 ? 0 : r) + k) % n;
      double cpu, faults, peak;
      const double t = run_once(&cmds[i], &quiet, &cpu, &faults, &peak);
      if (r >= 0) {
        cmds[i].samples[r] = t;
        cmds[i].cpu[r] = cpu;
        cmds[i].faults[r] = faults;
        cmds[i].peak[r] = peak;
      }
    }
  }

  double median[kMaxCommands];
  for (int i = 0; i < n; ++i) {
    qsort(cmds[i].samples, (size_t)rounds, sizeof(double), cmp_double);
    qsort(cmds[i].cpu, (size_t)rounds, sizeof(double), cmp_double);
    qsort(cmds[i].faults, (size_t)rounds, sizeof(double), cmp_double);
    qsort(cmds[i].peak, (size_t)rounds, sizeof(double), cmp_double);
    median[i] = cmds[i].samples[rounds / 2];
  }
  printf("%-24s %10s %10s %10s %9s %9s %10s %7s %9s\n", "command", "median us", "p10 us", "p90 us",
         "x first", "x last", "cpu us", "faults", "peak KiB");
  for (int i = 0; i < n; ++i) {
    printf("%-24s %10.1f %10.1f %10.1f %9.2f %9.2f %10.1f %7.0f %9.0f\n", cmds[i].label, median[i],
           cmds[i].samples[rounds / 10], cmds[i].samples[rounds * 9 / 10], median[i] / median[0],
           median[i] / median[n - 1], cmds[i].cpu[rounds / 2], cmds[i].faults[rounds / 2],
           cmds[i].peak[rounds / 2]);
  }
  return 0;
}
