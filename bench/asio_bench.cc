// 256 commands ("true") in flight on one io_context through the asio
// adapter, against the same done by hand with the C library alone:
// posix_spawnp, a pidfd of each child, one epoll over the pidfds, and
// waitid of each child whose pidfd is readable.
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include <vantix/process.h>
#include <vantix/process_asio.h>

extern char** environ;

namespace {

constexpr int kCount = 256;

void BM_AsioProcess_true(benchmark::State& state) {
  const std::vector<std::string> argv = {"true"};
  // As the peer: the command's output goes where the caller's does.
  vantix::RunOptions options;
  options.SetStdout(vantix::Output::kInherit);
  options.SetStderr(vantix::Output::kInherit);
  std::vector<vantix::AsioProcess> running;
  running.reserve(kCount);
  for (auto _ : state) {
    boost::asio::io_context io;
    int failed = 0;
    for (int i = 0; i < kCount; ++i) {
      running.emplace_back(io.get_executor(), vantix::Process::Start(argv, options));
      running.back().async_wait([&failed](boost::system::error_code ec, vantix::RunResult r) {
        if (ec || !r.Ok()) ++failed;
      });
    }
    io.run();
    running.clear();
    if (failed != 0) state.SkipWithError("a command failed");
  }
}

int PidFdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void BM_pidfd_epoll_true(benchmark::State& state) {
  char name[] = "true";
  char* const args[] = {name, nullptr};
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) state.SkipWithError("epoll_create1 failed");
  std::vector<pid_t> pids(kCount);
  std::vector<int> pidfds(kCount);
  for (auto _ : state) {
    bool ok = epfd >= 0;
    int left = 0;
    for (int i = 0; ok && i < kCount; ++i) {
      if (posix_spawnp(&pids[i], "true", nullptr, nullptr, args, environ) != 0) {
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
        siginfo_t info = {};
        if (waitid(P_PID, static_cast<id_t>(pids[i]), &info, WEXITED) != 0 ||
            info.si_code != CLD_EXITED || info.si_status != 0) {
          ok = false;
        }
        epoll_ctl(epfd, EPOLL_CTL_DEL, pidfds[i], nullptr);
        close(pidfds[i]);
        --left;
      }
    }
    if (!ok) state.SkipWithError("a command failed");
  }
  if (epfd >= 0) close(epfd);
}

BENCHMARK(BM_AsioProcess_true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pidfd_epoll_true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
