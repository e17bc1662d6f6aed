// The new child's steps, each a few raw system calls (see child.h). It runs
// in the caller's memory on the shared-memory path, so it is compiled
// without sanitizer, coverage or stack-protector instrumentation, whose
// runtimes keep per-thread state there, and touches nothing but its
// arguments and its own stack.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
namespace spawn_internal {

namespace {

// 383 as the C library's _exit would pass it: the parent sees 127.
constexpr int kExecFailedStatus = 383;
#ifndef CLOSE_RANGE_CLOEXEC
constexpr unsigned kCloseRangeCloexec = 1U << 2;
#else
constexpr unsigned kCloseRangeCloexec = CLOSE_RANGE_CLOEXEC;
#endif
#ifndef SYS_pidfd_open
constexpr long kSysPidFdOpen = 434;  // the same number on every architecture
#else
constexpr long kSysPidFdOpen = SYS_pidfd_open;
#endif
#ifndef SYS_close_range
constexpr long kSysCloseRange = 436;  // the same number on every architecture
#else
constexpr long kSysCloseRange = SYS_close_range;
#endif
// The 32-bit id calls, where the plain ones take 16-bit ids (32-bit x86
// and arm).
#ifdef SYS_setresuid32
constexpr long kSysSetresuid = SYS_setresuid32;
constexpr long kSysSetresgid = SYS_setresgid32;
constexpr long kSysSetgroups = SYS_setgroups32;
#else
constexpr long kSysSetresuid = SYS_setresuid;
constexpr long kSysSetresgid = SYS_setresgid;
constexpr long kSysSetgroups = SYS_setgroups;
#endif

// Says why the child did not get to its program: in the caller's memory on
// the shared-memory path, over the watch channel on the fork path.
VANTIX_CHILD_CODE void Report(ChildArgs* a, ChildStep step, long negErr, int detail) {
  a->failure.step = step;
  a->failure.err = static_cast<int>(-negErr);
  a->failure.detail = detail;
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

// Takes this child's own pidfd and sends it to the parent (SCM_RIGHTS):
// the first step where the kernel gave none with the child, done before
// anything else while nothing but the parent can reap the child. Where
// pidfds do not exist (ENOSYS) or are refused (EPERM) it goes on without.
// Every field is set one by one: a zeroing of the whole could be a call
// to memset, which an instrumented build would intercept.
VANTIX_CHILD_CODE long SendOwnPidFd(const ChildArgs* a) {
  const long fd = RawSyscall(kSysPidFdOpen, RawSyscall(SYS_getpid), 0);
  if (fd == -ENOSYS || fd == -EPERM) return 0;
  if (fd < 0) return fd;
  char byte = 0;
  struct iovec iov;
  iov.iov_base = &byte;
  iov.iov_len = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr msg;
  msg.msg_name = nullptr;
  msg.msg_namelen = 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  msg.msg_flags = 0;
  struct cmsghdr* c = reinterpret_cast<struct cmsghdr*>(control);
  c->cmsg_len = CMSG_LEN(sizeof(int));
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  *reinterpret_cast<int*>(CMSG_DATA(c)) = static_cast<int>(fd);
  const long sent =
      RawSyscall(SYS_sendmsg, a->pidFdChannel, reinterpret_cast<long>(&msg), MSG_NOSIGNAL);
  RawSyscall(SYS_close, fd);
  return sent < 0 ? sent : 0;
}

// Moves this child into the plan's cgroup ("0" in cgroup.procs: the
// writer itself), where it could not be started there.
VANTIX_CHILD_CODE long JoinCgroup(const ChildArgs* a) {
  const long fd = RawSyscall(SYS_openat, a->joinCgroupFd, reinterpret_cast<long>("cgroup.procs"),
                             O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fd;
  const long written = RawSyscall(SYS_write, fd, reinterpret_cast<long>("0"), 1);
  RawSyscall(SYS_close, fd);
  return written < 0 ? written : 0;
}

// Arms the plan's parent-death signal, after any change of ids (which
// clears it); -ESRCH when the parent is gone already, having ended before
// the child could arm it.
VANTIX_CHILD_CODE long ArmParentDeathSignal(const ChildArgs* a) {
  const long r = RawSyscall(SYS_prctl, PR_SET_PDEATHSIG, a->plan->parentDeathSignal);
  if (r < 0) return r;
  return RawSyscall(SYS_getppid) == a->parentPid ? 0 : -ESRCH;
}

// The plan's session and process group: setsid makes the child lead a
// group as well, and a session leader can change its group no more. A
// terminal is taken as the new session's own while its leader has none.
VANTIX_CHILD_CODE ChildStep EnterSessionAndGroup(const SpawnPlan* plan, long& r) {
  if (plan->newSession && (r = RawSyscall(SYS_setsid)) < 0) return ChildStep::kSession;
  if (plan->controllingTerminal >= 0 &&
      (r = RawSyscall(SYS_ioctl, plan->controllingTerminal, TIOCSCTTY, 0)) < 0)
    return ChildStep::kControllingTerminal;
  if (plan->joinProcessGroup != 0) {
    if ((r = RawSyscall(SYS_setpgid, 0, plan->joinProcessGroup)) < 0)
      return ChildStep::kJoinProcessGroup;
  } else if (plan->newProcessGroup && !plan->newSession &&
             (r = RawSyscall(SYS_setpgid, 0, 0)) < 0) {
    return ChildStep::kProcessGroup;
  }
  return ChildStep::kNone;
}

// The plan's resource limits in turn; the resource of the first that
// fails in `failed`.
VANTIX_CHILD_CODE long SetResourceLimits(const SpawnPlan* plan, int& failed) {
  for (int i = 0; i < plan->resourceLimitCount; ++i) {
    const ResourceLimit& limit = plan->resourceLimits[i];
    const unsigned long long values[2] = {limit.soft, limit.hard};  // struct rlimit64
    const long r = RawSyscall(SYS_prlimit64, 0, limit.resource, reinterpret_cast<long>(values), 0);
    if (r < 0) {
      failed = limit.resource;
      return r;
    }
  }
  return 0;
}

// The plan's groups, gid and uid, in that order: the first two need
// CAP_SETGID, which a change of uid drops.
VANTIX_CHILD_CODE ChildStep SetIds(const SpawnPlan* plan, long& r) {
  if (plan->setGroups &&
      (r = RawSyscall(kSysSetgroups, plan->groupCount, reinterpret_cast<long>(plan->groups))) < 0)
    return ChildStep::kGroups;
  if (plan->gid != kKeepGid && (r = RawSyscall(kSysSetresgid, plan->gid, plan->gid, plan->gid)) < 0)
    return ChildStep::kGid;
  if (plan->uid != kKeepUid && (r = RawSyscall(kSysSetresuid, plan->uid, plan->uid, plan->uid)) < 0)
    return ChildStep::kUid;
  return ChildStep::kNone;
}

// The plan's passed descriptors onto their numbers, without close-on-exec.
VANTIX_CHILD_CODE long PassFds(const SpawnPlan* plan) {
  for (int i = 0; i < plan->passFdCount; ++i) {
    const long r = RawSyscall(SYS_dup3, plan->passFds[i].from, plan->passFds[i].to, 0);
    if (r < 0) return r;
  }
  return 0;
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

// Marks fd close-on-exec when it is above 2 and not `keep`.
VANTIX_CHILD_CODE void MarkCloseOnExec(long fd, long keep) {
  if (fd > 2 && fd != keep) RawSyscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
}

// The open descriptors as /proc lists them, each marked: no cost for the
// numbers that are not open, however high the limits, and none missed
// above the soft limit. Directory entries are read raw (linux_dirent64:
// the record's length at byte 16, the name at byte 19).
VANTIX_CHILD_CODE long MarkListedFds() {
  const long dir = RawSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return dir;
  alignas(8) char entries[1024];
  long n;
  while ((n = RawSyscall(SYS_getdents64, dir, reinterpret_cast<long>(entries), sizeof(entries))) >
         0) {
    for (long at = 0; at < n;) {
      const char* entry = entries + at;
      // Records start 8-aligned, so the length field is aligned. The kernel
      // filled the first n bytes: the analyzer does not see that through
      // the raw system call.
      // NOLINTNEXTLINE(clang-analyzer-core.uninitialized.Assign)
      const unsigned short length = *reinterpret_cast<const unsigned short*>(entry + 16);
      long fd = 0;
      bool number = entry[19] != '\0';
      for (const char* c = entry + 19; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') number = false;
        fd = fd * 10 + (*c - '0');
      }
      if (number) MarkCloseOnExec(fd, dir);
      at += length;
    }
  }
  RawSyscall(SYS_close, dir);
  return n;
}

// Marks every descriptor above 2 close-on-exec: close_range where the
// kernel has it and lets us (Linux 5.11; a filter may refuse it with any
// error), else each descriptor that /proc lists, else, without /proc, each
// number below the hard limit.
VANTIX_CHILD_CODE long CloseOtherFdsAtExec() {
  if (RawSyscall(kSysCloseRange, 3, ~0U, kCloseRangeCloexec) == 0) return 0;
  if (MarkListedFds() == 0) return 0;
  struct rlimit limit = {0, 0};
  if (RawSyscall(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) != 0)
    return -EMFILE;
  const unsigned long last = limit.rlim_max > limit.rlim_cur ? limit.rlim_max : limit.rlim_cur;
  for (unsigned long fd = 3; fd < last; ++fd) MarkCloseOnExec(static_cast<long>(fd), -1);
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

// The steps up to the exec, in the order spawn.h gives: the step that
// stopped the child, with -errno in r (the exec's own when no program
// could run) and what the step says beyond it in detail.
VANTIX_CHILD_CODE ChildStep RunSteps(const ChildArgs* a, long& r, int& detail) {
  const SpawnPlan* plan = a->plan;
  if (a->pidFdChannel >= 0 && (r = SendOwnPidFd(a)) < 0) return ChildStep::kPidFd;
  if (a->joinCgroupFd >= 0 && (r = JoinCgroup(a)) < 0) return ChildStep::kCgroup;
  ChildStep step = EnterSessionAndGroup(plan, r);
  if (step != ChildStep::kNone) return step;
  if (plan->umask >= 0) RawSyscall(SYS_umask, plan->umask);  // cannot fail
  if ((r = SetResourceLimits(plan, detail)) < 0) return ChildStep::kResourceLimit;
  if (plan->setNice && (r = RawSyscall(SYS_setpriority, PRIO_PROCESS, 0, plan->nice)) < 0)
    return ChildStep::kNice;
  if (plan->cpuMask != nullptr &&
      (r = RawSyscall(SYS_sched_setaffinity, 0, static_cast<long>(plan->cpuMaskSize),
                      reinterpret_cast<long>(plan->cpuMask))) < 0)
    return ChildStep::kCpuAffinity;
  if ((step = SetIds(plan, r)) != ChildStep::kNone) return step;
  if (plan->noNewPrivs && (r = RawSyscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)) < 0)
    return ChildStep::kNoNewPrivs;
  if (plan->parentDeathSignal != 0 && (r = ArmParentDeathSignal(a)) < 0)
    return ChildStep::kParentDeath;
  if ((r = MoveStandardFds(plan)) < 0) return ChildStep::kStandardFds;
  ResetSignalHandlers();
  if (plan->workDir != nullptr &&
      (r = RawSyscall(SYS_chdir, reinterpret_cast<long>(plan->workDir))) < 0)
    return ChildStep::kWorkDir;
  if (plan->closeOtherFds && (r = CloseOtherFdsAtExec()) < 0) return ChildStep::kCloseFds;
  if ((r = PassFds(plan)) < 0) return ChildStep::kPassFds;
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
  r = ExecFirstThatRuns(a);
  return ChildStep::kExec;
}

}  // namespace

VANTIX_CHILD_CODE int ChildMain(void* arg) {
  ChildArgs* a = static_cast<ChildArgs*>(arg);
  if (!a->awaitGo || AwaitGo(a)) {
    long r = 0;
    int detail = 0;
    const ChildStep step = RunSteps(a, r, detail);
    Report(a, step, r, detail);
  }
  return kExecFailedStatus;
}

VANTIX_CHILD_CODE int MarkSharedMemory(void* flag) {
  __atomic_store_n(static_cast<int*>(flag), 1, __ATOMIC_RELEASE);
  return 0;
}

}  // namespace spawn_internal
}  // namespace vantix
