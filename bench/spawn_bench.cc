// Starting a command from callers of different sizes: 16 MiB, 1, 4 and
// 8 GiB of memory touched page by page (small pages, as a long-lived heap
// has them), and from 1, 2, 4 and 8 threads at once. Ours against the C
// library's posix_spawn, which stays flat, and fork + exec, which copies
// the caller's page tables; the one-call runner against posix_spawn, and
// against reading a command's megabyte of output through a pipe by hand.
// Wall-clock time: the work is in the child and the kernel.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include <vantix/exec_cmd.h>
#include <vantix/popen_cmd.h>
#include <vantix/run_cmd.h>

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

char kHead[] = "head -c 1048576 /dev/zero";
char* kHeadArgv[] = {kSh, kC, kHead, nullptr};

void BM_RunShellCommand_1MiB(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const vantix::RunResult r = vantix::RunShellCommand(kHead);
    if (!r.Ok() || r.out.size() != (1u << 20)) state.SkipWithError(r.Describe().c_str());
  }
}

// The same by hand: posix_spawn with the pipe on its standard output, read
// to its end into a string, then waitpid.
void BM_posix_spawn_read_1MiB(benchmark::State& state) {
  CallerMemory::Hold(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid;
    const int err = posix_spawn(&pid, "/bin/sh", &actions, nullptr, kHeadArgv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    size_t size = 0;
    for (;;) {
      out.resize(size + 65536);
      const ssize_t n = read(fds[0], &out[size], 65536);
      if (n <= 0) break;
      size += static_cast<size_t>(n);
    }
    out.resize(size);
    close(fds[0]);
    int status = 0;
    if (err != 0 || waitpid(pid, &status, 0) != pid || status != 0 || size != (1u << 20))
      state.SkipWithError("posix_spawn failed");
  }
}

void CallerSizes(benchmark::internal::Benchmark* b) {
  b->Arg(16)->Arg(1024)->Arg(4096)->Arg(8192)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// fork copies the page tables of 8 GiB in about a tenth of a second: the
// three smaller sizes show how it grows.
void ForkCallerSizes(benchmark::internal::Benchmark* b) {
  b->Arg(16)->Arg(1024)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

// Commands from several threads at once (a 16 MiB caller): the time per
// command of all threads together, so that the ratio of two of them is
// the inverse ratio of their commands per second.
void Threads(benchmark::internal::Benchmark* b) {
  b->Arg(16)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()->Unit(
      benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_OpenCmd, true)->Apply(CallerSizes);
BENCHMARK_TEMPLATE(BM_OpenCmd, false)->Apply(CallerSizes);
BENCHMARK(BM_ExecuteCmd_true)->Apply(CallerSizes);
BENCHMARK(BM_posix_spawn_sh_true)->Apply(CallerSizes);
BENCHMARK(BM_fork_exec_sh_true)->Apply(ForkCallerSizes);
BENCHMARK(BM_RunShellCommand_true)->Apply(ForkCallerSizes);
BENCHMARK(BM_RunShellCommand_1MiB)->Apply(ForkCallerSizes);
BENCHMARK(BM_posix_spawn_read_1MiB)->Apply(ForkCallerSizes);
BENCHMARK_TEMPLATE(BM_OpenCmd, true)->Apply(Threads);
BENCHMARK(BM_ExecuteCmd_true)->Apply(Threads);
BENCHMARK(BM_posix_spawn_sh_true)->Apply(Threads);

}  // namespace

BENCHMARK_MAIN();
