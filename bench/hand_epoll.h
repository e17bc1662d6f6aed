// The peer of the benchmarks that run many commands from one loop, written
// with the C library alone: posix_spawnp of every command, a pidfd of each
// child, one epoll over the pidfds, and a wait for each child whose pidfd
// is readable.
#ifndef VANTIX_BENCH_HAND_EPOLL_H
#define VANTIX_BENCH_HAND_EPOLL_H

#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

extern char** environ;

namespace vantix_bench {

// pidfd_open(2) by its system call: the C library's wrapper cannot be
// called from C++ where <sys/pidfd.h> lacks extern "C" (Debian 12 before
// glibc 2.36-9+deb12u15), and the cost is the same.
inline int PidFdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Starts pids.size() commands of argv on epfd and waits for them all;
// false when one could not start or did not exit with 0. pids and pidfds
// are the caller's, sized once, so that a round allocates nothing.
inline bool RunAllByEpoll(int epfd, const char* program, char* const argv[],
                          std::vector<pid_t>& pids, std::vector<int>& pidfds) {
  bool ok = epfd >= 0;
  int left = 0;
  for (size_t i = 0; ok && i < pids.size(); ++i) {
    if (posix_spawnp(&pids[i], program, nullptr, nullptr, argv, environ) != 0) {
      ok = false;
      break;
    }
    pidfds[i] = PidFdOpen(pids[i]);
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(i);
    if (pidfds[i] < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, pidfds[i], &event) != 0) {
      ok = false;
      waitpid(pids[i], nullptr, 0);
      if (pidfds[i] >= 0) close(pidfds[i]);
      break;
    }
    ++left;
  }
  struct epoll_event events[64];
  while (left > 0) {
    const int n = epoll_wait(epfd, events, 64, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    for (int k = 0; k < n; ++k) {
      const uint32_t i = events[k].data.u32;
      int status = 0;
      if (waitpid(pids[i], &status, 0) != pids[i] || status != 0) ok = false;
      // Out of the set before the close: here (Linux 6.18) a closed
      // pidfd was still reported now and then, its child long reaped.
      epoll_ctl(epfd, EPOLL_CTL_DEL, pidfds[i], nullptr);
      close(pidfds[i]);
      --left;
    }
  }
  return ok;
}

}  // namespace vantix_bench

#endif  // VANTIX_BENCH_HAND_EPOLL_H
