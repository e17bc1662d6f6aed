// The exec confirmation: watching a new child until it no longer runs this
// program, and killing it when that takes too long.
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
// know the child by. Checks every kCheckPauseUsec for the first
// kFastPhaseMsec, then every kLatePauseSec; after kLateChecks late checks a
// child that still runs this program is killed and execWaitKilled set.
void VPopenCmd::WaitChildToExec() {
  const std::string self = SelfPathForMessages();
  const ExeId selfId = ExeIdOf("/proc/self/exe");
  usleep(kCheckPauseUsec);
  const uint64_t start = GetClockMonoMSec();
  int lateChecks = 0;
  VCProcStat stat;
  for (;;) {
    if (!GetProcStat(childPid, stat)) return;
    if (stat.GetPpid() != getpid()) {
      setErr("curBin:%s,getpid:%lu != stat:%s\n", self.c_str(),
             static_cast<unsigned long>(getpid()), stat.String().c_str());
      return;
    }
    if (!RunsExecutable(childPid, selfId)) return;
    if (GetClockMonoMSec() - start <= kFastPhaseMsec) {
      usleep(kCheckPauseUsec);
      continue;
    }
    if (++lateChecks > kLateChecks) {
      KillChildThatNeverExecuted(stat);
      return;
    }
    sleep(kLatePauseSec);
  }
}

// The end of the schedule: a child that has not executed by now is killed.
void VPopenCmd::KillChildThatNeverExecuted(VCProcStat& stat) {
  const int ret = SignalChild(SIGKILL);
  if (ret == 0) execWaitKilled = true;
  setErr("child stat:%s is waiting too long,kill ret:%d \n", stat.String().c_str(), ret);
}

// The same schedule for a forked child of an open, whose watch channel
// wakes the wait at its exec: no fixed pause before the first answer.
bool VPopenCmd::WatchForkedChild(popen_internal::SpawnedChild& child) {
  using popen_internal::ExecState;
  VCProcStat stat;
  if (GetProcStat(childPid, stat) && stat.GetPpid() != getpid()) {
    setErr("curBin:%s,getpid:%lu != stat:%s\n", SelfPathForMessages().c_str(),
           static_cast<unsigned long>(getpid()), stat.String().c_str());
  }
  const uint64_t start = GetClockMonoMSec();
  int lateChecks = 0;
  while (child.AwaitExec(0) == ExecState::kPending) {
    if (GetClockMonoMSec() - start <= kFastPhaseMsec) {
      child.AwaitExec(kCheckPauseMs);
      continue;
    }
    if (++lateChecks > kLateChecks) {
      // A record that cannot be read now keeps what it showed last.
      (void)GetProcStat(childPid, stat);
      KillChildThatNeverExecuted(stat);
      return false;
    }
    child.AwaitExec(kLatePauseMs);
  }
  return true;
}

}  // namespace vantix
