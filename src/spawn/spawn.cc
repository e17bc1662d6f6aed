// Starting a child (see spawn.h for the design). Whether a forked one has
// executed yet is exec_watch.cc's.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <vantix/internal/child.h>
#include <vantix/internal/fd_util.h>
#include <vantix/internal/lasting_thread.h>
#include <vantix/internal/pidfd.h>
#include <vantix/internal/raw_syscall.h>
#include <vantix/internal/spawn.h>
#include <vantix/internal/spawn_seams.h>

extern char** environ;

namespace vantix {
namespace spawn_internal {

namespace {

#ifndef CLONE_PIDFD
constexpr unsigned long kClonePidFd = 0x1000;
#else
constexpr unsigned long kClonePidFd = CLONE_PIDFD;
#endif

std::atomic<bool> gHoldBeforeExec{false};
std::atomic<bool> gForceFork{false};

// Whether children can share this process's memory here: the first start
// that can tell looks, later ones remember.
enum class SharingMemory : int { kUnknown, kWorks, kRefused };
std::atomic<SharingMemory> gSharingMemory{SharingMemory::kUnknown};
// Kernels that start children but give no pidfd with them: remembered so
// that later starts do not ask again.
std::atomic<bool> gSharedPidFdRefused{false};
std::atomic<bool> gForkPidFdRefused{false};
// Kernels or filters that refuse clone3 with a cgroup: remembered too.
std::atomic<bool> gClone3Refused{false};
// How this thread's last start went, for the tests.
thread_local bool gLastStartShared = false;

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
// handler of the caller sees it, and only a wait for clones reaps it. A
// start that fails for want of a process or memory (EAGAIN, ENOMEM) tells
// nothing: kUnknown, with err, so that the next start asks again.
SharingMemory CheckSharingMemory(int& err) {
  if (!kHaveRawClone) return SharingMemory::kRefused;
  int flag = 0;
  const unsigned long old = BlockAllSignals();
  const long pid = RawClone(CLONE_VM | CLONE_VFORK, nullptr, MarkSharedMemory, &flag);
  RestoreSignals(old);
  if (pid < 0) {
    if (pid < 0 && RefusedHere(pid)) return SharingMemory::kRefused;
    err = static_cast<int>(-pid);
    return SharingMemory::kUnknown;
  }
  while (waitpid(static_cast<pid_t>(pid), nullptr, __WALL) < 0 && errno == EINTR) {
  }
  return __atomic_load_n(&flag, __ATOMIC_ACQUIRE) == 1 ? SharingMemory::kWorks
                                                       : SharingMemory::kRefused;
}

// Whether to start sharing memory; only a refusal is remembered for good.
SharingMemory SharingMemoryHere(int& err) {
  if (gForceFork.load()) return SharingMemory::kRefused;
  SharingMemory known = gSharingMemory.load();
  if (known == SharingMemory::kUnknown) {
    known = CheckSharingMemory(err);
    if (known != SharingMemory::kUnknown) gSharingMemory.store(known);
  }
  return known;
}

ChildArgs ArgsFor(const SpawnPlan& plan) {
  ChildArgs args = {};
  args.plan = &plan;
  args.envp = plan.envp != nullptr ? plan.envp : environ;
  args.watchFd = -1;
  args.pidFdChannel = -1;
  args.joinCgroupFd = -1;
  args.holdBeforeExec = gHoldBeforeExec.load();
  args.parentPid = getpid();
  return args;
}

// A forked child without the trampoline: the kernel's clone or clone3
// through the C library's syscall(), which returns in the child as fork
// would, but runs no pthread_atfork handler. s390 takes clone's stack
// before the flags.
long ForkWithoutTrampoline(long number, long a0, long a1, long a2, ChildArgs& args) {
#if defined(__s390__) || defined(__s390x__)
  const long pid =
      number == SYS_clone ? syscall(number, a1, a0, a2, 0, 0) : syscall(number, a0, a1);
#else
  const long pid = syscall(number, a0, a1, a2, 0, 0);
#endif
  if (pid == 0) syscall(SYS_exit_group, ChildMain(&args));
  return pid < 0 ? -errno : pid;
}

// A refusal of clone3 or of CLONE_INTO_CGROUP: a kernel before 5.3 (no
// clone3) or 5.7 (no cgroup field: E2BIG, EINVAL), or a seccomp filter,
// which cannot look into clone3's arguments and so refuses it whole.
bool Clone3Refused(long negErr) { return negErr == -E2BIG || (negErr < 0 && RefusedHere(negErr)); }

// The kernel's start of the child. Into the plan's cgroup where it has
// one: with clone3, which places the child there at birth; where clone3
// is refused (remembered), with clone, and the child moves itself in
// first thing, before anything of its program runs.
long Clone(unsigned long flags, int* pidFd, ChildArgs& args) {
  const int cgroup = args.plan->cgroupFd;
  args.joinCgroupFd = -1;
  if (cgroup >= 0 && !gClone3Refused.load()) {
    KernelCloneArgs ca = {};
    ca.flags = (flags & ~static_cast<unsigned long>(CSIGNAL)) | kCloneIntoCgroup;
    ca.exitSignal = flags & CSIGNAL;
    ca.pidFd = reinterpret_cast<uintptr_t>(pidFd);
    ca.cgroup = static_cast<unsigned long long>(cgroup);
    const long pid = kHaveRawClone ? RawClone3(&ca, ChildMain, &args)
                                   : ForkWithoutTrampoline(kSysClone3, reinterpret_cast<long>(&ca),
                                                           sizeof(ca), 0, args);
    if (!Clone3Refused(pid)) return pid;
    gClone3Refused.store(true);
  }
  if (cgroup >= 0) args.joinCgroupFd = cgroup;
  if (kHaveRawClone) return RawClone(flags, pidFd, ChildMain, &args);
  return ForkWithoutTrampoline(SYS_clone, static_cast<long>(flags), 0,
                               reinterpret_cast<long>(pidFd), args);
}

// A channel between the parent and a child being started: a close-on-exec
// socket pair, both ends above 2. The fork path's watch channel (the child
// sends its failure over its end, and reads the word to go on over it when
// it must wait for its pidfd), and the one a child sharing memory sends
// its own pidfd over.
int MakeChannel(int (&fds)[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    fds[0] = fds[1] = -1;
    return errno;
  }
  return MovePairAboveStandardFds(fds);
}

// The pidfd a child sent over the channel (SCM_RIGHTS), or -1.
int ReceivePidFd(int channel) {
  char byte = 0;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  if (recvmsg(channel, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return -1;
  const struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(fd));
  return fd;
}

// A child sharing memory, where the kernel will not give its pidfd with
// it: the child takes its own before anything else, while nothing can have
// reaped it, and sends it over a channel. Until its exec it has no exit
// signal, so that a child that fails before it is reaped by no one but a
// wait for clones (the exec gives it SIGCHLD back).
long CloneSendingPidFd(unsigned long flags, int* pidFd, ChildArgs& args) {
  int channel[2];
  const int err = MakeChannel(channel);
  if (err != 0) return -err;
  args.pidFdChannel = channel[1];
  const long pid = Clone(flags & ~static_cast<unsigned long>(CSIGNAL), nullptr, args);
  CloseIfOpen(channel[1]);
  if (pid > 0) *pidFd = ReceivePidFd(channel[0]);
  CloseIfOpen(channel[0]);
  return pid;
}

// Starts the child with its pidfd from the kernel (CLONE_PIDFD) where it
// gives one. Where the flag is refused (EINVAL before Linux 5.2 and under
// qemu's fork, EPERM or ENOSYS from a seccomp filter), that is remembered
// for this way of starting, and the child is started so that its pidfd is
// taken before anything but this process can reap it: sharing memory, the
// child sends it (CloneSendingPidFd); forked, it waits for a word on the
// watch channel, sent once the parent has taken it (qemu forks only with
// SIGCHLD as the exit signal). *pidFd is the pidfd, or -1.
long CloneWithPidFd(unsigned long flags, int* pidFd, ChildArgs& args) {
  const bool shared = (flags & CLONE_VM) != 0;
  std::atomic<bool>& refused = shared ? gSharedPidFdRefused : gForkPidFdRefused;
  *pidFd = -1;
  if (!refused.load()) {
    const long pid = Clone(flags | kClonePidFd, pidFd, args);
    if (!(pid < 0 && RefusedHere(pid))) return pid;
    refused.store(true);
  }
  if (shared) return CloneSendingPidFd(flags, pidFd, args);
  args.awaitGo = true;
  return Clone(flags, nullptr, args);
}

// Kills and reaps a child that was started but cannot be kept: by its
// pidfd where there is one; by its id only while nothing else can have
// reaped it (it waits for its pidfd, or has not executed and has no exit
// signal).
void KillUnkeptChild(const ChildId& child) {
  SignalChild(child, SIGKILL);
  int raw = 0;
  ReapChild(child, false, raw);
}

}  // namespace

SpawnedChild::~SpawnedChild() {
  if (pidFd_ >= 0) close(pidFd_);
  StopWatching();
}

bool SpawnedChild::Start(const SpawnPlan& plan) {
  bool started = false;
  if (plan.parentDeathSignal == 0) {
    started = StartSomeWay(plan);
  } else {
    // Started by the thread that lives as long as the process, with the
    // calling thread's mask, so that the signal follows the process.
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    const int err = RunOnLastingThread([&] {
      sigset_t own;
      pthread_sigmask(SIG_SETMASK, &mask, &own);
      started = StartSomeWay(plan);
      pthread_sigmask(SIG_SETMASK, &own, nullptr);
    });
    if (err != 0) err_ = err;
  }
  gLastStartShared = started && sharedMemory_;
  return started;
}

bool SpawnedChild::StartSomeWay(const SpawnPlan& plan) {
  // A change of ids would mark our memory non-dumpable (see spawn.h).
  if (plan.uid != kKeepUid || plan.gid != kKeepGid) return StartForked(plan);
  switch (SharingMemoryHere(err_)) {
    case SharingMemory::kWorks:
      if (StartSharingMemory(plan)) return true;
      if (Started() || err_ != 0) return false;
      break;
    case SharingMemory::kUnknown: return false;  // err_ says why
    case SharingMemory::kRefused: break;
  }
  return StartForked(plan);
}

// False with err_ 0 when sharing memory was refused: the caller forks.
bool SpawnedChild::StartSharingMemory(const SpawnPlan& plan) {
  ChildArgs args = ArgsFor(plan);
  const unsigned long old = BlockAllSignals();
  args.execMask = plan.unblockSignals ? 0 : old;
  int fd = -1;
  const long pid = CloneWithPidFd(CLONE_VM | CLONE_VFORK | SIGCHLD, &fd, args);
  RestoreSignals(old);
  if (pid < 0) {
    if (pid < 0 && RefusedHere(pid)) {
      gSharingMemory.store(SharingMemory::kRefused);
      return false;
    }
    err_ = static_cast<int>(-pid);
    return false;
  }
  // The kernel let this thread go on only once the child had executed or
  // ended; what the child left here says which.
  failure_ = args.failure;
  if (failure_.step == ChildStep::kPidFd) {
    // It could not take its pidfd, and ended without an exit signal.
    KillUnkeptChild({static_cast<pid_t>(pid), -1});
    err_ = failure_.err;
    return false;
  }
  sharedMemory_ = true;
  state_ = failure_.step == ChildStep::kNone ? ExecState::kExecuted : ExecState::kFailed;
  return Keep(static_cast<pid_t>(pid), fd);
}

namespace {

// Moves the child's end of the watch channel above every number a
// descriptor is passed at: the child's last steps pass them, and its
// report of a failed exec goes out after them, over this end. 0 or errno.
int MoveAbovePassedFds(const SpawnPlan& plan, int& fd) {
  int highest = -1;
  for (int i = 0; i < plan.passFdCount; ++i) highest = std::max(highest, plan.passFds[i].to);
  if (fd > highest) return 0;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, highest + 1);
  if (moved < 0) return errno;
  close(fd);
  fd = moved;
  return 0;
}

}  // namespace

bool SpawnedChild::StartForked(const SpawnPlan& plan) {
  int channel[2];
  err_ = MakeChannel(channel);
  if (err_ == 0) {
    err_ = MoveAbovePassedFds(plan, channel[1]);
    if (err_ != 0) {
      CloseIfOpen(channel[0]);
      CloseIfOpen(channel[1]);
    }
  }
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
  const long pid = CloneWithPidFd(SIGCHLD, &fd, args);
  RestoreSignals(old);
  // From here only the child holds its end, so that its exec closes the last copy.
  childWatchFd_ = channel[1];
  CloseIfOpen(channel[1]);
  if (pid < 0) {
    CloseIfOpen(channel[0]);
    err_ = static_cast<int>(-pid);
    return false;
  }
  watchFd_ = channel[0];
  if (fd < 0 && args.awaitGo && !TakeLatePidFd(static_cast<pid_t>(pid), fd)) return false;
  if (!Keep(static_cast<pid_t>(pid), fd)) return false;
  if (args.awaitGo) {
    const char go = 1;
    send(watchFd_, &go, 1, MSG_NOSIGNAL);
  }
  return true;
}

// A pidfd for a forked child that waits for it: -1 where pidfds do not
// exist (ENOSYS) or are refused (EPERM), kChildGone when something killed
// the child and reaped it meanwhile. False (the child killed and reaped,
// err_ set) when no descriptor is left for it.
bool SpawnedChild::TakeLatePidFd(pid_t pid, int& fd) {
  fd = OpenPidFd(pid);
  if (fd >= 0) return true;
  const int err = errno;
  if (err == ENOSYS || err == EPERM) return true;
  if (err == ESRCH) {
    fd = kChildGone;
    return true;
  }
  KillUnkeptChild({pid, -1});
  err_ = err;
  return false;
}

// Takes the started child on with its pidfd (or -1, or kChildGone), moved
// above 2. A child whose pidfd finds no descriptor to live in is killed and
// reaped through it, and the start fails: no child is ever kept without
// the pidfd the kernel could give.
bool SpawnedChild::Keep(pid_t pid, int fd) {
  const int err = MoveAboveStandardFds(fd);
  if (err == 0) {
    pid_ = pid;
    pidFd_ = fd;
    return true;
  }
  KillUnkeptChild({pid, fd});
  CloseIfOpen(fd);
  err_ = err;
  return false;
}

int SpawnedChild::TakePidFd() {
  const int fd = pidFd_;
  pidFd_ = -1;
  return fd;
}

void SpawnedChild::StopWatching() { CloseIfOpen(watchFd_); }

void HoldChildrenBeforeExecForTesting(bool hold) { gHoldBeforeExec.store(hold); }
void ForceForkForTesting(bool force) { gForceFork.store(force); }
bool LastStartSharedMemoryForTesting() { return gLastStartShared; }
void ForgetHowChildrenStartForTesting() {
  gSharingMemory.store(SharingMemory::kUnknown);
  gSharedPidFdRefused.store(false);
  gForkPidFdRefused.store(false);
  gClone3Refused.store(false);
}

}  // namespace spawn_internal
}  // namespace vantix
