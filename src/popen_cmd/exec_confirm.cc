// The exec confirmation: watching a forked child until it no longer runs
// this program's image, and killing it when that takes too long.
#include <vantix/internal/exec_confirm.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vantix/internal/spawn.h>
#include <vantix/popen_cmd.h>
#include <vantix/proc_stat.h>

namespace vantix {

namespace {

using popen_internal::CloseIfOpen;

// A child normally executes within a few ms: confirm it at once without spinning.
constexpr useconds_t kCheckPauseUsec = 4000;
// A loaded machine may delay the exec this long: keep checking often until then.
constexpr uint64_t kFastPhaseMsec = 1000;
// After that the child is likely stuck: check it now and then, not every few ms.
constexpr unsigned kLatePauseSec = 1;
// Ten more seconds of grace before a stuck copy is killed, about 11 s in all.
constexpr int kLateChecks = 10;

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

// The pipe reads end-of-file (POLLHUP) once no copy of its write end is
// left: the forked child's copy goes away when it executes or dies.
bool WatchPipeStillHeld(int watchFd) {
  struct pollfd pfd = {watchFd, POLLIN, 0};
  int n;
  do {
    n = poll(&pfd, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

// True while `pid` is still the forked copy of this program. Names cannot
// tell: a program may itself be called "sh", be started through a link
// under another name, or be what the command executes next. So two facts
// are used: the watch pipe says whether the child has executed anything
// since the fork, and the child's executable must still be this one (which
// also covers a watch pipe held open by another thread's fork).
bool ChildStillForkedCopy(int pid, int watchFd, const ExeId& self) {
  if (watchFd >= 0 && !WatchPipeStillHeld(watchFd)) return false;
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/exe", pid);
  const ExeId child = ExeIdOf(link);
  return child.valid && self.valid && child.dev == self.dev && child.ino == self.ino;
}

}  // namespace

namespace popen_internal {

void OpenExecWatchPipe(int (&watch)[2]) {
  if (pipe2(watch, O_CLOEXEC) != 0) {
    watch[0] = watch[1] = -1;
    return;
  }
  watch[0] = AboveStandardFds(watch[0]);
  watch[1] = AboveStandardFds(watch[1]);
  if (watch[0] < 0 || watch[1] < 0) {
    CloseIfOpen(watch[0]);
    CloseIfOpen(watch[1]);
  }
}

}  // namespace popen_internal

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
  ssize_t n = readlink("/proc/self/exe", text, 511);
  if (n < 0 || n > 510) {
    setErr("readlink error:%d,%s", errno, std::strerror(errno));
    return std::string();
  }
  return std::string(text);
}

// Watches the forked child until it no longer runs this program's image:
// every kCheckPauseUsec for the first kFastPhaseMsec, then every
// kLatePauseSec; after kLateChecks late checks a child that is still the
// copy is killed and execWaitKilled set.
void VPopenCmd::WaitChildToExec() {
  const std::string self = ConvertToAbsolutePath(GetCmdPath().c_str());
  if (self.empty()) return;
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
    if (!ChildStillForkedCopy(childPid, execWatchFd_, selfId)) return;
    if (GetClockMonoMSec() - start <= kFastPhaseMsec) {
      usleep(kCheckPauseUsec);
      continue;
    }
    if (++lateChecks > kLateChecks) {
      int ret = kill(childPid, SIGKILL);
      if (ret == 0) execWaitKilled = true;
      setErr("child stat:%s is waiting too long,kill ret:%d \n", stat.String().c_str(), ret);
      return;
    }
    sleep(kLatePauseSec);
  }
}

// The open's last step. An object whose confirmation has ever killed a
// child fails the open, after closing it and waiting for its child.
bool VPopenCmd::ConfirmExec(bool waitExec) {
  if (waitExec) WaitChildToExec();
  CloseIfOpen(execWatchFd_);
  if (!execWaitKilled) return true;
  Close(false);
  return false;
}

}  // namespace vantix
