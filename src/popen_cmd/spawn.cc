// Starting the command pipe's child (see spawn.h for the design), and
// telling when it has executed.
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <vantix/internal/fd_util.h>
#include <vantix/internal/spawn.h>

extern char** environ;

#if defined(__x86_64__) || defined(__aarch64__)
// The child may share memory with a running caller only where it can make
// system calls without the C library.
#define VANTIX_SHARED_MEMORY_CHILD 1
#endif

// The child's own code: no sanitizer or coverage instrumentation, whose
// runtimes keep per-thread state in the caller's memory.
#if defined(__clang__)
#define VANTIX_CHILD_CODE \
  __attribute__((no_sanitize("address", "undefined", "coverage"), no_stack_protector, noinline))
#else
#define VANTIX_CHILD_CODE                                                                       \
  __attribute__((no_sanitize("address", "undefined"), no_sanitize_coverage, no_stack_protector, \
                 noinline))
#endif

namespace vantix {
namespace popen_internal {

namespace {

constexpr char kShell[] = "/bin/sh";
constexpr int kExecFailedStatus = 383;  // seen by the parent as 127
// The child's own stack: it makes a few system calls and nothing else.
constexpr size_t kChildStackSize = size_t{64} * 1024;
// While the parent waits for a child to leave its memory, it also looks
// this often whether the child has ended without the kernel saying so (a
// core dump leaves the word set).
constexpr long kLeaveCheckNsec = 50L * 1000 * 1000;

std::atomic<bool> gHoldBeforeExec{false};
std::atomic<bool> gForceFork{false};
// Set once clone with shared memory has been refused: later opens fork at once.
std::atomic<bool> gSharedMemoryRefused{false};

}  // namespace

// Everything the child reads, prepared before it starts: the child
// allocates nothing. On the shared-memory path it lies at the top of the
// child's own stack mapping, so that it lives exactly as long as the child
// needs it.
struct ChildArgs {
  int outputEnd;
  int inputEnd;
  bool mixStderr;
  int pipeEnds[4];
  char* argv[4];
  char** envp;
  sigset_t restoreMask;  // the calling thread's, restored just before the exec
  bool holdBeforeExec;
  // Nonzero until the kernel clears it (CLONE_CHILD_CLEARTID) when the
  // child leaves this memory: at its exec, or at its end.
  int inMemory;
};

namespace {

#ifdef VANTIX_SHARED_MEMORY_CHILD
// A system call that returns -errno and never touches errno.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the kernel's own order
inline long RawSyscall(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
#else
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#endif
}

// The kernel's own layout of struct sigaction on both architectures.
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};
constexpr long kKernelSigsetSize = 8;
constexpr int kKernelSignals = 64;

#define VANTIX_SYS(...) RawSyscall(__VA_ARGS__)
#else
#define VANTIX_SYS(...) syscall(__VA_ARGS__)
#endif

// Takes the default action for every caught signal: a handler of the
// caller must never run in the child. Ignored signals stay ignored (the
// exec keeps them so), except SIGPIPE, which the command gets at its default.
VANTIX_CHILD_CODE void ResetSignalHandlers() {
#ifdef VANTIX_SHARED_MEMORY_CHILD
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
#else
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_IGN && sig != SIGPIPE) continue;
    if (sa.sa_handler == SIG_DFL) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);
  }
#endif
}

VANTIX_CHILD_CODE void SetSignalMask(const sigset_t* mask) {
#ifdef VANTIX_SHARED_MEMORY_CHILD
  RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(mask), 0, kKernelSigsetSize);
#else
  sigprocmask(SIG_SETMASK, mask, nullptr);
#endif
}

// The child's side, up to the shell: pipe ends onto the standard
// descriptors, signals as the command should get them, then the exec.
// Never returns.
VANTIX_CHILD_CODE int ChildMain(void* arg) {
  const ChildArgs* a = static_cast<const ChildArgs*>(arg);
  // dup3 rather than dup2, which arm64 lacks; the ends are never 0, 1 or 2.
  if (a->outputEnd >= 0) VANTIX_SYS(SYS_dup3, a->outputEnd, 1, 0);
  if (a->mixStderr && a->outputEnd >= 0) VANTIX_SYS(SYS_dup3, a->outputEnd, 2, 0);
  if (a->inputEnd >= 0) VANTIX_SYS(SYS_dup3, a->inputEnd, 0, 0);
  for (int i = 0; i < 4; ++i) {
    if (a->pipeEnds[i] >= 0) VANTIX_SYS(SYS_close, a->pipeEnds[i]);
  }
  ResetSignalHandlers();
  SetSignalMask(&a->restoreMask);
  if (a->holdBeforeExec) {
    for (;;) {
      struct timespec hour = {3600, 0};
      VANTIX_SYS(SYS_nanosleep, reinterpret_cast<long>(&hour), 0);
    }
  }
  VANTIX_SYS(SYS_execve, reinterpret_cast<long>(kShell), reinterpret_cast<long>(a->argv),
             reinterpret_cast<long>(a->envp));
  VANTIX_SYS(SYS_exit_group, kExecFailedStatus);
  __builtin_unreachable();
}

void FillArgs(const SpawnPlan& plan, ChildArgs& a) {
  static char argSh[] = "sh";
  static char argC[] = "-c";
  a.outputEnd = plan.outputEnd;
  a.inputEnd = plan.inputEnd;
  a.mixStderr = plan.mixStderr;
  for (int i = 0; i < 4; ++i) a.pipeEnds[i] = plan.pipeEnds[i];
  a.argv[0] = argSh;
  a.argv[1] = argC;
  a.argv[2] = const_cast<char*>(plan.command);
  a.argv[3] = nullptr;
  a.envp = environ;
  a.holdBeforeExec = gHoldBeforeExec.load();
  a.inMemory = 1;
}

// Blocks every signal of the calling thread, those the C library keeps for
// itself included, and returns the mask it had. The child starts with this
// mask, so that nothing can reach it before it has reset the handlers.
void BlockAllSignals(sigset_t& old) {
  sigset_t all;
  sigfillset(&all);
#ifdef VANTIX_SHARED_MEMORY_CHILD
  sigemptyset(&old);
  RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all),
             reinterpret_cast<long>(&old), kKernelSigsetSize);
#else
  pthread_sigmask(SIG_SETMASK, &all, &old);
#endif
}

void RestoreSignals(const sigset_t& old) {
#ifdef VANTIX_SHARED_MEMORY_CHILD
  RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&old), 0, kKernelSigsetSize);
#else
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

// A pidfd for a forked child (close-on-exec); -1 where pidfds do not exist.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return fd < 0 ? -1 : fd;
#else
  (void)pid;
  return -1;
#endif
}

// The pipe reads end-of-file (POLLHUP) once no copy of its write end is
// left: the forked child's copy goes away when it executes or dies.
bool WatchPipeStillHeld(int watchFd) {
  struct pollfd pfd = {watchFd, POLLIN, 0};
  int n;
  do {
    n = poll(&pfd, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// 0 when descriptor fd of process pid is the same open file as our own
// descriptor fd, 1 when it is another file or closed (or the process is
// gone), -1 when the kernel cannot tell.
int SameFile(pid_t pid, int fd) {
#ifdef SYS_kcmp
  const long r = syscall(SYS_kcmp, getpid(), pid, KCMP_FILE, fd, fd);
  if (r == 0) return 0;
  if (r > 0 || errno == EBADF || errno == ESRCH) return 1;
#else
  (void)pid;
  (void)fd;
#endif
  return -1;
}

// clone(CLONE_VM) on a stack of the child's own. Returns the pid, -1 with
// errno, or 0 when shared memory is refused here (the caller then forks).
pid_t CloneSharingMemory(const SpawnPlan& plan, void*& stack, size_t& stackSize, ChildArgs*& args,
                         int& pidFd) {
#ifdef VANTIX_SHARED_MEMORY_CHILD
  if (gForceFork.load() || gSharedMemoryRefused.load()) return 0;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = kChildStackSize + page;  // one guard page below
  void* map =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return -1;
  if (mprotect(map, page, PROT_NONE) != 0) {
    const int err = errno;
    munmap(map, size);
    errno = err;
    return -1;
  }
  char* const top = static_cast<char*>(map) + size;
  ChildArgs* a = reinterpret_cast<ChildArgs*>(top - ((sizeof(ChildArgs) + 63) / 64 * 64));
  FillArgs(plan, *a);
  char* const stackTop = reinterpret_cast<char*>(a) - 64;

  BlockAllSignals(a->restoreMask);
  int fd = -1;
  const int flags = CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD;
  pid_t pid = clone(ChildMain, stackTop, flags | CLONE_PIDFD, a, &fd, nullptr, &a->inMemory);
  int err = errno;
  if (pid < 0 && (err == EMFILE || err == ENFILE)) {
    // No descriptor left for the pidfd: the child is worth more than it.
    fd = -1;
    pid = clone(ChildMain, stackTop, flags, a, nullptr, nullptr, &a->inMemory);
    err = errno;
  }
  RestoreSignals(a->restoreMask);
  if (pid < 0) {
    munmap(map, size);
    if (err == EINVAL || err == ENOSYS || err == EPERM) {
      gSharedMemoryRefused.store(true);
      return 0;
    }
    errno = err;
    return -1;
  }
  stack = map;
  stackSize = size;
  args = a;
  pidFd = fd;
  return pid;
#else
  (void)plan;
  (void)stack;
  (void)stackSize;
  (void)args;
  (void)pidFd;
  return 0;
#endif
}

}  // namespace

ExeId ExeIdOf(const char* exeLink) {
  ExeId id;
  struct stat st;
  if (stat(exeLink, &st) == 0) {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.valid = true;
  }
  return id;
}

bool RunsExecutable(pid_t pid, const ExeId& exe) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/exe", static_cast<int>(pid));
  const ExeId now = ExeIdOf(link);
  return now.valid && exe.valid && now.dev == exe.dev && now.ino == exe.ino;
}

pid_t SpawnChild(const SpawnPlan& plan, SpawnedChild& child, int& err, bool& watchPipeFailed) {
  watchPipeFailed = false;
  const pid_t cloned =
      CloneSharingMemory(plan, child.stack_, child.stackSize_, child.args_, child.pidFd_);
  if (cloned != 0) {
    if (cloned < 0) err = errno;
    child.pid_ = cloned;
    return cloned;
  }

  // The fork path. Confirming its exec needs the watch pipe: without it a
  // child that executes this very program again could not be told from the
  // copy, so the open fails rather than guess.
  int watch[2] = {-1, -1};
  if (plan.watchExec) {
    std::vector<int> lowFds;
    err = MakePipeAboveStandardFds(watch, lowFds);
    for (int fd : lowFds) close(fd);
    if (err != 0) {
      watchPipeFailed = true;
      return -1;
    }
    child.selfExe_ = ExeIdOf("/proc/self/exe");
    // Where the kernel can compare descriptors across processes, our own
    // copy of the write end is kept to ask whether the child still holds
    // it: the children of other threads' forks may hold copies too, which
    // keeps the pipe from reading end-of-file but not that answer.
    if (SameFile(getpid(), watch[1]) != 0) CloseIfOpen(watch[1]);
  }
  ChildArgs args;
  FillArgs(plan, args);
  // Blocked until the child has reset its handlers, as on the other path.
  BlockAllSignals(args.restoreMask);
  const pid_t pid = fork();
  if (pid == 0) ChildMain(&args);
  err = errno;
  RestoreSignals(args.restoreMask);
  if (pid < 0) {
    CloseIfOpen(watch[0]);
    CloseIfOpen(watch[1]);
    child.pid_ = -1;
    return -1;
  }
  child.pid_ = pid;
  child.pidFd_ = OpenPidFd(pid);
  if (watch[1] >= 0) {
    child.watchEnd_ = watch[1];
    CloseIfOpen(watch[0]);
  } else {
    child.watchFd_ = watch[0];  // from here only the child holds the write end
  }
  return pid;
}

SpawnedChild::~SpawnedChild() {
  AwaitLeftMemory();
  ReleaseStack();
  CloseIfOpen(pidFd_);
  CloseIfOpen(watchFd_);
  CloseIfOpen(watchEnd_);
}

int SpawnedChild::TakePidFd() {
  const int fd = pidFd_;
  pidFd_ = -1;
  return fd;
}

// Whether the child has ended: a zombie, or already reaped (by a SIGCHLD
// handler, or by the kernel when SIGCHLD is ignored).
bool SpawnedChild::Ended() const {
  siginfo_t info;
  info.si_pid = 0;
  const int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  return r < 0 ? errno == ECHILD : info.si_pid != 0;
}

bool SpawnedChild::StillBeforeExec() const {
  if (pid_ <= 0) return false;
  if (args_ != nullptr) return __atomic_load_n(&args_->inMemory, __ATOMIC_ACQUIRE) != 0 && !Ended();
  if (watchEnd_ >= 0) {
    // Its exec closes the end (close-on-exec); a file it opens later under
    // the same number is another file.
    const int same = SameFile(pid_, watchEnd_);
    if (same >= 0) return same == 0;
  }
  if (watchFd_ >= 0 && !WatchPipeStillHeld(watchFd_)) return false;
  // The watch pipe is held by the child, or by the child of another
  // thread's fork made meanwhile: the executable tells then.
  return RunsExecutable(pid_, selfExe_);
}

void SpawnedChild::AwaitLeftMemory() const {
  if (args_ == nullptr || pid_ <= 0) return;
  const int saved = errno;
  while (__atomic_load_n(&args_->inMemory, __ATOMIC_ACQUIRE) != 0 && !Ended()) {
    const struct timespec step = {0, kLeaveCheckNsec};
    syscall(SYS_futex, &args_->inMemory, FUTEX_WAIT, 1, &step, nullptr, 0);
  }
  errno = saved;
}

void SpawnedChild::ReleaseStack() {
  if (stack_ == nullptr) return;
  munmap(stack_, stackSize_);
  stack_ = nullptr;
  args_ = nullptr;
}

void HoldChildrenBeforeExecForTesting(bool hold) { gHoldBeforeExec.store(hold); }
void ForceForkForTesting(bool force) { gForceFork.store(force); }

}  // namespace popen_internal
}  // namespace vantix
