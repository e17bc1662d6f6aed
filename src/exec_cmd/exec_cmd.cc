// ExecuteCmd: one command run to its end through the command pipe.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <vantix/error_base.h>
#include <vantix/exec_cmd.h>
#include <vantix/internal/pidfd.h>
#include <vantix/popen_cmd.h>

namespace vantix {

namespace {

// How much of a failed command's output the failure text shows.
constexpr size_t kOutputKept = 1024;

using popen_internal::ChildId;

// One non-blocking look at the child. True when the wait is over: the child
// was reaped (status: exit code, or the signal's number, or the raw wait
// status) or cannot be waited for (status -1 or -errno, reason in msg).
// False while it runs.
bool CheckPidStatus(const ChildId& child, int& status, char* msg) {
  if (child.pid <= 0) {
    std::snprintf(msg, kMessageSize, "pid: %d is not Positive", child.pid);
    status = -1;
    return true;
  }
  int raw = 0;
  const int r = popen_internal::ReapChild(child, true, raw);
  if (r == 0) return false;
  if (r < 0) {
    const int err = errno;
    std::snprintf(msg, kMessageSize, "waitpid %d failed: %d,%s", child.pid, err,
                  std::strerror(err));
    status = -err;
    return true;
  }
  if (WIFEXITED(raw)) {
    status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status = WTERMSIG(raw);
  } else {
    status = raw;
  }
  return true;
}

// The command's combined output while it runs: the first 1024 bytes are
// kept for the failure text, the rest is drained and dropped so the command
// never blocks on a full pipe.
class OutputSample {
 public:
  // The command pipe's own read descriptor is made non-blocking under its
  // stream: the object is ExecuteCmd's alone, and nothing reads the stream.
  explicit OutputSample(int fd) : fd_(fd) {
    if (fd_ >= 0) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }

  int Fd() const { return eof_ ? -1 : fd_; }

  // Reads what the pipe holds now, without blocking. Kept bytes are read
  // straight into place; the rest passes through a scratch area kept small
  // so that callers on small thread stacks are safe.
  void Drain() {
    char scratch[4096];
    while (!eof_) {
      const bool keeping = size_ < sizeof(kept_);
      char* const into = keeping ? kept_ + size_ : scratch;
      const size_t room = keeping ? sizeof(kept_) - size_ : sizeof(scratch);
      const ssize_t n = read(fd_, into, room);
      if (n > 0) {
        if (keeping) size_ += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      eof_ = true;  // end of output, or a pipe that cannot be read any more
      return;
    }
  }

  // As text: up to the first NUL byte.
  std::string Text() const { return std::string(kept_, strnlen(kept_, size_)); }

 private:
  int fd_;
  bool eof_ = false;
  char kept_[kOutputKept];
  size_t size_ = 0;
};

// Waits until the child has ended or cannot be waited for, reading its
// output meanwhile. The pidfd becomes readable when the child ends, so its
// end is noticed at once; each round waits at most one second.
void WaitForChild(const ChildId& child, int& status, char* msg, OutputSample& output) {
  int idleMs = 1;  // without a pidfd, back off from 1 ms to 1 s
  while (!CheckPidStatus(child, status, msg)) {
    struct pollfd fds[2] = {{output.Fd(), POLLIN, 0}, {child.pidFd, POLLIN, 0}};
    int timeoutMs = 1000;
    if (child.pidFd < 0 && output.Fd() < 0) {
      timeoutMs = idleMs;
      idleMs = std::min(idleMs * 2, 1000);
    }
    if (poll(fds, 2, timeoutMs) > 0 && fds[0].revents != 0) output.Drain();
  }
}

// Steps after the open: waits for the child and gives ExecuteCmd's result.
// Out of line so that its buffers are not on the stack during the open,
// the deepest part of the call.
__attribute__((noinline)) bool WaitAndReport(VPopenCmd& cmd, std::string& failText) {
  const ChildId child = popen_internal::ChildAccess::Id(cmd);
  int status = 0;
  char msg[kMessageSize] = {0};
  OutputSample output(cmd.GetReadFd());
  WaitForChild(child, status, msg, output);
  // What a background process still holding the pipe wrote so far, and no
  // more: its end is not waited for.
  if (status > 0) output.Drain();
  // The child is reaped (or cannot be waited for): the object forgets it,
  // so that its destructor never waits on an id that may by then name
  // another thread's child.
  cmd.Close(true);

  if (status > 0) {
    failText = string_sprintf("execute cmd failed: [%d],%s", status, output.Text().c_str());
    return true;
  }
  if (status < 0) {
    failText = string_sprintf("get execute cmd state failed: [%d],%s", -status, msg);
    return true;
  }
  return false;
}

}  // namespace

bool ExecuteCmd(const std::string& cmdLine, std::string& failText) {
  // The shell takes one zero-terminated text: it would run only the part
  // before a zero byte, and report success for what it never ran.
  const size_t zero = cmdLine.find('\0');
  if (zero != std::string::npos) {
    failText = string_sprintf("open cmd %s failed: command line has a zero byte at offset %zu\n",
                              cmdLine.c_str(), zero);
    return true;
  }
  VPopenCmd cmd(0);
  if (!cmd.OpenCmd(cmdLine.c_str(), "re2", true)) {
    failText = string_sprintf("open cmd %s failed: %s\n", cmdLine.c_str(), cmd.getErr());
    return true;
  }
  return WaitAndReport(cmd, failText);
}

}  // namespace vantix
