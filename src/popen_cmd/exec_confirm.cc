// The exec confirmation, VPopenCmd::WaitChildToExec and the watch of a
// forked child of an open (WatchForkedChild), on one schedule that kills a
// child still not executed after about 11 s; and the helpers it uses,
// GetCmdPath, ConvertToAbsolutePath and GetClockMonoMSec.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vantix/internal/spawn.h>
#include <vantix/popen_cmd.h>
#include <vantix/proc_stat.h>

namespace vantix {

namespace {

// A child normally executes within a few ms: confirm it at once without spinning.
constexpr int kCheckPauseMs = 4;
constexpr useconds_t kCheckPauseUsec = kCheckPauseMs * 1000;
// A loaded machine may delay the exec this long: keep checking often until then.
constexpr uint64_t kFastPhaseMsec = 1000;
// After that the child is likely stuck: check it now and then, not every few ms.
constexpr unsigned kLatePauseSec = 1;
constexpr int kLatePauseMs = kLatePauseSec * 1000;
// Ten more seconds of grace before a stuck copy is killed, about 11 s in all.
constexpr int kLateChecks = 10;
// The area the program's path is read into: paths of up to 510 bytes fit.
constexpr size_t kExePathArea = 512;

// Identity of an executable file, as reached through a /proc exe link.
struct ExeId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
};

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

// Whether process pid runs the executable exe (false when it cannot be told).
bool RunsExecutable(int pid, const ExeId& exe) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ExeId now = ExeIdOf(link.c_str());
  return now.valid && exe.valid && now.dev == exe.dev && now.ino == exe.ino;
}

// The confirmation's schedule, for both watches: look() says whether the
// child is settled (executed, gone, or nothing more to learn), pause(ms)
// waits that long or until there is news. Looks every kCheckPauseMs for
// the first kFastPhaseMsec, then every kLatePauseMs; false once kLateChecks
// late looks have found it still unsettled (the caller kills it).
template <typename Look, typename Pause>
bool FollowSchedule(Look look, Pause pause) {
  const uint64_t start = GetClockMonoMSec();
  int lateChecks = 0;
  while (!look()) {
    if (GetClockMonoMSec() - start <= kFastPhaseMsec) {
      pause(kCheckPauseMs);
      continue;
    }
    if (++lateChecks > kLateChecks) return false;
    pause(kLatePauseMs);
  }
  return true;
}

}  // namespace

std::string ConvertToAbsolutePath(const char* path) {
  // realpath may produce up to PATH_MAX bytes; let it allocate and refuse
  // what would not fit the 2048-byte limit paths are held to here.
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return std::string();
  std::string result;
  if (std::strlen(resolved) < 2048) result = resolved;
  std::free(resolved);
  return result;
}

uint64_t GetClockMonoMSec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

std::string VPopenCmd::GetCmdPath() {
  char text[kExePathArea] = {0};
  // One byte is kept for the terminator; a link that fills all the rest
  // may have been cut, so it counts as too long.
  const ssize_t n = readlink("/proc/self/exe", text, kExePathArea - 1);
  if (n < 0 || n >= static_cast<ssize_t>(kExePathArea - 1)) {
    // A full area means the link may have been cut: readlink itself
    // succeeded, so errno would be stale.
    const int err = n < 0 ? errno : ENAMETOOLONG;
    setErr("readlink error:%d,%s", err, std::strerror(err));
    return std::string();
  }
  return std::string(text);
}

// This program's path, for the messages only: whether the child still runs
// this program never depends on it, so a program whose file was replaced or
// removed since it started (its link reads "... (deleted)") is confirmed
// like any other.
std::string VPopenCmd::SelfPathForMessages() {
  const std::string self = GetCmdPath();
  const std::string resolved = ConvertToAbsolutePath(self.c_str());
  return resolved.empty() ? self : resolved;
}

// On its own, outside an open, the executable's identity is all there is to
// know the child by.
void VPopenCmd::WaitChildToExec() {
  const std::string self = SelfPathForMessages();
  const ExeId selfId = ExeIdOf("/proc/self/exe");
  usleep(kCheckPauseUsec);
  VCProcStat stat;
  const auto settled = [&] {
    if (!GetProcStat(childPid, stat)) return true;
    if (stat.GetPpid() != getpid()) {
      setErr("curBin:%s,getpid:%lu != stat:%s\n", self.c_str(),
             static_cast<unsigned long>(getpid()), stat.String().c_str());
      return true;
    }
    return !RunsExecutable(childPid, selfId);
  };
  const auto pause = [](int ms) {
    if (ms < kLatePauseMs) {
      usleep(static_cast<useconds_t>(ms) * 1000);
    } else {
      sleep(kLatePauseSec);
    }
  };
  if (!FollowSchedule(settled, pause)) KillChildThatNeverExecuted(stat);
}

// The end of the schedule: a child that has not executed by now is killed.
void VPopenCmd::KillChildThatNeverExecuted(VCProcStat& stat) {
  const int ret = SignalChild(SIGKILL);
  if (ret == 0) execWaitKilled = true;
  setErr("child stat:%s is waiting too long,kill ret:%d \n", stat.String().c_str(), ret);
}

// The same schedule for a forked child of an open, whose watch channel
// wakes the wait at its exec: no fixed pause before the first answer.
bool VPopenCmd::WatchForkedChild(spawn_internal::SpawnedChild& child) {
  using spawn_internal::ExecState;
  VCProcStat stat;
  if (GetProcStat(childPid, stat) && stat.GetPpid() != getpid()) {
    setErr("curBin:%s,getpid:%lu != stat:%s\n", SelfPathForMessages().c_str(),
           static_cast<unsigned long>(getpid()), stat.String().c_str());
  }
  const auto settled = [&child] { return child.AwaitExec(0) != ExecState::kPending; };
  const auto pause = [&child](int ms) { child.AwaitExec(ms); };
  if (FollowSchedule(settled, pause)) return true;
  // A record that cannot be read now keeps what it showed last.
  (void)GetProcStat(childPid, stat);
  KillChildThatNeverExecuted(stat);
  return false;
}

}  // namespace vantix
