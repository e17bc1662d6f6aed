// Inside the exec_cmd module only: the stateless side of cgroups v2, as
// systemd's cgroup-util keeps it apart from the code that owns a unit.
// Files read and written through a cgroup directory's descriptor (one
// write each, as the kernel takes a cgroup file's value), the processes of
// a cgroup and those below it listed and signalled, the waits on
// cgroup.events, and the discovery of this process's own cgroup v2.
// CommandCgroup (cgroup.h) owns one command's cgroup with these.
//
// Nothing here keeps state; every descriptor opened is close-on-exec and
// closed before the call returns. Calls that can fail return 0 or an errno
// value.
#ifndef VANTIX_INTERNAL_CGROUP_FS_H
#define VANTIX_INTERNAL_CGROUP_FS_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vantix/internal/deadline.h>

namespace vantix {
namespace run_internal {

// How long a removal refused with EBUSY is tried again, once the cgroup
// shows no process: the kernel lets go of the last one's traces shortly
// after it announces the cgroup empty. Between tries, pauses that double up
// to kRemovePauseMax.
constexpr std::chrono::milliseconds kRemoveRetry{1000};
constexpr std::chrono::milliseconds kRemovePauseMax{64};

// openat, close-on-exec, repeated when interrupted; -1 with errno.
int OpenAt(int dirFd, const char* name, int flags);
// The whole contents of fd from its start (cgroup and proc files are made
// anew at each read from offset 0): 0 or errno.
int ReadFromStart(int fd, std::string& out);
int ReadFileAt(int dirFd, const char* name, std::string& out);
// Writes value with one write: 0 or the errno of the open or of the write
// (the kernel's verdict).
int WriteFileAt(int dirFd, const char* name, const std::string& value);
// The number after "key " at the start of a line of text, as in
// cgroup.events and cpu.stat.
bool FindValue(const std::string& text, const char* key, uint64_t& value);

void PauseFor(std::chrono::milliseconds pause);

// The value of key in the cgroup.events file open at eventsFd: 0 or errno.
int ReadEvent(int eventsFd, const char* key, uint64_t& value);
// Reads key of cgroup.events through its open descriptor until it has the
// value want or the deadline passes, sleeping on the file's change
// notification (POLLPRI) between reads: 0, ETIMEDOUT, or the errno of a
// read or of poll.
int WaitForEvent(int eventsFd, const char* key, uint64_t want, Clock::time_point deadline);

// Calls visit(parentFd, name) for every cgroup below the one of dirFd,
// depth first, so that a cgroup comes after those below it. Cgroups that
// go meanwhile are passed over. 0, the errno of the cgroup of dirFd when it
// cannot be listed, or the first error of visit. A loop, not a recursion:
// the depth is the command's to choose.
template <typename Visit>
int ForEachCgroupBelow(int dirFd, const Visit& visit) {
  struct Level {
    DIR* dir;  // its descriptor names the cgroup for openat
    std::string name;
  };
  std::vector<Level> levels;
  // A descriptor of its own: the listing moves its position.
  const int topFd = OpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY);
  DIR* top = topFd < 0 ? nullptr : fdopendir(topFd);
  if (top == nullptr) {
    const int err = errno;
    if (topFd >= 0) close(topFd);
    return err;
  }
  levels.push_back({top, ""});
  int err = 0;
  while (!levels.empty()) {
    const struct dirent* e = err == 0 ? readdir(levels.back().dir) : nullptr;
    if (e == nullptr) {
      // Done with this one: it goes after all below it.
      const std::string name = std::move(levels.back().name);
      closedir(levels.back().dir);
      levels.pop_back();
      if (!levels.empty() && err == 0) err = visit(dirfd(levels.back().dir), name.c_str());
      continue;
    }
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const int childFd = OpenAt(dirfd(levels.back().dir), e->d_name, O_RDONLY | O_DIRECTORY);
    DIR* child = childFd < 0 ? nullptr : fdopendir(childFd);
    if (child == nullptr) {
      if (childFd >= 0) close(childFd);
      continue;
    }
    levels.push_back({child, e->d_name});
  }
  return err;
}

// Appends the ids listed in the cgroup.procs file at name of dirFd; a
// cgroup that went meanwhile lists none.
void AddProcesses(int dirFd, const char* name, std::vector<pid_t>& pids);
// The ids of the processes in the cgroup of dirFd and below it.
void ListProcesses(int dirFd, std::vector<pid_t>& pids);

// Removes the directory name of dirFd, trying again for kRemoveRetry when
// the kernel answers EBUSY: 0 or errno.
int RemoveDirRetrying(int dirFd, const char* name);

// Sends sig to the processes of fresh that are still in the cgroup of
// dirFd once a pidfd holds them, so that an id freed and reused meanwhile
// is never hit; adds those it sent to, to signalled. Where no pidfd can be
// had (before Linux 5.3, no descriptor left), by id, still only to those
// listed again.
void SignalListed(int dirFd, const std::vector<pid_t>& fresh, int sig, std::set<pid_t>& signalled);
// Signals every process listed in the cgroup of dirFd and below, pass by
// pass, until a listing shows none not yet signalled, the deadline passes
// or, where passes is not 0, that many are done. Processes that end stay
// listed a while: a listing of those alone ends the passes.
void SignalEveryListed(int dirFd, int sig, Clock::time_point deadline, int passes);

// The directory of this process's own cgroup v2: the path of the "0::" line
// of <procSelf>/cgroup, below the cgroup2 mount of <procSelf>/mountinfo
// whose root holds it (a mount of the whole hierarchy is "/"; a mount point
// may be /sys/fs/cgroup, or /sys/fs/cgroup/unified in a hybrid layout). A
// mount that a later mount at the same point covers is passed over.
struct FoundCgroup {
  // 0 with dir set; EOPNOTSUPP when there is no "0::" line or no cgroup2
  // mount, ENOENT when the cgroup is outside every such mount (or outside
  // this cgroup namespace), or the errno of a file that cannot be read;
  // the reason in errorText.
  int error = 0;
  std::string dir;
  std::string errorText;
};
FoundCgroup FindOwnCgroup2(const std::string& procSelf);

}  // namespace run_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_CGROUP_FS_H
