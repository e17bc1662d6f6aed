// Drive several commands from a plain epoll loop: each round, the
// descriptors every handle waits for go into the set, tagged with the
// handle, and come out again (EPOLL_CTL_DEL) before Poll() may close one
// or the handle goes: epoll follows the open file, not the number.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vantix/process.h>

int main() {
  using Clock = std::chrono::steady_clock;
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return 1;
  std::vector<vantix::Process> running;
  for (int i = 0; i < 8; ++i) {
    vantix::RunOptions options;
    options.SetTimeout(std::chrono::milliseconds(i == 0 ? 100 : 5000));
    running.push_back(vantix::Process::StartShell(
        i == 0 ? "sleep 30" : "sleep 0.0" + std::to_string(i) + "; echo " + std::to_string(i),
        options));
  }
  std::vector<bool> over(running.size(), false);
  size_t left = running.size();
  bool ok = true;
  while (left > 0) {
    std::vector<int> added;
    Clock::time_point deadline = Clock::time_point::max();
    for (size_t i = 0; i < running.size(); ++i) {
      if (over[i]) continue;
      const vantix::Process::Waits w = running[i].WaitingFor();
      for (int k = 0; k < w.count; ++k) {
        struct epoll_event event = {};
        event.events =
            static_cast<uint32_t>(w.fds[k].events);  // POLLIN/POLLOUT are EPOLLIN/EPOLLOUT
        event.data.u64 = i;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, w.fds[k].fd, &event) == 0) added.push_back(w.fds[k].fd);
      }
      deadline = std::min(deadline, w.deadline);
    }
    int waitMs = -1;
    if (deadline != Clock::time_point::max()) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      waitMs = static_cast<int>(std::clamp<long long>(rest.count(), 0, 60000));
    }
    struct epoll_event events[16];
    if (epoll_wait(epfd, events, 16, waitMs) < 0 && errno != EINTR) return 1;
    for (const int fd : added) epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    // Poll() serves whatever is ready or due and never blocks: every handle
    // is asked, not only those epoll named.
    for (size_t i = 0; i < running.size(); ++i) {
      if (over[i] || !running[i].Poll()) continue;
      over[i] = true;
      --left;
      const vantix::RunResult& r = running[i].Result();
      std::printf("%zu: %s%s%s", i, r.Describe().c_str(), r.out.empty() ? "" : ", said ",
                  r.out.empty() ? "\n" : r.out.c_str());
      ok = ok && (i == 0 ? r.timedOut : r.Ok());
    }
  }
  running.clear();  // every descriptor is out of the set already
  close(epfd);
  return ok ? 0 : 1;
}
