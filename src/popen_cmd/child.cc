// The new child's steps, each a few raw system calls (see child.h). It runs
// in the caller's memory on the shared-memory path, so it is compiled
// without sanitizer, coverage or stack-protector instrumentation, whose
// runtimes keep per-thread state there, and touches nothing but its
// arguments and its own stack.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include <vantix/internal/child.h>
#include <vantix/internal/raw_syscall.h>

#if defined(__clang__)
#define VANTIX_CHILD_CODE                                                             \
  __attribute__((no_sanitize("address", "thread", "memory", "undefined", "coverage"), \
                 no_stack_protector))
#else
#define VANTIX_CHILD_CODE                                                             \
  __attribute__((no_sanitize("address", "thread", "undefined"), no_sanitize_coverage, \
                 no_stack_protector))
#endif

namespace vantix {
namespace popen_internal {

namespace {

// 383 as the C library's _exit would pass it: the parent sees 127.
constexpr int kExecFailedStatus = 383;
#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif
#ifndef SYS_close_range
constexpr long kSysCloseRange = 436;  // the same number on every architecture
#else
constexpr long kSysCloseRange = SYS_close_range;
#endif

// Says why the child did not get to its program: in the caller's memory on
// the shared-memory path, over the watch channel on the fork path.
VANTIX_CHILD_CODE void Report(ChildArgs* a, ChildStep step, long negErr) {
  a->failure.step = step;
  a->failure.err = static_cast<int>(-negErr);
  if (a->watchFd >= 0) {
    RawSyscall(SYS_sendto, a->watchFd, reinterpret_cast<long>(&a->failure), sizeof(a->failure),
               MSG_NOSIGNAL, 0, 0);
  }
}

// Waits until the parent holds a pidfd for this child (fork path without
// CLONE_PIDFD). False when the parent gave up.
VANTIX_CHILD_CODE bool AwaitGo(const ChildArgs* a) {
  char go = 0;
  long n;
  do {
    n = RawSyscall(SYS_read, a->watchFd, reinterpret_cast<long>(&go), 1);
  } while (n == -EINTR);
  return n == 1;
}

// The plan's descriptors onto 0, 1 and 2, in that order (so that 2 may
// name 1 as it is by then). dup3 leaves them without close-on-exec; dup2
// does not exist on arm64.
VANTIX_CHILD_CODE long MoveStandardFds(const SpawnPlan* plan) {
  for (int target = 0; target < 3; ++target) {
    const int source = plan->stdFds[target];
    if (source == kInheritFd || source == target) continue;
    const long r = RawSyscall(SYS_dup3, source, target, 0);
    if (r < 0) return r;
  }
  return 0;
}

// Takes the default action for every caught signal: a handler of the
// caller must never run in the child. Ignored signals stay ignored (the
// exec keeps them so), except SIGPIPE, which the program gets at its
// default.
VANTIX_CHILD_CODE void ResetSignalHandlers() {
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction sa;
    if (RawSyscall(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&sa), kKernelSigsetSize) != 0)
      continue;
    // The call returned 0, so the kernel has filled sa: the analyzer does
    // not see that through the raw system call.
    // NOLINTNEXTLINE(clang-analyzer-core.UndefinedBinaryOperatorResult)
    const bool caught = sa.handler != reinterpret_cast<unsigned long>(SIG_DFL) &&
                        sa.handler != reinterpret_cast<unsigned long>(SIG_IGN);
    if (!caught && sig != SIGPIPE) continue;
    sa.handler = reinterpret_cast<unsigned long>(SIG_DFL);
    sa.flags = 0;
    sa.restorer = 0;
    sa.mask = 0;
    RawSyscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&sa), 0, kKernelSigsetSize);
  }
}

// Marks every descriptor above 2 close-on-exec. Kernels before 5.11 lack
// close_range: each descriptor below the limit is marked on its own there.
VANTIX_CHILD_CODE long CloseOtherFdsAtExec() {
  const long r = RawSyscall(kSysCloseRange, 3, ~0U, kCloseRangeCloexec);
  if (r != -ENOSYS && r != -EINVAL) return r;
  struct rlimit limit = {0, 0};
  if (RawSyscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) != 0)
    return -EMFILE;
  for (unsigned long fd = 3; fd < limit.rlim_cur; ++fd)
    RawSyscall(SYS_fcntl, static_cast<long>(fd), F_SETFD, FD_CLOEXEC);
  return 0;
}

// Runs the plan's programs in turn; returns only when none could be run,
// with the error that explains it best.
VANTIX_CHILD_CODE long ExecFirstThatRuns(const ChildArgs* a) {
  long reported = -ENOENT;
  bool refused = false;
  for (const char* const* p = a->plan->programs; *p != nullptr; ++p) {
    const long r =
        RawSyscall(SYS_execve, reinterpret_cast<long>(*p), reinterpret_cast<long>(a->plan->argv),
                   reinterpret_cast<long>(a->envp));
    reported = r;
    if (r == -EACCES) refused = true;
    // As a PATH search does: a candidate that is missing or refused lets
    // the next one try; anything else is the answer.
    if (r != -ENOENT && r != -ENOTDIR && r != -EACCES && r != -ELOOP && r != -ENAMETOOLONG &&
        r != -ESTALE)
      return r;
  }
  return refused ? -EACCES : reported;
}

}  // namespace

VANTIX_CHILD_CODE int ChildMain(void* arg) {
  ChildArgs* a = static_cast<ChildArgs*>(arg);
  const SpawnPlan* plan = a->plan;
  if (a->awaitGo && !AwaitGo(a)) return kExecFailedStatus;
  long r = MoveStandardFds(plan);
  if (r < 0) {
    Report(a, ChildStep::kStandardFds, r);
    return kExecFailedStatus;
  }
  ResetSignalHandlers();
  if (plan->newProcessGroup && (r = RawSyscall(SYS_setpgid, 0, 0)) < 0) {
    Report(a, ChildStep::kProcessGroup, r);
    return kExecFailedStatus;
  }
  if (plan->workDir != nullptr &&
      (r = RawSyscall(SYS_chdir, reinterpret_cast<long>(plan->workDir))) < 0) {
    Report(a, ChildStep::kWorkDir, r);
    return kExecFailedStatus;
  }
  if (plan->closeOtherFds && (r = CloseOtherFdsAtExec()) < 0) {
    Report(a, ChildStep::kCloseFds, r);
    return kExecFailedStatus;
  }
  // Signals stay blocked until here, so that none reaches the child before
  // its handlers are reset.
  RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&a->execMask), 0,
             kKernelSigsetSize);
  if (a->holdBeforeExec) {
    for (;;) {
      struct timespec hour = {3600, 0};
      RawSyscall(SYS_nanosleep, reinterpret_cast<long>(&hour), 0);
    }
  }
  Report(a, ChildStep::kExec, ExecFirstThatRuns(a));
  return kExecFailedStatus;
}

VANTIX_CHILD_CODE int MarkSharedMemory(void* flag) {
  __atomic_store_n(static_cast<int*>(flag), 1, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace popen_internal
}  // namespace vantix
