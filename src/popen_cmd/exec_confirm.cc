// The exec confirmation: watching a new child until it no longer runs this
// program, and killing it when that takes too long.
#include <signal.h>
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

using popen_internal::ExeId;
using popen_internal::ExeIdOf;
using popen_internal::SpawnedChild;

// A child normally executes within a few ms: confirm it at once without spinning.
constexpr useconds_t kCheckPauseUsec = 4000;
// A loaded machine may delay the exec this long: keep checking often until then.
constexpr uint64_t kFastPhaseMsec = 1000;
// After that the child is likely stuck: check it now and then, not every few ms.
constexpr unsigned kLatePauseSec = 1;
// Ten more seconds of grace before a stuck copy is killed, about 11 s in all.
constexpr int kLateChecks = 10;

// True while `pid` still runs this program. During an open, the child's
// own signal says so (see spawn.h); a names-based rule could not tell, as
// a program may itself be called "sh", be started through a link under
// another name, or be what the command executes next. Called on its own,
// the executable's identity is all there is.
bool StillThisProgram(int pid, const SpawnedChild* child, const ExeId& self) {
  return child != nullptr ? child->StillBeforeExec() : popen_internal::RunsExecutable(pid, self);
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
  char text[512] = {0};
  const ssize_t n = readlink("/proc/self/exe", text, 511);
  if (n < 0 || n > 510) {
    // A full area means the link may have been cut: readlink itself
    // succeeded, so errno would be stale.
    const int err = n < 0 ? errno : ENAMETOOLONG;
    setErr("readlink error:%d,%s", err, std::strerror(err));
    return std::string();
  }
  return std::string(text);
}

void VPopenCmd::WaitChildToExec() { WatchChildUntilExec(nullptr); }

// Checks every kCheckPauseUsec for the first kFastPhaseMsec, then every
// kLatePauseSec; after kLateChecks late checks a child that still runs this
// program is killed and execWaitKilled set.
void VPopenCmd::WatchChildUntilExec(const SpawnedChild* child) {
  // The program's path serves the messages only. Whether the child still
  // runs this program never depends on it, so a program whose file was
  // replaced or removed since it started (its link reads "... (deleted)")
  // is confirmed like any other.
  std::string self = GetCmdPath();
  const std::string resolved = ConvertToAbsolutePath(self.c_str());
  if (!resolved.empty()) self = resolved;
  const ExeId selfId = ExeIdOf("/proc/self/exe");
  // A child that runs in this process's memory must be watched to its exec
  // or its end whatever /proc says: its stack is ours to free only then.
  const bool mustWatch = child != nullptr && child->SharesMemory();

  usleep(kCheckPauseUsec);
  const uint64_t start = GetClockMonoMSec();
  int lateChecks = 0;
  VCProcStat stat;
  bool procAnswers = true;
  for (;;) {
    if (procAnswers) {
      if (!GetProcStat(childPid, stat)) {
        if (!mustWatch || !child->StillBeforeExec()) return;
        procAnswers = false;
      } else if (stat.GetPpid() != getpid()) {
        setErr("curBin:%s,getpid:%lu != stat:%s\n", self.c_str(),
               static_cast<unsigned long>(getpid()), stat.String().c_str());
        if (!mustWatch) return;
        procAnswers = false;  // this /proc does not show our child
      }
    }
    if (!StillThisProgram(childPid, child, selfId)) return;
    if (GetClockMonoMSec() - start <= kFastPhaseMsec) {
      usleep(kCheckPauseUsec);
      continue;
    }
    if (++lateChecks > kLateChecks) {
      const int ret = SignalChild(SIGKILL);
      if (ret == 0) execWaitKilled = true;
      setErr("child stat:%s is waiting too long,kill ret:%d \n", stat.String().c_str(), ret);
      return;
    }
    sleep(kLatePauseSec);
  }
}

}  // namespace vantix
