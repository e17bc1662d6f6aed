// 256 commands ("true") in flight on one io_context through the asio
// adapter, against the same done by hand with the C library alone:
// posix_spawnp, a pidfd of each child, one epoll over the pidfds, and a
// wait for each child whose pidfd is readable (hand_epoll.h).
#include <sys/epoll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>

#include <vantix/process.h>
#include <vantix/process_asio.h>

#include "hand_epoll.h"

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

void BM_pidfd_epoll_true(benchmark::State& state) {
  char name[] = "true";
  char* const args[] = {name, nullptr};
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) state.SkipWithError("epoll_create1 failed");
  std::vector<pid_t> pids(kCount);
  std::vector<int> pidfds(kCount);
  for (auto _ : state) {
    if (!vantix_bench::RunAllByEpoll(epfd, "true", args, pids, pidfds))
      state.SkipWithError("a command failed");
  }
  if (epfd >= 0) close(epfd);
}

BENCHMARK(BM_AsioProcess_true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pidfd_epoll_true)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
