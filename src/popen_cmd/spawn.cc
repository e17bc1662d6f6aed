// Starting a child (see spawn.h for the design). Whether a forked one has
// executed yet is exec_watch.cc's.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <vantix/internal/child.h>
#include <vantix/internal/fd_util.h>
#include <vantix/internal/pidfd.h>
#include <vantix/internal/raw_syscall.h>
#include <vantix/internal/spawn.h>
#include <vantix/internal/spawn_seams.h>

extern char** environ;

namespace vantix {
namespace popen_internal {

namespace {

#ifndef CLONE_PIDFD
constexpr unsigned long kClonePidFd = 0x1000;
#else
constexpr unsigned long kClonePidFd = CLONE_PIDFD;
#endif

std::atomic<bool> gHoldBeforeExec{false};
std::atomic<bool> gForceFork{false};

// Whether children can share this process's memory here: the first start
// looks, later ones remember.
enum class SharingMemory : int { kUnknown, kWorks, kRefused };
std::atomic<SharingMemory> gSharingMemory{SharingMemory::kUnknown};
// Kernels that start children but give no pidfd with them: remembered so
// that later starts do not ask again.
std::atomic<bool> gSharedPidFdRefused{false};
std::atomic<bool> gForkPidFdRefused{false};

// Blocks every signal of the calling thread, those the C library keeps for
// itself included, and returns the mask it had. A child starts with this
// mask, so that nothing reaches it before it has reset the handlers.
unsigned long BlockAllSignals() {
  const unsigned long all = ~0UL;
  unsigned long old = 0;
  RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all),
             reinterpret_cast<long>(&old), kKernelSigsetSize);
  return old;
}

void RestoreSignals(unsigned long old) {
  RawSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&old), 0, kKernelSigsetSize);
}

// Whether a vfork-style child really runs in this process's memory here:
// user-mode emulators and valgrind turn it into a fork, which a child that
// writes a word can tell. The child has no exit signal, so no SIGCHLD
// handler of the caller sees it, and only a wait for clones reaps it.
bool ChildrenCanShareMemory() {
  if (!kHaveRawClone) return false;
  int flag = 0;
  const unsigned long old = BlockAllSignals();
  const long pid =
      VantixRawClone(CLONE_VM | CLONE_VFORK, nullptr, nullptr, MarkSharedMemory, &flag);
  RestoreSignals(old);
  if (pid < 0) return false;
  while (waitpid(static_cast<pid_t>(pid), nullptr, __WALL) < 0 && errno == EINTR) {
  }
  return __atomic_load_n(&flag, __ATOMIC_ACQUIRE) == 1;
}

bool ShareMemory() {
  if (gForceFork.load()) return false;
  SharingMemory known = gSharingMemory.load();
  if (known == SharingMemory::kUnknown) {
    known = ChildrenCanShareMemory() ? SharingMemory::kWorks : SharingMemory::kRefused;
    gSharingMemory.store(known);
  }
  return known == SharingMemory::kWorks;
}

// A refusal of the start itself that forking may get past: a seccomp
// filter, or a kernel without these flags.
bool StartRefused(long negErr) {
  return negErr == -EPERM || negErr == -ENOSYS || negErr == -EINVAL;
}

ChildArgs ArgsFor(const SpawnPlan& plan) {
  ChildArgs args = {};
  args.plan = &plan;
  args.envp = plan.envp != nullptr ? plan.envp : environ;
  args.watchFd = -1;
  args.holdBeforeExec = gHoldBeforeExec.load();
  return args;
}

// A pidfd taken after the start, for a child the kernel gave none with:
// kChildGone when it was reaped meanwhile, -1 where pidfds do not exist.
int LatePidFd(pid_t pid) {
  const int fd = OpenPidFd(pid);
  if (fd >= 0) return AboveStandardFds(fd);
  return errno == ESRCH ? kChildGone : -1;
}

// A pidfd made while 0, 1 or 2 may be free: moved above them, as the pipes
// are, so that they are free again; kept where it is when it cannot move.
int KeepAboveStandardFds(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fd;
  close(fd);
  return moved;
}

// A forked child without the trampoline: the kernel's clone through the C
// library's syscall(), which returns in the child as fork would, but runs
// no pthread_atfork handler. s390 takes the stack before the flags.
long ForkWithoutTrampoline(unsigned long flags, int* pidFd, ChildArgs& args) {
#if defined(__s390__) || defined(__s390x__)
  const long pid = syscall(SYS_clone, 0, flags, pidFd, 0, 0);
#else
  const long pid = syscall(SYS_clone, flags, 0, pidFd, 0, 0);
#endif
  if (pid == 0) syscall(SYS_exit_group, ChildMain(&args));
  return pid < 0 ? -errno : pid;
}

long Clone(unsigned long flags, int* pidFd, ChildArgs& args) {
  if (kHaveRawClone) return VantixRawClone(flags, nullptr, pidFd, ChildMain, &args);
  return ForkWithoutTrampoline(flags, pidFd, args);
}

// The fork path's watch channel: a close-on-exec socket pair, both ends
// above 2. The child sends its failure over its end, and reads the word to
// go on over it when it must wait for its pidfd.
int MakeWatchChannel(int (&fds)[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    fds[0] = fds[1] = -1;
    return errno;
  }
  for (int& fd : fds) {
    fd = AboveStandardFds(fd);
    if (fd < 0) {
      const int err = errno;
      CloseIfOpen(fds[0]);
      CloseIfOpen(fds[1]);
      return err;
    }
  }
  return 0;
}

}  // namespace

SpawnedChild::~SpawnedChild() {
  if (pidFd_ >= 0) close(pidFd_);
  StopWatching();
}

bool SpawnedChild::Start(const SpawnPlan& plan) {
  if (ShareMemory() && StartSharingMemory(plan)) return true;
  if (Started() || err_ != 0) return false;
  return StartForked(plan);
}

// False with err_ 0 when sharing memory was refused: the caller forks.
bool SpawnedChild::StartSharingMemory(const SpawnPlan& plan) {
  ChildArgs args = ArgsFor(plan);
  const unsigned long old = BlockAllSignals();
  args.execMask = plan.unblockSignals ? 0 : old;
  const unsigned long flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
  int fd = -1;
  long pid = -EINVAL;
  if (!gSharedPidFdRefused.load()) pid = Clone(flags | kClonePidFd, &fd, args);
  if (pid == -EINVAL) {
    gSharedPidFdRefused.store(true);
    pid = Clone(flags, nullptr, args);
  }
  RestoreSignals(old);
  if (pid < 0) {
    if (StartRefused(pid)) {
      gSharingMemory.store(SharingMemory::kRefused);
      return false;
    }
    err_ = static_cast<int>(-pid);
    return false;
  }
  pid_ = static_cast<pid_t>(pid);
  sharedMemory_ = true;
  // A kernel before 5.2 ignores the flag it does not know.
  pidFd_ = fd >= 0 ? KeepAboveStandardFds(fd) : LatePidFd(pid_);
  // The kernel let this thread go on only once the child had executed or
  // ended; what the child left here says which.
  failure_ = args.failure;
  state_ = failure_.step == ChildStep::kNone ? ExecState::kExecuted : ExecState::kFailed;
  return true;
}

bool SpawnedChild::StartForked(const SpawnPlan& plan) {
  int channel[2];
  err_ = MakeWatchChannel(channel);
  if (err_ != 0) {
    channelFailed_ = true;
    return false;
  }
  struct stat st;
  watchIno_ = fstat(channel[1], &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;

  ChildArgs args = ArgsFor(plan);
  args.watchFd = channel[1];
  const unsigned long old = BlockAllSignals();
  args.execMask = plan.unblockSignals ? 0 : old;
  int fd = -1;
  long pid = -EINVAL;
  if (!gForkPidFdRefused.load()) pid = Clone(SIGCHLD | kClonePidFd, &fd, args);
  if (pid == -EINVAL) {
    // No pidfd with a fork here (qemu): the child waits until it has one.
    gForkPidFdRefused.store(true);
    args.awaitGo = true;
    pid = Clone(SIGCHLD, nullptr, args);
  }
  RestoreSignals(old);
  // From here only the child holds its end, so that its exec closes the last copy.
  childWatchFd_ = channel[1];
  CloseIfOpen(channel[1]);
  if (pid < 0) {
    CloseIfOpen(channel[0]);
    err_ = static_cast<int>(-pid);
    return false;
  }
  pid_ = static_cast<pid_t>(pid);
  watchFd_ = channel[0];
  if (fd >= 0) {
    pidFd_ = KeepAboveStandardFds(fd);
  } else {
    pidFd_ = LatePidFd(pid_);
    if (args.awaitGo) {
      const char go = 1;
      send(watchFd_, &go, 1, MSG_NOSIGNAL);
    }
  }
  return true;
}

int SpawnedChild::TakePidFd() {
  const int fd = pidFd_;
  pidFd_ = -1;
  return fd;
}

void SpawnedChild::StopWatching() { CloseIfOpen(watchFd_); }

void HoldChildrenBeforeExecForTesting(bool hold) { gHoldBeforeExec.store(hold); }
void ForceForkForTesting(bool force) { gForceFork.store(force); }

}  // namespace popen_internal
}  // namespace vantix
