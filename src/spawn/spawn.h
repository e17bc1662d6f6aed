// Inside the library: starting a child process that executes a program, for
// the command pipe and the command runner.
//
// Two ways to start, one child code (child.cc):
//  - Shared memory, the normal way: clone(CLONE_VM | CLONE_VFORK) through a
//    trampoline of our own, the shape posix_spawn has. The child runs on
//    the calling thread's stack, below the frame of the start, in this
//    process's memory; the kernel suspends the calling thread (only that
//    thread) until the child has executed its program or ended. So the
//    start costs the same in a caller of 8 GiB as in one of 16 MiB, and
//    when it returns, whether the child has executed is already known: it
//    has, or it has ended, having left its reason in this memory. Tracers
//    see the kernel's vfork, so a debugger keeps the caller's breakpoints.
//  - Forked, where the kernel or an emulator does not give the child this
//    process's memory (user-mode emulators and valgrind turn the vfork into
//    a fork, a seccomp filter may refuse it; the first start checks once),
//    where there is no trampoline for the architecture, or where the child
//    is to change its ids (see SpawnPlan). The child is a copy and runs
//    on, so a watch channel tells when it has executed: the child's end is
//    close-on-exec, and the child sends its reason over it when it fails.
// Either way the pidfd comes with the child from the kernel (CLONE_PIDFD).
// Where the flag is refused (an older kernel, qemu's fork, a seccomp
// filter), the pidfd is taken before anything but this process can reap
// the child: sharing memory, the child takes its own first thing and sends
// it over a socket; forked, it waits before doing anything until the
// parent has taken one. So no kill or wait ever goes by a bare pid that
// another process may have taken over; only where pidfds do not exist at
// all (before Linux 5.3, or refused by a filter) is a child known by its id.
//
// A child that a tracer or a stop signal holds before its exec holds the
// calling thread with it on the shared-memory path, as under posix_spawn;
// on the fork path it is the caller's watch that decides how long to wait.
// Kernels 5.2 to 5.15 end every process of a memory with one that dumps
// core: the child makes that as unlikely as posix_spawn's does, running a
// few raw system calls with every signal blocked until just before its
// exec.
#ifndef VANTIX_INTERNAL_SPAWN_H
#define VANTIX_INTERNAL_SPAWN_H

#include <sys/types.h>

#include <cstddef>

#include <vantix/internal/pidfd.h>

namespace vantix {
namespace spawn_internal {

// A standard descriptor that the child keeps as it is.
constexpr int kInheritFd = -1;

// A descriptor the child gets at a number of the caller's choosing: from
// (close-on-exec, and above every `to` of the plan, so that no move
// overwrites another's source) onto to (above 2).
struct FdMove {
  int from;
  int to;
};

// One resource limit the child sets on itself (prlimit64).
struct ResourceLimit {
  int resource;  // RLIMIT_NOFILE, ...
  unsigned long long soft;
  unsigned long long hard;
};

// The ids a child keeps when the plan names none.
constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
constexpr gid_t kKeepGid = static_cast<gid_t>(-1);

// What the child is to become. Everything it points to must live until
// the start returns. The child's attributes, from newSession to
// noNewPrivs, leave the caller's as they are at their defaults.
//
// The child takes its steps in one order, each a ChildStep where it can
// fail:
//   1. its own pidfd and its cgroup, where the kernel gave neither with it;
//   2. its session (newSession), else its process group (joinProcessGroup,
//      else newProcessGroup); then its controlling terminal;
//   3. umask; 4. resource limits; 5. nice; 6. CPU affinity;
//   7. supplementary groups, gid, uid;
//   8. no_new_privs;
//   9. the parent-death signal, and the check that the parent is still
//      there;
//  10. the standard descriptors; the signal handlers reset;
//  11. the working directory;
//  12. the other descriptors closed, the passed ones set; the signal mask;
//      the exec.
// Limits, nice, groups and gid come before the uid: raising a limit or the
// priority and setting groups or the gid need capabilities that a change
// of uid drops. The kernel clears the parent-death signal when the
// effective ids change, so it is armed after them. The working directory
// is reached with the program's own ids (unlike Python's subprocess, which
// changes it before dropping them): the program gets no place its user
// could not reach, and a share that refuses the caller's root (NFS root
// squashing) lets the user in.
//
// A plan that sets uid or gid is always started forked: the kernel marks
// the memory of a process whose effective ids change non-dumpable (so
// that the new user cannot ptrace what the old one left there), and a
// child sharing ours would leave this process marked for good. Every other
// step changes the child alone, sharing memory or not.
struct SpawnPlan {
  // The executables tried in turn with execve, null-terminated: one path,
  // or the candidates of a PATH search made by the caller. The child stops
  // at the first that runs; it reports EACCES if one was refused so, else
  // the last failure.
  const char* const* programs = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;    // null: this process's environment
  const char* workDir = nullptr;  // changed to before the exec, when set
  // The descriptors that become the child's 0, 1 and 2 (above 2, except
  // that stdFds[2] may be 1: "the same as the child's standard output").
  int stdFds[3] = {kInheritFd, kInheritFd, kInheritFd};
  bool newProcessGroup = false;  // the child leads a process group of its own
  // The child leads a session of its own (setsid), and so a process group
  // of its own too: newProcessGroup is then moot.
  bool newSession = false;
  // A process group of this session that the child joins (setpgid(0, it);
  // 0: none), which makes newProcessGroup moot. A child with a newSession
  // leads its session and cannot join one (EPERM).
  pid_t joinProcessGroup = 0;
  // A terminal's slave, by the caller's number (close-on-exec), that
  // becomes the controlling terminal of the child's new session
  // (TIOCSCTTY) right after it is made, before the standard descriptors
  // are moved: needs newSession. -1: none.
  int controllingTerminal = -1;
  int umask = -1;  // the child's file mode mask (-1: the caller's)
  // Limits the child sets on itself, in turn (prlimit64: raising a hard
  // limit needs CAP_SYS_RESOURCE).
  const ResourceLimit* resourceLimits = nullptr;
  int resourceLimitCount = 0;
  // The child's nice value, when setNice (absolute, as setpriority(2)
  // takes it: below the caller's needs CAP_SYS_NICE or RLIMIT_NICE).
  bool setNice = false;
  int nice = 0;
  // The CPUs the child may run on, as the kernel's mask (a cpu_set_t, or
  // one from CPU_ALLOC) of cpuMaskSize bytes (null: the caller's).
  const void* cpuMask = nullptr;
  size_t cpuMaskSize = 0;
  // The child's supplementary groups, when setGroups: exactly these,
  // none when groupCount is 0 (setgroups needs CAP_SETGID).
  bool setGroups = false;
  const gid_t* groups = nullptr;
  int groupCount = 0;
  // The child's real, effective and saved ids (setresgid, setresuid).
  gid_t gid = kKeepGid;
  uid_t uid = kKeepUid;
  // No exec of the child's gains privileges (PR_SET_NO_NEW_PRIVS): no
  // set-user-ID bit, no file capabilities.
  bool noNewPrivs = false;
  // The child starts with no signal blocked, instead of with the calling
  // thread's mask.
  bool unblockSignals = false;
  // Every descriptor above 2 is closed at the exec, close-on-exec or not.
  bool closeOtherFds = false;
  // Descriptors the child keeps at chosen numbers, set after the others
  // are closed.
  const FdMove* passFds = nullptr;
  int passFdCount = 0;
  // The signal the child gets when this process ends (0: none). Linux
  // sends PR_SET_PDEATHSIG when the thread that started the child ends, so
  // such a child is started from a thread kept for the process's life
  // (lasting_thread.cc); a child whose parent is already gone when it arms
  // the signal stops before its program runs.
  int parentDeathSignal = 0;
  // The cgroup v2 the child is started in, as a descriptor of its
  // directory (-1: the caller's): placed there at birth (clone3 with
  // CLONE_INTO_CGROUP), or, where clone3 is refused, moved there by the
  // child itself before anything else.
  int cgroupFd = -1;
};

// Where a child stopped that never ran its program, and why (the plan
// lists the steps in the order taken).
enum class ChildStep : int {
  kNone = 0,
  kPidFd,        // taking its own pidfd, where the kernel gave none with it
  kCgroup,       // moving into the plan's cgroup, where it could not start there
  kParentDeath,  // arming parentDeathSignal, or its parent already gone (ESRCH)
  kStandardFds,
  kProcessGroup,  // newProcessGroup
  kWorkDir,
  kCloseFds,
  kPassFds,
  kExec,
  kSession,
  kJoinProcessGroup,
  kResourceLimit,  // ChildFailure::detail says which
  kNice,
  kCpuAffinity,
  kGroups,
  kGid,
  kUid,
  kNoNewPrivs,
  kControllingTerminal,  // making controllingTerminal the session's terminal
};
struct ChildFailure {
  ChildStep step = ChildStep::kNone;
  int err = 0;
  // kResourceLimit: the resource whose limit failed (RLIMIT_...); else 0.
  int detail = 0;
};

// The answer to "has the child executed its program yet?".
enum class ExecState {
  kExecuted,  // it has, or it ended without saying why (a signal killed it)
  kFailed,    // it ended before its program ran: Failure() says why
  kPending,   // not yet, or it cannot be told yet (fork path only)
};

// A child being started, and then started: owns its pidfd until it is taken,
// and on the fork path the watch channel. Never waits for the child.
class SpawnedChild {
 public:
  SpawnedChild() = default;
  ~SpawnedChild();
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;

  // Starts the child; false when nothing was started, Error() saying why.
  bool Start(const SpawnPlan& plan);

  pid_t Pid() const { return pid_; }
  bool Started() const { return pid_ > 0; }
  // errno of a failed start; ChannelFailed() when it was the fork path's
  // watch channel that could not be made.
  int Error() const { return err_; }
  bool ChannelFailed() const { return channelFailed_; }
  // Started in this process's memory: its exec is settled already.
  bool SharedMemory() const { return sharedMemory_; }
  // Hands the child's pidfd on (close-on-exec, above 2): -1 where the
  // kernel has none, kChildGone (pidfd.h) when the child is known to be
  // gone.
  int TakePidFd();

  // Waits up to timeoutMs (0: only looks) for the child to execute, end or
  // report a failure; on the shared-memory path never waits.
  ExecState AwaitExec(int timeoutMs);
  const ChildFailure& Failure() const { return failure_; }
  // The fork path's watch channel, for a caller's own poll while the exec
  // is pending (readable when AwaitExec has news); -1 otherwise.
  int WatchFd() const { return watchFd_; }
  // Stops watching (closes the watch channel); the state stays as it was.
  void StopWatching();

 private:
  bool StartSomeWay(const SpawnPlan& plan);
  bool StartSharingMemory(const SpawnPlan& plan);
  bool StartForked(const SpawnPlan& plan);
  bool TakeLatePidFd(pid_t pid, int& fd);
  bool Keep(pid_t pid, int fd);
  ExecState ReadReport();
  bool ChildStillHoldsChannel() const;

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int err_ = 0;
  bool channelFailed_ = false;
  bool sharedMemory_ = false;
  ExecState state_ = ExecState::kPending;
  ChildFailure failure_;
  // Fork path: our end of the watch channel, the child's end's number, and
  // the channel's inode, to tell whether the child still holds its end when
  // other processes hold copies too.
  int watchFd_ = -1;
  int childWatchFd_ = -1;
  unsigned long watchIno_ = 0;
};

}  // namespace spawn_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_SPAWN_H
