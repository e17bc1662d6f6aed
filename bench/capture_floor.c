/* The floors a capture of a command's output is measured against, as one
 * writes them by hand with the C library, whole processes:
 *
 *   capture_floor out N       posix_spawnp of "head -c N /dev/zero", its
 *                             output read(2) straight into a buffer grown
 *                             by realloc (which moves a large block by
 *                             remapping it, without a copy): no bounce
 *                             buffer, no zero-fill; as Rust's
 *                             Command::output() reads.
 *   capture_floor both N      the same with N bytes on each of standard
 *                             output and error ("sh -c 'head ... & head ...
 *                             >&2; wait'"), both read in one poll loop.
 *   capture_floor callback N  each read(2) of 64 KiB handed to a callback.
 *   capture_floor pipe N      no capture: "head -c N /dev/zero | cat",
 *                             cat's output to /dev/null; the pipe's own
 *                             limit.
 *
 * Exits with 0 when every byte arrived, 1 otherwise. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

struct sink {
  char* data;
  size_t size, capacity;
  int fd;
};

/* Reads what fd holds now into s, growing it by realloc; 0 at its end,
 * 1 while more may come, -1 on an error. */
static int read_into(struct sink* s) {
  for (;;) {
    if (s->size == s->capacity) {
      s->capacity = s->capacity ? s->capacity * 2 : 8192;
      char* grown = realloc(s->data, s->capacity);
      if (grown == NULL) return -1;
      s->data = grown;
    }
    const ssize_t n = read(s->fd, s->data + s->size, s->capacity - s->size);
    if (n > 0) {
      s->size += (size_t)n;
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 1 : -1;
  }
}

static pid_t spawn(char* const argv[], int out, int err, int in) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  pid_t pid;
  const int failed = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

static int exited_well(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

static volatile size_t seen;
static void on_chunk(const char* data, size_t size) {
  (void)data;
  seen += size;
}
static void (*volatile callback)(const char*, size_t) = on_chunk;

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: capture_floor out|both|callback|pipe BYTES\n");
    return 2;
  }
  const char* mode = argv[1];
  const size_t want = strtoull(argv[2], NULL, 10);
  char line[128];
  snprintf(line, sizeof line, "head -c %s /dev/zero & head -c %s /dev/zero >&2; wait", argv[2],
           argv[2]);
  char* head[] = {"head", "-c", argv[2], "/dev/zero", NULL};
  char* both[] = {"sh", "-c", line, NULL};

  if (strcmp(mode, "pipe") == 0) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return 1;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    char* cat[] = {"cat", NULL};
    const pid_t writer = spawn(head, p[1], -1, -1);
    const pid_t reader = spawn(cat, null, -1, p[0]);
    close(p[0]);
    close(p[1]);
    close(null);
    return exited_well(writer) && exited_well(reader) ? 0 : 1;
  }

  const int two = strcmp(mode, "both") == 0;
  struct sink sinks[2] = {{NULL, 0, 0, -1}, {NULL, 0, 0, -1}};
  int pipes[2][2];
  for (int i = 0; i < 1 + two; ++i) {
    if (pipe2(pipes[i], O_CLOEXEC) != 0) return 1;
    sinks[i].fd = pipes[i][0];
  }
  const pid_t pid = spawn(two ? both : head, pipes[0][1], two ? pipes[1][1] : -1, -1);
  for (int i = 0; i < 1 + two; ++i) close(pipes[i][1]);

  if (strcmp(mode, "callback") == 0) {
    char* area = malloc(65536);
    for (;;) {
      const ssize_t n = read(sinks[0].fd, area, 65536);
      if (n > 0) {
        callback(area, (size_t)n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    free(area);
    return exited_well(pid) && seen == want ? 0 : 1;
  }

  int open_streams = 1 + two;
  for (int i = 0; i < 1 + two; ++i) fcntl(sinks[i].fd, F_SETFL, O_NONBLOCK);
  while (open_streams > 0) {
    struct pollfd fds[2];
    int count = 0;
    for (int i = 0; i < 1 + two; ++i) {
      if (sinks[i].fd >= 0) fds[count++] = (struct pollfd){sinks[i].fd, POLLIN, 0};
    }
    if (poll(fds, (nfds_t)count, -1) < 0 && errno != EINTR) return 1;
    for (int i = 0; i < 1 + two; ++i) {
      if (sinks[i].fd < 0) continue;
      const int r = read_into(&sinks[i]);
      if (r < 0) return 1;
      if (r == 0) {
        close(sinks[i].fd);
        sinks[i].fd = -1;
        --open_streams;
      }
    }
  }
  int ok = exited_well(pid) && sinks[0].size == want && (!two || sinks[1].size == want);
  free(sinks[0].data);
  free(sinks[1].data);
  return ok ? 0 : 1;
}
