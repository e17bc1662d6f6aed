// Starting and running commands, ours against what a careful programmer
// would write by hand with the C library, measured in the same run.
// Wall-clock time: the work is in the child and the kernel (pairs.tsv
// also shows the caller's CPU time of the captures).
//  - Starting a command from callers of different sizes: 16 MiB, 1, 4 and
//    8 GiB of memory touched page by page (small pages, as a long-lived
//    heap has them), and from 1, 2, 4 and 8 threads at once. The command
//    pipe, the runner and the process handle against the C library's
//    posix_spawn, which stays flat, and fork + exec, which copies the
//    caller's page tables.
//  - Capturing a command's output: the runner against posix_spawn and a
//    read(2) loop straight into a buffer grown by realloc (no bounce
//    buffer, no zero-fill: as Rust's read_to_end reads), and onOutput
//    against a read loop that hands each read to a callback.
//    (bench/capture_bench.sh times the same as whole processes, beside
//    Rust's Command::output(), up to 1 GiB.)
//  - Many commands in flight from one thread: process handles in one poll
//    loop against posix_spawn, pidfd_open and one epoll.
// Each benchmark takes the caller's size as its argument (scripts/bench
// runs one size at a time); a new figure is one more function here, its
// registration below, and its line in pairs.tsv.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include <vantix/exec_cmd.h>
#include <vantix/popen_cmd.h>
#include <vantix/process.h>
#include <vantix/run_cmd.h>

#include "hand_epoll.h"

extern char** environ;

namespace {

// The caller's memory, kept between benchmarks of the same size: making
// 4 GiB anew costs seconds, outside the timed loops.
class CallerMemory {
 public:
  // Called by every thread of a threaded run: one resizes, the others
  // find the size already held.
  static void Hold(size_t mib) {
    static CallerMemory memory;
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    memory.Resize(mib << 20);
  }

 private:
  void Resize(size_t bytes) {
    if (bytes == size_) return;
    if (base_ != nullptr) munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    madvise(p, bytes, MADV_NOHUGEPAGE);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t off = 0; off < bytes; off += page) static_cast<volatile char*>(p)[off] = 1;
    base_ = p;
    size_ = bytes;
  }

  void* base_ = nullptr;
  size_t size_ = 0;
};

// OpenCmd + Close, with the exec confirmation or without.
template <bool kConfirm>
void BM_OpenCmd(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    vantix::VPopenCmd cmd(0);
    if (!cmd.OpenCmd("true", "r", kConfirm)) state.SkipWithError(cmd.getErr());
    benchmark::DoNotOptimize(cmd.Close(false));
  }
}

void BM_ExecuteCmd_true(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  std::string text;
  for (auto _ : state) {
    if (vantix::ExecuteCmd("true", text)) state.SkipWithError(text.c_str());
  }
}

char kSh[] = "sh", kC[] = "-c", kTrue[] = "true";
char* kArgv[] = {kSh, kC, kTrue, nullptr};

void BM_posix_spawn_sh_true(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, kArgv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("posix_spawn failed");
    }
  }
}

void BM_fork_exec_sh_true(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      execve("/bin/sh", kArgv, environ);
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0)
      state.SkipWithError("fork failed");
  }
}

void BM_RunShellCommand_true(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const vantix::RunResult r = vantix::RunShellCommand("true");
    if (!r.Ok()) state.SkipWithError(r.Describe().c_str());
  }
}

// "true" run directly, found in the PATH: by the runner, by a process
// handle started and served to its end, and by posix_spawnp, which
// searches the PATH as they do. Ours with their default options (both
// output streams captured through pipes), as a caller would write it.
void BM_RunCommand_true(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  const std::vector<std::string> argv = {"true"};
  for (auto _ : state) {
    const vantix::RunResult r = vantix::RunCommand(argv);
    if (!r.Ok()) state.SkipWithError(r.Describe().c_str());
  }
}

void BM_Process_true(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  const std::vector<std::string> argv = {"true"};
  for (auto _ : state) {
    vantix::Process p = vantix::Process::Start(argv);
    const vantix::RunResult& r = p.Serve();
    if (!r.Ok()) state.SkipWithError(r.Describe().c_str());
  }
}

// The same, each run in a cgroup v2 of its own, made at the start under
// the caller's own cgroup and removed at the end (as root, or in a
// delegated subtree).
void BM_RunCommand_true_cgroup(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  const std::vector<std::string> argv = {"true"};
  vantix::RunOptions options;
  options.UseCgroup();
  for (auto _ : state) {
    const vantix::RunResult r = vantix::RunCommand(argv, options);
    if (!r.Ok()) state.SkipWithError(r.Describe().c_str());
  }
}

char* kTrueArgv[] = {kTrue, nullptr};

void BM_posix_spawn_true(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "true", nullptr, nullptr, kTrueArgv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("posix_spawnp failed");
    }
  }
}

// The peer of every capture: posix_spawnp with a pipe on the command's
// standard output, read(2) straight into the free room of a buffer grown
// by realloc (which moves a large block by remapping it, without a copy),
// then waitpid: the least a capture can do. Nothing of the runner's ways:
// no poll, no non-blocking pipe, no chunks. The bytes read, or -1 when the
// command failed. With a callback, each read of 64 KiB is handed to it
// instead, and nothing is kept.
long long SpawnAndRead(const char* file, char* const argv[],
                       const std::function<void(const char*, size_t)>& callback = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  const int err = posix_spawnp(&pid, file, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return -1;
  }
  char* data = nullptr;
  size_t size = 0, capacity = 0;
  char chunk[size_t{64} * 1024];
  for (;;) {
    if (!callback && size == capacity) {
      capacity = capacity == 0 ? 8192 : capacity * 2;
      data = static_cast<char*>(realloc(data, capacity));
      if (data == nullptr) break;
    }
    const ssize_t n =
        callback ? read(fds[0], chunk, sizeof chunk) : read(fds[0], data + size, capacity - size);
    if (n > 0) {
      if (callback) callback(chunk, static_cast<size_t>(n));
      size += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  benchmark::DoNotOptimize(data);
  free(data);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || status != 0) return -1;
  return static_cast<long long>(size);
}

char kHead[] = "head -c 1048576 /dev/zero";
char* kHeadArgv[] = {kSh, kC, kHead, nullptr};

void BM_RunShellCommand_1MiB(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const vantix::RunResult r = vantix::RunShellCommand(kHead);
    if (!r.Ok() || r.out.size() != (1u << 20)) state.SkipWithError(r.Describe().c_str());
  }
}

void BM_posix_spawn_read_1MiB(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (SpawnAndRead("/bin/sh", kHeadArgv) != (1 << 20)) state.SkipWithError("head failed");
  }
}

// "head -c <kMiB MiB> /dev/zero" run directly.
template <int kMiB>
std::vector<std::string> HeadOfZeros() {
  return {"head", "-c", std::to_string(static_cast<long long>(kMiB) << 20), "/dev/zero"};
}

template <int kMiB>
void BM_RunCommand_capture(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  const std::vector<std::string> argv = HeadOfZeros<kMiB>();
  for (auto _ : state) {
    const vantix::RunResult r = vantix::RunCommand(argv);
    if (!r.Ok() || r.out.size() != (size_t{kMiB} << 20)) state.SkipWithError(r.Describe().c_str());
  }
}

// Each chunk handed to a callback as it arrives: onOutput against the read
// loop that calls one.
template <int kMiB>
void BM_RunCommand_onOutput(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  const std::vector<std::string> argv = HeadOfZeros<kMiB>();
  size_t seen = 0;
  vantix::RunOptions options;
  options.SetOnOutput([&seen](vantix::StdStream, std::string_view chunk) {
    seen += chunk.size();
    return true;
  });
  for (auto _ : state) {
    seen = 0;
    const vantix::RunResult r = vantix::RunCommand(argv, options);
    if (!r.Ok() || seen != (size_t{kMiB} << 20)) state.SkipWithError(r.Describe().c_str());
  }
}

template <int kMiB>
void BM_posix_spawn_callback(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  std::vector<std::string> args = HeadOfZeros<kMiB>();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  size_t seen = 0;
  const std::function<void(const char*, size_t)> callback = [&seen](const char*, size_t n) {
    seen += n;
  };
  for (auto _ : state) {
    seen = 0;
    if (SpawnAndRead("head", argv.data(), callback) != (static_cast<long long>(kMiB) << 20) ||
        seen != (size_t{kMiB} << 20))
      state.SkipWithError("head failed");
  }
}

template <int kMiB>
void BM_posix_spawn_read(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  std::vector<std::string> args = HeadOfZeros<kMiB>();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto _ : state) {
    if (SpawnAndRead("head", argv.data()) != (static_cast<long long>(kMiB) << 20))
      state.SkipWithError("head failed");
  }
}

// kCount commands of about 50 ms each, all in flight at once from one
// thread, each iteration until the last has ended: mostly the 50 ms and
// the starts, one after the other on the thread.
char kSleep[] = "sleep", kFiftyMs[] = "0.05";
char* kSleepArgv[] = {kSleep, kFiftyMs, nullptr};

// Process handles in one poll loop, as their header proposes: each round
// polls what every running handle waits for, until the soonest of their
// deadlines, and Poll()s those with something ready or a deadline passed.
// Their output is the caller's own, so that ours holds the pidfd alone,
// as the peer does.
template <int kCount>
void BM_Process_poll_sleep(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  const std::vector<std::string> argv = {kSleep, kFiftyMs};
  vantix::RunOptions options;
  options.SetStdout(vantix::Output::kInherit);
  options.SetStderr(vantix::Output::kInherit);
  std::vector<vantix::Process> running;
  running.reserve(kCount);
  std::vector<bool> over, ready;
  std::vector<Clock::time_point> deadlines;
  std::vector<struct pollfd> fds;
  std::vector<size_t> owners;  // the index in running of each of fds
  for (auto _ : state) {
    bool ok = true;
    running.clear();
    for (int i = 0; i < kCount; ++i) {
      running.push_back(vantix::Process::Start(argv, options));
      if (running.back().Pid() == 0) ok = false;
    }
    over.assign(running.size(), false);
    deadlines.assign(running.size(), Clock::time_point::max());
    size_t left = running.size();
    while (left > 0) {
      fds.clear();
      owners.clear();
      Clock::time_point soonest = Clock::time_point::max();
      for (size_t i = 0; i < running.size(); ++i) {
        if (over[i]) continue;
        const vantix::Process::Waits w = running[i].WaitingFor();
        for (int k = 0; k < w.count; ++k) {
          fds.push_back(w.fds[k]);
          owners.push_back(i);
        }
        deadlines[i] = w.deadline;
        soonest = std::min(soonest, w.deadline);
      }
      int timeoutMs = -1;
      if (soonest != Clock::time_point::max()) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(soonest - Clock::now()).count();
        timeoutMs = static_cast<int>(std::clamp<long long>(ms + 1, 0, INT_MAX));
      }
      if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
        ok = false;
        break;
      }
      const Clock::time_point now = Clock::now();
      ready.assign(running.size(), false);
      for (size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents != 0) ready[owners[k]] = true;
      }
      for (size_t i = 0; i < running.size(); ++i) {
        if (over[i] || !(ready[i] || now >= deadlines[i]) || !running[i].Poll()) continue;
        over[i] = true;
        --left;
        if (!running[i].Result().Ok()) ok = false;
      }
    }
    if (!ok) state.SkipWithError("a command failed");
  }
  running.clear();
}

// The same by hand (hand_epoll.h): posix_spawnp, a pidfd_open of each
// child, one epoll over the pidfds, and waitpid of each child whose pidfd
// is readable.
template <int kCount>
void BM_pidfd_epoll_sleep(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) state.SkipWithError("epoll_create1 failed");
  std::vector<pid_t> pids(kCount);
  std::vector<int> pidfds(kCount);
  for (auto _ : state) {
    if (!vantix_bench::RunAllByEpoll(epfd, "sleep", kSleepArgv, pids, pidfds))
      state.SkipWithError("a command failed");
  }
  if (epfd >= 0) close(epfd);
}

void CallerSizes(benchmark::internal::Benchmark* b) {
  b->Arg(16)->Arg(1024)->Arg(4096)->Arg(8192)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// fork copies the page tables of 8 GiB in about a tenth of a second: the
// three smaller sizes show how it grows.
void ForkCallerSizes(benchmark::internal::Benchmark* b) {
  b->Arg(16)->Arg(1024)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// A small caller and a large one.
void SmallAndLargeCaller(benchmark::internal::Benchmark* b) {
  b->Arg(16)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// What does not depend on the caller's size once its start does not.
void SmallCaller(benchmark::internal::Benchmark* b) {
  b->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// Commands from several threads at once (a 16 MiB caller): the time per
// command of all threads together, so that the ratio of two of them is
// the inverse ratio of their commands per second.
void Threads(benchmark::internal::Benchmark* b) {
  b->Arg(16)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->Unit(
      benchmark::kMicrosecond);
}

// Starting a command.
BENCHMARK_TEMPLATE(BM_OpenCmd, true)->Apply(CallerSizes);
BENCHMARK_TEMPLATE(BM_OpenCmd, false)->Apply(CallerSizes);
BENCHMARK(BM_ExecuteCmd_true)->Apply(CallerSizes);
BENCHMARK(BM_posix_spawn_sh_true)->Apply(CallerSizes);
BENCHMARK(BM_fork_exec_sh_true)->Apply(ForkCallerSizes);
BENCHMARK(BM_RunShellCommand_true)->Apply(ForkCallerSizes);
BENCHMARK(BM_RunCommand_true)->Apply(SmallAndLargeCaller);
BENCHMARK(BM_RunCommand_true_cgroup)->Apply(SmallAndLargeCaller);
BENCHMARK(BM_Process_true)->Apply(SmallAndLargeCaller);
BENCHMARK(BM_posix_spawn_true)->Apply(SmallAndLargeCaller);
BENCHMARK_TEMPLATE(BM_OpenCmd, true)->Apply(Threads);
BENCHMARK(BM_ExecuteCmd_true)->Apply(Threads);
BENCHMARK(BM_posix_spawn_sh_true)->Apply(Threads);

// Capturing output.
BENCHMARK(BM_RunShellCommand_1MiB)->Apply(ForkCallerSizes);
BENCHMARK(BM_posix_spawn_read_1MiB)->Apply(ForkCallerSizes);
BENCHMARK_TEMPLATE(BM_RunCommand_capture, 1)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_posix_spawn_read, 1)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_RunCommand_capture, 16)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_posix_spawn_read, 16)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_RunCommand_capture, 128)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_posix_spawn_read, 128)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_RunCommand_onOutput, 16)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_posix_spawn_callback, 16)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_RunCommand_onOutput, 128)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_posix_spawn_callback, 128)->Apply(SmallCaller);

// Many commands in flight from one thread.
BENCHMARK_TEMPLATE(BM_Process_poll_sleep, 64)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_pidfd_epoll_sleep, 64)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_Process_poll_sleep, 256)->Apply(SmallCaller);
BENCHMARK_TEMPLATE(BM_pidfd_epoll_sleep, 256)->Apply(SmallCaller);

}  // namespace

BENCHMARK_MAIN();
