#include "vantix/popen_cmd.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "vantix/buffer.h"

namespace vantix {

namespace {

constexpr char kShell[] = "/bin/sh";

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

// Moves a descriptor above 2 (keeping close-on-exec) so that it can never be
// mistaken for, or clobbered as, a standard descriptor in the child.
int AboveStandardFds(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Everything the child needs, prepared before the fork: the child must not
// allocate.
struct ChildPlan {
  int outputEnd = -1;  // becomes the child's standard output
  int inputEnd = -1;   // becomes the child's standard input
  bool mixStderr = false;
  int pipeEnds[4] = {-1, -1, -1, -1};  // all ends, closed in the child
  char argSh[3] = "sh";
  char argC[3] = "-c";
  char* argv[4] = {argSh, argC, nullptr, nullptr};
  const sigset_t* restoreMask = nullptr;  // set when sharing the parent's memory
};

// The child's side, up to the shell. Only async-signal-safe calls; never
// returns.
[[noreturn]] void ExecShell(const ChildPlan& plan) {
  if (plan.outputEnd >= 0) dup2(plan.outputEnd, 1);
  if (plan.mixStderr && plan.outputEnd >= 0) dup2(plan.outputEnd, 2);
  if (plan.inputEnd >= 0) dup2(plan.inputEnd, 0);
  for (int fd : plan.pipeEnds) {
    if (fd >= 0) close(fd);
  }
  if (plan.inputEnd >= 0) fcntl(0, F_SETFD, 0);
  if (plan.outputEnd >= 0) fcntl(1, F_SETFD, 0);
  if (plan.mixStderr && plan.outputEnd >= 0) fcntl(2, F_SETFD, 0);
  signal(SIGPIPE, SIG_DFL);
  if (plan.restoreMask != nullptr) {
    // Sharing the parent's memory, the child must never run one of its
    // signal handlers: take the default action for caught signals (the
    // exec would reset them anyway) before unblocking.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction sa;
      if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL &&
          sa.sa_handler != SIG_IGN) {
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = 0;
        sigaction(sig, &sa, nullptr);
      }
    }
    sigprocmask(SIG_SETMASK, plan.restoreMask, nullptr);
  }
  execv(kShell, plan.argv);
  _exit(383);  // seen by the parent as 127
}

// fork(), or with shareMemory vfork(): the parent then resumes only once the
// child has executed or died. Signals stay blocked in the parent meanwhile
// so that no handler runs on the shared memory.
pid_t SpawnChild(ChildPlan& plan, bool shareMemory) {
  if (!shareMemory) {
    const pid_t pid = fork();
    if (pid == 0) ExecShell(plan);
    return pid;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  plan.restoreMask = &old;
  const pid_t pid = vfork();
  if (pid == 0) ExecShell(plan);
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

}  // namespace

bool SetFdCloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags == -1) {
    std::fprintf(stderr, "fcntl F_GETFD error:[%d:%s]", errno, std::strerror(errno));
    return false;
  }
  if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) {
    std::fprintf(stderr, "fcntl F_SETFD error:[%d:%s]", errno, std::strerror(errno));
    return false;
  }
  return true;
}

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

VPopenCmd::VPopenCmd(uint64_t killOnClose) : killOnClose(killOnClose) {}

VPopenCmd::~VPopenCmd() {
  Close(false);
  CloseIfOpen(execWatchFd);
}

bool VPopenCmd::GetProcStat(int pid, VCProcStat& stat) {
  Buffer path;
  path.Printf("/proc/%lu/stat", static_cast<unsigned long>(static_cast<long>(pid)));
  Buffer line;
  char msg[1024] = {0};
  if (!ReadBufferFromFile(path.c_str(), line, 1024, msg)) return false;
  return stat.Parse(line.c_str());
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
// every 4 ms during the first second, then once a second; about 11 s after
// the start a child that is still the copy is killed and execWaitKilled set.
void VPopenCmd::WaitChildToExec() {
  const std::string self = ConvertToAbsolutePath(GetCmdPath().c_str());
  if (self.empty()) return;
  const ExeId selfId = ExeIdOf("/proc/self/exe");

  usleep(4000);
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
    if (!ChildStillForkedCopy(childPid, execWatchFd, selfId)) return;
    if (GetClockMonoMSec() - start <= 1000) {
      usleep(4000);
      continue;
    }
    if (++lateChecks > 10) {
      int ret = kill(childPid, SIGKILL);
      if (ret == 0) execWaitKilled = true;
      setErr("child stat:%s is waiting too long,kill ret:%d \n", stat.String().c_str(), ret);
      return;
    }
    sleep(1);
  }
}

void VPopenCmd::CloseAllFdFromVec(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

bool VPopenCmd::OpenCmd(const char* cmd, const char* mode, bool waitExec) {
  return openImp(cmd, mode, waitExec);
}

// A failed open must not leave a stray process or a zombie behind. Once
// reaped, the id is forgotten: it may soon name an unrelated process.
void VPopenCmd::StopAndReapChild() {
  if (childPid <= 0) return;
  kill(childPid, SIGKILL);
  while (waitpid(childPid, nullptr, 0) < 0 && errno == EINTR) {
  }
  childPid = 0;
}

bool VPopenCmd::openImp(const char* cmd, const char* mode, bool waitExec) {
  bool doRead = false;
  bool doWrite = false;
  bool mixStderr = false;
  for (const char* m = mode; *m != '\0'; ++m) {
    switch (*m) {
      case 'r': doRead = true; break;
      case 'w': doWrite = true; break;
      case '2': mixStderr = true; break;
      case 'e': break;  // close-on-exec is always applied
      default:
        setErr("unknown mode:%s", mode);
        return false;
    }
  }
  if (!doRead && !doWrite) {
    setErr("mode must have read or write read[%d]/write[%d] op,mode:%s", doRead ? 1 : 0,
           doWrite ? 1 : 0, mode);
    return false;
  }

  // Pipes are created close-on-exec atomically, so no program started by
  // another thread in between can inherit an end. Pipes with an end at 0, 1
  // or 2 are set aside (still open, so the next pipe gets higher numbers)
  // and closed once both pipes are in place.
  int readPipe[2] = {-1, -1};   // [0] parent's read end, [1] child's output end
  int writePipe[2] = {-1, -1};  // [0] child's input end, [1] parent's write end
  std::vector<int> lowFds;
  auto closePipes = [&]() {
    for (int* fd : {&readPipe[0], &readPipe[1], &writePipe[0], &writePipe[1]}) CloseIfOpen(*fd);
  };
  auto makePipe = [&](int (&fds)[2]) {
    for (;;) {
      if (pipe2(fds, O_CLOEXEC) < 0) {
        setErr("pipe2 error:%d,%s", errno, std::strerror(errno));
        fds[0] = fds[1] = -1;
        return false;
      }
      if (fds[0] > 2 && fds[1] > 2) return true;
      lowFds.push_back(fds[0]);
      lowFds.push_back(fds[1]);
    }
  };
  if ((doRead && !makePipe(readPipe)) || (doWrite && !makePipe(writePipe))) {
    CloseAllFdFromVec(lowFds);
    closePipes();
    return false;
  }
  CloseAllFdFromVec(lowFds);

  // Exec watch pipe: only the child holds the write end, until it executes.
  int watch[2] = {-1, -1};
  if (waitExec && pipe2(watch, O_CLOEXEC) == 0) {
    watch[0] = AboveStandardFds(watch[0]);
    watch[1] = AboveStandardFds(watch[1]);
    if (watch[0] < 0 || watch[1] < 0) {
      CloseIfOpen(watch[0]);
      CloseIfOpen(watch[1]);
    }
  }

  ChildPlan plan;
  plan.outputEnd = readPipe[1];
  plan.inputEnd = writePipe[0];
  plan.mixStderr = mixStderr;
  std::copy(std::begin(readPipe), std::end(readPipe), plan.pipeEnds);
  std::copy(std::begin(writePipe), std::end(writePipe), plan.pipeEnds + 2);
  plan.argv[2] = const_cast<char*>(cmd);

  // The exec confirmation watches a forked copy; without it the child may
  // borrow our memory until it executes, which costs far less than a copy.
  childPid = SpawnChild(plan, !waitExec);
  if (childPid < 0) {
    const int err = errno;
    closePipes();
    CloseIfOpen(watch[0]);
    CloseIfOpen(watch[1]);
    setErr("fork error:%d:%s", err, std::strerror(err));
    return false;
  }

  CloseIfOpen(watch[1]);
  execWatchFd = watch[0];
  auto abandonChild = [&]() {
    CloseIfOpen(execWatchFd);
    StopAndReapChild();
    return false;
  };

  if (doRead) {
    readFp = fdopen(readPipe[0], "r");
    if (readFp == nullptr) {
      const int err = errno;
      setErr("fdopen parent_end:%d,mode:r is error:%d:%s", readPipe[0], err, std::strerror(err));
      closePipes();
      return abandonChild();
    }
    CloseIfOpen(readPipe[1]);
    readFd = readPipe[0];
  }
  if (doWrite) {
    writeFp = fdopen(writePipe[1], "w");
    if (writeFp == nullptr) {
      const int err = errno;
      setErr("fdopen parent_end:%d,mode:w is error:%d:%s", writePipe[1], err, std::strerror(err));
      CloseIfOpen(writePipe[0]);
      CloseIfOpen(writePipe[1]);
      return abandonChild();
    }
    CloseIfOpen(writePipe[0]);
    writeFd = writePipe[1];
  }
  this->cmd = cmd;

  if (waitExec) WaitChildToExec();
  CloseIfOpen(execWatchFd);
  if (execWaitKilled) {
    Close(false);
    return false;
  }
  return true;
}

int VPopenCmd::Close(bool noWait) {
  if (readFp == nullptr && writeFp == nullptr) return 0;
  CloseReadFp();
  CloseWriteFp();

  int status = 256;  // as if the child had exited with 1
  if (childPid <= 0) return 0;
  if (killOnClose != 0) {
    if (KillChildExecClose(getpid())) {
      std::fprintf(stderr, "kill sub pid:%ld success\n", static_cast<long>(childPid));
    } else {
      std::fprintf(stderr, "kill sub pid:%ld error:%s\n", static_cast<long>(childPid), getErr());
    }
  }
  if (noWait) {
    status = 0;
  } else {
    while (waitpid(childPid, &status, 0) < 0) {
      if (errno != EINTR) {
        status = 256;
        break;
      }
    }
  }
  childPid = 0;
  return (status >> 8) & 0xff;
}

void VPopenCmd::CloseReadFp() {
  if (readFp == nullptr) return;
  std::fclose(readFp);
  readFp = nullptr;
  readFd = -1;
}

void VPopenCmd::CloseWriteFp() {
  if (writeFp == nullptr) return;
  std::fclose(writeFp);
  writeFp = nullptr;
  writeFd = -1;
}

bool VPopenCmd::KillChildExecClose(int fatherPid) {
  VCProcStat stat;
  if (!GetProcStat(childPid, stat)) {
    setErr("%s", stat.getErr());
    return false;
  }
  if (stat.GetPpid() != fatherPid) {
    setErr("get child proc stat is:%s,not match fater pid:%ld", stat.String().c_str(),
           static_cast<long>(fatherPid));
    return false;
  }
  if (kill(childPid, SIGKILL) < 0) {
    setErr("kill child pid:%ld error:%d,%s", static_cast<long>(childPid), errno,
           std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace vantix
