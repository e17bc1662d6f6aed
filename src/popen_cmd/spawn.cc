// Spawning the command pipe's child: the pipes, fork or vfork, and the
// child's side up to the shell.
#include <vantix/internal/spawn.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include <vantix/internal/exec_confirm.h>
#include <vantix/popen_cmd.h>

namespace vantix {

namespace {

using popen_internal::CloseIfOpen;

constexpr char kShell[] = "/bin/sh";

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

// A pipe with both ends above 2. It is close-on-exec from its creation, so
// no program that another thread starts meanwhile inherits an end. A pipe
// with an end at 0, 1 or 2 is set aside in lowFds, still open so that the
// next pipe gets higher numbers. Returns 0, or the errno of a failed pipe2
// (fds then -1).
int MakePipeAboveStandardFds(int (&fds)[2], std::vector<int>& lowFds) {
  for (;;) {
    if (pipe2(fds, O_CLOEXEC) < 0) {
      const int err = errno;
      fds[0] = fds[1] = -1;
      return err;
    }
    if (fds[0] > 2 && fds[1] > 2) return 0;
    lowFds.push_back(fds[0]);
    lowFds.push_back(fds[1]);
  }
}

}  // namespace

namespace popen_internal {

void CloseIfOpen(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

int AboveStandardFds(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  close(fd);
  errno = saved;
  return moved;
}

}  // namespace popen_internal

void VPopenCmd::OpenPlan::CloseEnds() {
  for (int* fd : {&readPipe[0], &readPipe[1], &writePipe[0], &writePipe[1], &watchPipe[0],
                  &watchPipe[1]}) {
    CloseIfOpen(*fd);
  }
}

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

void VPopenCmd::CloseAllFdFromVec(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// The descriptors set aside as too low are closed once both pipes are in
// place (or one failed): 0, 1 and 2, if they were free, are free again.
bool VPopenCmd::MakePipes(OpenPlan& plan) {
  std::vector<int> lowFds;
  int err = 0;
  if (plan.doRead) err = MakePipeAboveStandardFds(plan.readPipe, lowFds);
  if (err == 0 && plan.doWrite) err = MakePipeAboveStandardFds(plan.writePipe, lowFds);
  CloseAllFdFromVec(lowFds);
  if (err == 0) return true;
  setErr("pipe2 error:%d,%s", err, std::strerror(err));
  return false;
}

// The exec confirmation watches a forked copy; without it the child may
// borrow our memory until it executes, which costs far less than a copy.
bool VPopenCmd::StartChild(const char* command, bool waitExec, OpenPlan& plan) {
  if (waitExec) popen_internal::OpenExecWatchPipe(plan.watchPipe);

  ChildPlan child;
  child.outputEnd = plan.readPipe[1];
  child.inputEnd = plan.writePipe[0];
  child.mixStderr = plan.mixStderr;
  std::copy(std::begin(plan.readPipe), std::end(plan.readPipe), child.pipeEnds);
  std::copy(std::begin(plan.writePipe), std::end(plan.writePipe), child.pipeEnds + 2);
  child.argv[2] = const_cast<char*>(command);

  childPid = SpawnChild(child, !waitExec);
  if (childPid < 0) {
    const int err = errno;
    setErr("fork error:%d:%s", err, std::strerror(err));
    return false;
  }
  plan.childStarted = true;
  // From here only the child holds the watch pipe's write end.
  CloseIfOpen(plan.watchPipe[1]);
  execWatchFd_ = std::exchange(plan.watchPipe[0], -1);
  return true;
}

}  // namespace vantix
