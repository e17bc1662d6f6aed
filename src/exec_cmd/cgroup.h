// Inside the exec_cmd module only, and its tests: a cgroup v2 made for one
// command, so that everything the command starts, whatever session or
// process group it moves to, can be ended at once, waited for and measured.
//
//   CommandCgroup cgroup;
//   if (cgroup.Create("", limits) != 0) fail(cgroup.ErrorText());
//   // start the child into cgroup.DirFd() (clone3), or cgroup.MoveIn(pid)
//   ...
//   cgroup.Kill();              // every process in it, then waits until empty
//   cgroup.ReadUsage(usage);
//   cgroup.Remove();
//
// Every call that can fail returns 0 or an errno value, and then leaves a
// one-line reason in ErrorText(), e.g. "cannot make cgroup
// /sys/fs/cgroup/unified/vantix-7-0: Permission denied". Nothing is thrown.
// The errno values that say what is missing:
//   EOPNOTSUPP  no cgroup v2 here (no cgroup2 mount, a host with cgroup v1
//               alone), or a limit whose controller the parent does not
//               enable for its children (the text names the controller)
//   EINVAL      a parent that is not a directory of a cgroup2 file system,
//               or not an absolute path
//   ENOENT, ENOTDIR
//               a parent that is not there (or no longer), or is a file
//   EACCES, EPERM, EROFS
//               a parent that this process may not make cgroups in
//   ETIMEDOUT   processes still in the cgroup when the wait for its end ran
//               out (see Kill)
// On an object that holds no cgroup, Kill, WaitUntilEmpty and Remove do
// nothing and return 0; MoveIn and ReadUsage fail with EBADF.
//
// Built on the stateless helpers of cgroup_fs.h (files, listings,
// signals, discovery); every descriptor is close-on-exec and released on
// every path. One object belongs to one thread at a time (but see Signal);
// different objects may be used by different threads.
#ifndef VANTIX_INTERNAL_CGROUP_H
#define VANTIX_INTERNAL_CGROUP_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <vantix/internal/cgroup_fs.h>

namespace vantix {
namespace run_internal {

// Limits written into the new cgroup; unset ones are left at the kernel's
// default ("max"). Each needs its controller enabled in the parent's
// cgroup.subtree_control.
struct CgroupLimits {
  std::optional<uint64_t> memoryMax;  // bytes, memory.max
  std::optional<uint64_t> pidsMax;    // processes and threads, pids.max
};

// What the processes of the cgroup used, all of them, ended ones included.
struct CgroupUsage {
  // From cpu.stat, which cgroup v2 keeps without the cpu controller.
  std::chrono::microseconds cpu{0};  // usage_usec: user and system
  std::chrono::microseconds user{0};
  std::chrono::microseconds system{0};
  // The most memory charged to the cgroup at once (memory.peak), in bytes.
  // Not available (nullopt, never 0) where the memory controller is not
  // enabled for the cgroup, or on kernels before 5.19.
  std::optional<uint64_t> memoryPeak;
};

// How long Kill and the destructor wait for the killed processes to be
// gone. Killed processes leave at once unless one is in an uninterruptible
// sleep (a hung NFS server, a stuck device): that delays its end for as
// long as the sleep lasts, and this bound keeps the caller from hanging
// with it.
constexpr std::chrono::milliseconds kEmptyWait{10000};
// How long MoveOutToParent goes on while processes are still listed.
constexpr std::chrono::milliseconds kMoveOutFor{2000};
// kEmptyWait, or what the tests set in its place.
std::chrono::milliseconds EmptyWait();

class CommandCgroup {
 public:
  // Holds no cgroup until Create succeeds.
  CommandCgroup() = default;
  // Kills what is still in the cgroup, waits for it (EmptyWait() at most)
  // and removes the cgroup. Only a process that outlives that wait keeps
  // the cgroup in place: the kernel refuses to remove it while populated.
  // It has SIGKILL by then, and leaves once its sleep ends.
  ~CommandCgroup();
  // Moving hands the cgroup over; the moved-from object holds none.
  // Assigning over an object that holds one ends that one first, as the
  // destructor does.
  CommandCgroup(CommandCgroup&& other) noexcept;
  CommandCgroup& operator=(CommandCgroup&& other) noexcept;
  CommandCgroup(const CommandCgroup&) = delete;
  CommandCgroup& operator=(const CommandCgroup&) = delete;

  // Makes a new cgroup, named vantix-<pid>-<n>, below parent, an absolute
  // path of a cgroup v2 directory; "" is this process's own cgroup v2 (see
  // FindOwnCgroup2). Then writes the limits. On any failure nothing is
  // left behind and the object holds no cgroup; a limit whose file the new
  // cgroup lacks (its controller is not in the parent's
  // cgroup.subtree_control) fails with EOPNOTSUPP, naming the controller.
  // EBUSY when the object already holds a cgroup.
  int Create(const std::string& parent, const CgroupLimits& limits = {});

  bool Valid() const { return dirFd_ >= 0; }
  // The cgroup's directory, "" when none is held.
  const std::string& Path() const { return path_; }
  // The cgroup's directory opened O_RDONLY | O_DIRECTORY | O_CLOEXEC, above
  // 2 (never a standard descriptor): what clone3's cgroup field takes.
  // Owned by the object; -1 when none is held.
  int DirFd() const { return dirFd_; }

  // Moves process pid (all its threads) into the cgroup by writing it to
  // cgroup.procs: for a child that could not be started into it, before
  // the child runs its program. ESRCH for no such process.
  int MoveIn(pid_t pid);

  // Sends sig to every process in the cgroup and in any cgroup below it,
  // each through a pidfd used only while it is still listed (so no reused
  // id is hit), in passes until one finds no process not yet signalled
  // (a few dozen at most: one that forks faster than that is ended by a
  // later Kill). 0, or the errno of a cgroup that cannot be listed. Leaves
  // ErrorText() alone, and reads nothing but DirFd(), so that another
  // thread may call it while the owner serves the run, until the owner
  // ends the cgroup.
  int Signal(int sig);

  // Moves the processes of the cgroup, and of any cgroup below it, into
  // its parent, where they go on (what a command left running, left
  // alone). A process that is exiting stays listed a while and a write of
  // its id moves nothing: looked at again, with a pause, for kMoveOutFor at
  // most (then EAGAIN: it forks faster than it can be moved). 0, or the
  // errno of a move the kernel refused (EBUSY: a parent with controllers
  // enabled for its children holds no processes).
  int MoveOutToParent();

  // Ends every process in the cgroup and in any cgroup below it, and waits
  // until it is empty ("populated 0" in cgroup.events), emptyWait at most:
  // 0 once empty, ETIMEDOUT when processes are still there then (they have
  // SIGKILL; a later Kill or Remove may succeed). Writes 1 to cgroup.kill
  // (Linux 5.14), which ends them all at once, with no race against forks.
  // Without it: freezes the cgroup (cgroup.freeze, Linux 5.2; waits for
  // "frozen 1" for half the bound at most), sends SIGKILL to each process
  // listed in cgroup.procs here and below, through a pidfd that is used
  // only while the process is still listed (so no reused id is hit), until
  // a listing shows no process not yet killed, then thaws. Before 5.2,
  // without the freezer, the passes alone race a command that keeps
  // forking, each pass killing what the last one missed.
  int Kill(std::chrono::milliseconds emptyWait = EmptyWait());

  // Waits until the cgroup is empty, without ending anything: 0, or
  // ETIMEDOUT when processes are still there after emptyWait. Sleeps on
  // cgroup.events' change notification; it never spins.
  int WaitUntilEmpty(std::chrono::milliseconds emptyWait);

  // The usage of every process that was in the cgroup, so far.
  int ReadUsage(CgroupUsage& usage);

  // Removes the cgroup, and any cgroup made below it, and closes DirFd();
  // the object then holds none. EBUSY, keeping it, while a process is in
  // it (Kill first). A removal that the kernel refuses with EBUSY just
  // after the last process left is tried again for a short while.
  // 0 when the object holds none.
  int Remove();

  // Lets go of the cgroup without ending or removing anything: for a
  // cgroup whose processes outlived Kill's wait (they have SIGKILL, and
  // the cgroup stays in place until they leave), and for a copy of the
  // owner's object in a forked child. The object then holds none.
  void Abandon();

  // Why the last failed call failed.
  const std::string& ErrorText() const { return errorText_; }

 private:
  int Fail(int err, const std::string& text);
  // cgroup.events opened into eventsFd: 0, or errno with the reason set.
  int OpenEvents(int& eventsFd);
  // The kill of kernels without cgroup.kill: 0 or errno.
  int FreezeAndKill(int eventsFd, std::chrono::steady_clock::time_point deadline);
  void Release();

  std::string path_;
  int dirFd_ = -1;
  std::string errorText_;
};

// Seams for the tests, never set by the library itself. Set them while no
// other thread makes or kills a cgroup.
//
// Where Create finds this process's own cgroup: a directory holding cgroup
// and mountinfo files in place of /proc/self ("" restores it).
void SetProcSelfForTesting(const std::string& dir);
// Kill takes the path of kernels without cgroup.kill: freeze, kill each
// process, thaw.
void ForceFreezeKillForTesting(bool force);
// EmptyWait() gives wait instead of kEmptyWait (zero restores it).
void SetEmptyWaitForTesting(std::chrono::milliseconds wait);

}  // namespace run_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_CGROUP_H
