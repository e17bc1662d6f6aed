// Signalling and waiting for a child through its pidfd (see pidfd.h).
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <vantix/internal/pidfd.h>
#include <vantix/internal/raw_syscall.h>

namespace vantix {
namespace spawn_internal {

namespace {

#ifndef P_PIDFD
constexpr idtype_t kPidFdWait = static_cast<idtype_t>(3);
#else
constexpr idtype_t kPidFdWait = P_PIDFD;
#endif

// The id a wait takes, and its kind: the pidfd where there is one.
struct WaitTarget {
  idtype_t type;
  id_t id;
};
WaitTarget TargetOf(const ChildId& child) {
  if (child.pidFd >= 0) return {kPidFdWait, static_cast<id_t>(child.pidFd)};
  return {P_PID, static_cast<id_t>(child.pid)};
}

// Every wait names its child with __WALL: a child started without an exit
// signal (see spawn.cc) is reaped only by a wait that asks for clones too.
// The kernel's waitid, which also gives the child's resource use.
int WaitId(WaitTarget target, siginfo_t& info, int options, struct rusage* usage = nullptr) {
  info.si_pid = 0;
  return static_cast<int>(
      syscall(SYS_waitid, target.type, target.id, &info, WEXITED | __WALL | options, usage));
}

// waitid, rebuilt as waitpid's status; 1, 0 (nothing to reap yet) or -1.
int WaitOnce(WaitTarget target, int options, int& rawStatus, struct rusage* usage) {
  siginfo_t info;
  if (WaitId(target, info, options, usage) != 0) return -1;
  if (info.si_pid == 0) return 0;
  switch (info.si_code) {
    case CLD_EXITED: rawStatus = (info.si_status & 0xff) << 8; break;
    case CLD_DUMPED: rawStatus = (info.si_status & 0x7f) | 0x80; break;
    default: rawStatus = info.si_status & 0x7f; break;
  }
  return 1;
}

// No child of ours ever has an id of 1 or less, and by such an id kill and
// killpg reach every process, this process's group or init: refused, with
// `err`, whatever a caller passes.
bool NoSuchChild(const ChildId& child, int err) {
  if (child.pid > 1 && child.pidFd != kChildGone) return false;
  errno = err;
  return true;
}

}  // namespace

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool ChildEnded(const ChildId& child) {
  if (NoSuchChild(child, ESRCH)) return true;
  if (child.pidFd >= 0) {
    // Readable once the process has ended, reaped or not.
    struct pollfd pfd = {child.pidFd, POLLIN, 0};
    int n;
    do {
      n = poll(&pfd, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return n > 0;
  }
  siginfo_t info;
  const int r = WaitId({P_PID, static_cast<id_t>(child.pid)}, info, WNOHANG | WNOWAIT);
  return r < 0 ? errno == ECHILD : info.si_pid != 0;
}

int SignalChild(const ChildId& child, int sig) {
  if (NoSuchChild(child, ESRCH)) return -1;
#ifdef SYS_pidfd_send_signal
  if (child.pidFd >= 0) {
    if (syscall(SYS_pidfd_send_signal, child.pidFd, sig, nullptr, 0) == 0) return 0;
    if (!RefusedHere(errno)) return -1;
  }
#endif
  // By id: only a child that has not ended holds it for sure.
  if (ChildEnded(child)) {
    errno = ESRCH;
    return -1;
  }
  return kill(child.pid, sig);
}

int SignalChildGroup(const ChildId& child, int sig) {
  if (NoSuchChild(child, ESRCH)) return -1;
  // Not yet reaped: a zombie still holds its id, and so its group's.
  siginfo_t info;
  if (WaitId(TargetOf(child), info, WNOHANG | WNOWAIT) != 0) return -1;
  return killpg(child.pid, sig);
}

int ReapChild(const ChildId& child, bool noHang, int& rawStatus, struct rusage* usage) {
  if (NoSuchChild(child, ECHILD)) return -1;
  WaitTarget target = TargetOf(child);
  for (;;) {
    const int r = WaitOnce(target, noHang ? WNOHANG : 0, rawStatus, usage);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    // A kernel that cannot wait through a pidfd (before 5.4): by id, which
    // the child holds until it is reaped.
    if (errno == EINVAL && target.type == kPidFdWait) {
      target = {P_PID, static_cast<id_t>(child.pid)};
      continue;
    }
    return -1;
  }
}

bool ProcShowsThisProcess() {
  char text[32] = {0};
  const ssize_t n = readlink("/proc/self", text, sizeof(text) - 1);
  return n > 0 && std::to_string(getpid()) == text;
}

}  // namespace spawn_internal
}  // namespace vantix
