// The command pipe object: the open as a sequence of steps, and closing,
// killing and destruction.
#include <vantix/popen_cmd.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <vantix/internal/spawn.h>
#include <vantix/proc_stat.h>

namespace vantix {

using popen_internal::CloseIfOpen;

VPopenCmd::VPopenCmd(uint64_t killOnClose) : killOnClose(killOnClose) {}

VPopenCmd::~VPopenCmd() {
  Close(false);
  CloseIfOpen(execWatchFd_);
}

bool VPopenCmd::OpenCmd(const char* cmd, const char* mode, bool waitExec) {
  return openImp(cmd, mode, waitExec);
}

bool VPopenCmd::openImp(const char* cmd, const char* mode, bool waitExec) {
  OpenPlan plan;
  const bool started = ParseMode(mode, plan) && MakePipes(plan) &&
                       StartChild(cmd, waitExec, plan) && MakeParentStreams(plan);
  if (!started) {
    AbandonOpen(plan);
    return false;
  }
  this->cmd = cmd;
  return ConfirmExec(waitExec);
}

bool VPopenCmd::ParseMode(const char* mode, OpenPlan& plan) {
  for (const char* m = mode; *m != '\0'; ++m) {
    switch (*m) {
      case 'r': plan.doRead = true; break;
      case 'w': plan.doWrite = true; break;
      case '2': plan.mixStderr = true; break;
      case 'e': break;  // close-on-exec is always applied
      default:
        setErr("unknown mode:%s", mode);
        return false;
    }
  }
  if (!plan.doRead && !plan.doWrite) {
    setErr("mode must have read or write read[%d]/write[%d] op,mode:%s", plan.doRead ? 1 : 0,
           plan.doWrite ? 1 : 0, mode);
    return false;
  }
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

// Closes every end the open still holds and stops and reaps a child it
// started. A read stream already made stays with the object, as does a
// child started by an earlier open.
void VPopenCmd::AbandonOpen(OpenPlan& plan) {
  plan.CloseEnds();
  CloseIfOpen(execWatchFd_);
  if (plan.childStarted) StopAndReapChild();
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
