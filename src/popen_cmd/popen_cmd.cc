// The command pipe object: the whole open as a sequence of steps, and
// closing, killing and destruction; and its descriptor helpers,
// SetFdCloexec and CloseAllFdFromVec.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <vantix/internal/fd_util.h>
#include <vantix/internal/pidfd.h>
#include <vantix/internal/spawn.h>
#include <vantix/popen_cmd.h>
#include <vantix/proc_stat.h>

namespace vantix {

using spawn_internal::CloseIfOpen;

// What one open asks for and what it holds until it hands it on. An end is
// -1 when it was not made or has been handed on (to a stream, to the
// object), so that a failed open closes exactly what is left.
struct VPopenCmd::OpenPlan {
  bool doRead = false;
  bool doWrite = false;
  bool mixStderr = false;
  int readPipe[2] = {-1, -1};   // [0] parent's read end, [1] child's output end
  int writePipe[2] = {-1, -1};  // [0] child's input end, [1] parent's write end
  // Last, so that it goes first: it outlives no end, and waits, if need
  // be, until the child has left this process's memory.
  spawn_internal::SpawnedChild child;

  void CloseEnds() {
    for (int* fd : {&readPipe[0], &readPipe[1], &writePipe[0], &writePipe[1]}) CloseIfOpen(*fd);
  }
};

VPopenCmd::VPopenCmd(uint64_t killOnClose) : killOnClose(killOnClose) {}

VPopenCmd::~VPopenCmd() {
  Close(false);
  if (childPidFd_ >= 0) close(childPidFd_);
}

bool VPopenCmd::OpenCmd(const char* cmd, const char* mode, bool waitExec) {
  return openImp(cmd, mode, waitExec);
}

bool VPopenCmd::openImp(const char* cmd, const char* mode, bool waitExec) {
  OpenPlan plan;
  const bool started =
      ParseMode(mode, plan) && MakePipes(plan) && StartChild(cmd, plan) && MakeParentStreams(plan);
  if (!started) {
    AbandonOpen(plan);
    return false;
  }
  this->cmd = cmd;
  return ConfirmExec(waitExec, plan.child);
}

bool VPopenCmd::ParseMode(const char* mode, OpenPlan& plan) {
  for (const char* m = mode; *m != '\0'; ++m) {
    switch (*m) {
      case 'r': plan.doRead = true; break;
      case 'w': plan.doWrite = true; break;
      case '2': plan.mixStderr = true; break;
      case 'e': break;  // close-on-exec is always applied
      default: setErr("unknown mode:%s", mode); return false;
    }
  }
  if (!plan.doRead && !plan.doWrite) {
    setErr("mode must have read or write read[%d]/write[%d] op,mode:%s", plan.doRead ? 1 : 0,
           plan.doWrite ? 1 : 0, mode);
    return false;
  }
  return true;
}

// Both pipes with every end above 2, so that 0, 1 and 2, if they were free,
// are free again afterwards.
bool VPopenCmd::MakePipes(OpenPlan& plan) {
  int err = 0;
  if (plan.doRead) err = spawn_internal::MakePipeAboveStandardFds(plan.readPipe);
  if (err == 0 && plan.doWrite) err = spawn_internal::MakePipeAboveStandardFds(plan.writePipe);
  if (err == 0) return true;
  setErr("pipe2 error:%d,%s", err, std::strerror(err));
  return false;
}

bool VPopenCmd::StartChild(const char* command, OpenPlan& plan) {
  static const char* const kPrograms[] = {"/bin/sh", nullptr};
  static char argSh[] = "sh";
  static char argC[] = "-c";
  char* argv[] = {argSh, argC, const_cast<char*>(command), nullptr};
  spawn_internal::SpawnPlan spawn;
  spawn.programs = kPrograms;
  spawn.argv = argv;
  spawn.stdFds[0] = plan.doWrite ? plan.writePipe[0] : spawn_internal::kInheritFd;
  spawn.stdFds[1] = plan.doRead ? plan.readPipe[1] : spawn_internal::kInheritFd;
  // "2" without "r" has no pipe to join: standard error stays as inherited.
  spawn.stdFds[2] = plan.doRead && plan.mixStderr ? plan.readPipe[1] : spawn_internal::kInheritFd;

  spawn_internal::SpawnedChild& child = plan.child;
  if (!child.Start(spawn)) {
    const int err = child.Error();
    if (child.ChannelFailed()) {
      setErr("pipe2 error:%d,%s", err, std::strerror(err));
    } else {
      childPid = -1;
      setErr("fork error:%d:%s", err, std::strerror(err));
    }
    return false;
  }
  childPid = child.Pid();
  CloseIfOpen(childPidFd_);
  childPidFd_ = child.TakePidFd();
  return true;
}

namespace {

// Makes the parent's stream on its end of `pipe` (index `parentSide`) and
// closes the child's end, which from now on the child alone holds. False,
// with the reason in `owner`, when the stream cannot be made.
bool AdoptPipe(ErrorBase& owner, int (&pipe)[2], int parentSide, const char* mode, FILE*& fp,
               int& fd) {
  fp = fdopen(pipe[parentSide], mode);
  if (fp == nullptr) {
    const int err = errno;
    owner.setErr("fdopen parent_end:%d,mode:%s is error:%d:%s", pipe[parentSide], mode, err,
                 std::strerror(err));
    return false;
  }
  fd = std::exchange(pipe[parentSide], -1);
  CloseIfOpen(pipe[1 - parentSide]);
  return true;
}

}  // namespace

bool VPopenCmd::MakeParentStreams(OpenPlan& plan) {
  return (!plan.doRead || AdoptPipe(*this, plan.readPipe, 0, "r", readFp, readFd)) &&
         (!plan.doWrite || AdoptPipe(*this, plan.writePipe, 1, "w", writeFp, writeFd));
}

// The open's last step. A child that shared this process's memory has
// executed (or ended) by now: the kernel held this thread until then. A
// forked one is watched when asked, and killed when it does not execute in
// time. An object whose confirmation has ever killed a child fails the
// open, after closing it and waiting for its child.
bool VPopenCmd::ConfirmExec(bool waitExec, spawn_internal::SpawnedChild& child) {
  if (waitExec && !child.SharedMemory() && !WatchForkedChild(child) && !execWaitKilled) {
    // A child that could not be killed: the open fails all the same, and
    // no wait is made for a child that may never end.
    CloseReadFp();
    CloseWriteFp();
    ForgetChild();
    return false;
  }
  if (!execWaitKilled) return true;
  Close(false);
  return false;
}

// Closes every end the open still holds and stops and reaps a child it
// started. A read stream already made stays with the object, as does a
// child started by an earlier open.
void VPopenCmd::AbandonOpen(OpenPlan& plan) {
  plan.CloseEnds();
  if (plan.child.Started()) StopAndReapChild();
}

// A failed open must not leave a stray process or a zombie behind.
void VPopenCmd::StopAndReapChild() {
  if (childPid <= 0) return;
  SignalChild(SIGKILL);
  WaitChild();
  ForgetChild();
}

int VPopenCmd::SignalChild(int sig) {
  return spawn_internal::SignalChild({childPid, childPidFd_}, sig);
}

int VPopenCmd::WaitChild() {
  int status = 0;
  return spawn_internal::ReapChild({childPid, childPidFd_}, false, status) == 1 ? status : -1;
}

void VPopenCmd::ForgetChild() {
  childPid = 0;
  if (childPidFd_ >= 0) close(childPidFd_);
  childPidFd_ = -1;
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
    const int waited = WaitChild();
    if (waited >= 0) status = waited;
  }
  ForgetChild();
  return (status >> 8) & 0xff;
}

void VPopenCmd::CloseReadFp() {
  if (readFp == nullptr) return;
  // A read stream has nothing to flush: its close loses nothing.
  (void)std::fclose(readFp);
  readFp = nullptr;
  readFd = -1;
}

void VPopenCmd::CloseWriteFp() {
  if (writeFp == nullptr) return;
  // The close flushes what the caller wrote last; when that fails (the
  // child reads no more: EPIPE) those bytes are lost, and the descriptor
  // is released all the same. There is no one to tell: this returns
  // nothing, the message area is not this call's to change, and Close()
  // reports the command's own end. A caller who must know that its input
  // reached the pipe whole checks fflush(writeFp) first.
  (void)std::fclose(writeFp);
  writeFp = nullptr;
  writeFd = -1;
}

bool VPopenCmd::KillChildExecClose(int fatherPid) {
  VCProcStat stat;
  if (spawn_internal::ProcShowsThisProcess()) {
    if (!GetProcStat(childPid, stat)) {
      setErr("%s", stat.getErr());
      return false;
    }
    if (stat.GetPpid() != fatherPid) {
      setErr("get child proc stat is:%s,not match fater pid:%ld", stat.String().c_str(),
             static_cast<long>(fatherPid));
      return false;
    }
  } else if (childPidFd_ < 0 || fatherPid != getpid()) {
    // Nothing can vouch for the process. Where there is a pidfd, it proves
    // without /proc that the process is this object's child, whose parent
    // is this process.
    setErr("%s", stat.getErr());
    return false;
  }
  if (SignalChild(SIGKILL) < 0) {
    const int err = errno;
    setErr("kill child pid:%ld error:%d,%s", static_cast<long>(childPid), err, std::strerror(err));
    return false;
  }
  return true;
}

bool SetFdCloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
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

void VPopenCmd::CloseAllFdFromVec(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

}  // namespace vantix
