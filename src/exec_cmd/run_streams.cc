// A run's standard streams (see run_streams.h): what the child gets, made
// from the options, and the caller's ends of the pipes.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <vantix/internal/fd_util.h>
#include <vantix/internal/run_streams.h>
#include <vantix/string_sprintf.h>

namespace vantix {
namespace run_internal {

using spawn_internal::CloseIfOpen;

namespace {

void SetNonBlocking(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void SetBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// A blocking open file of its own on the pipe or FIFO fd, for reading or
// writing, where fd is one that does not block (a handle's own pipe end,
// say): through /proc, which opens the pipe anew. -1 where that cannot be
// had.
int ReopenBlocking(int fd, bool forWriting) {
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
    return -1;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Not waiting here for a writer or a reader: opened without blocking,
  // then made blocking.
  const int fresh = open(path.c_str(), (forWriting ? O_WRONLY : O_RDONLY) | O_NONBLOCK | O_CLOEXEC);
  if (fresh >= 0) SetBlocking(fresh);
  return fresh;
}

}  // namespace

RunStreams::~RunStreams() {
  CloseChildSide();
  CloseCallerSide();
}

bool RunStreams::Make(const RunOptionsData& o) {
  bool made = !WantsTerminal(o) || MakeTerminal(o.terminal);
  made = made && MakeInput(o) && MakeOutput(StdStream::kOutput, o.stdoutMode, childFds_[1]);
  if (made && o.stderrMode == Output::kMerge) {
    // "The same as the child's standard output", wherever that leads.
    childFds_[2] = childFds_[1] == spawn_internal::kInheritFd ? 1 : childFds_[1];
  } else if (made) {
    made = MakeOutput(StdStream::kError, o.stderrMode, childFds_[2]);
  }
  made = made && PassFds(o.passFds);
  if (made && master_ >= 0) {
    // What the command shows on its terminal is its output: standard
    // output is no pipe of the run's here (run_plan.cc).
    caller_[1] = {master_, true};
  }
  if (!made) {
    CloseChildSide();
    CloseCallerSide();
  }
  return made;
}

void RunStreams::CloseChildSide() {
  // Standard error may be standard output's very descriptor: closed once.
  // The terminal's slave is held apart.
  if (childFds_[2] == childFds_[1]) childFds_[2] = spawn_internal::kInheritFd;
  for (int& fd : childFds_) {
    if (fd > 2 && fd != slave_) close(fd);
    fd = spawn_internal::kInheritFd;
  }
  for (const spawn_internal::FdMove& move : passed_) close(move.from);
  passed_.clear();
}

void RunStreams::End(StdStream stream) {
  CallerEnd& end = Caller(stream);
  if (end.fd == master_)
    end.fd = -1;
  else
    CloseIfOpen(end.fd);
}

void RunStreams::CloseServed() {
  for (const StdStream stream : {StdStream::kInput, StdStream::kOutput, StdStream::kError}) {
    if (Caller(stream).served) End(stream);
  }
  CloseTerminalSlave();
  CloseIfOpen(master_);
}

void RunStreams::CloseCallerSide() {
  for (const StdStream stream : {StdStream::kInput, StdStream::kOutput, StdStream::kError})
    End(stream);
  CloseTerminalSlave();
  CloseIfOpen(master_);
}

void RunStreams::CloseTerminalSlave() { CloseIfOpen(slave_); }

bool RunStreams::Refuse(StartFailure failure, int err, const std::string& text) {
  failure_ = failure;
  err_ = err;
  errorText_ = text;
  return false;
}

bool RunStreams::OpenForChild(const std::string& path, int flags, const std::string& shown,
                              int& childFd) {
  // Never blocking (a FIFO without a reader or a writer) and never the
  // caller's controlling terminal (a terminal opened by a session leader
  // without one): the child's descriptor is made blocking afterwards.
  childFd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  const int err = childFd < 0 ? errno : spawn_internal::MoveAboveStandardFds(childFd);
  if (err == 0) {
    SetBlocking(childFd);
    return true;
  }
  CloseIfOpen(childFd);
  childFd = spawn_internal::kInheritFd;
  return Refuse(StartFailure::kOpen, err,
                string_sprintf("cannot open %s: %s", shown.c_str(), std::strerror(err)));
}

bool RunStreams::MakePipe(int (&fds)[2]) {
  const int err = spawn_internal::MakePipeAboveStandardFds(fds);
  return err == 0 || Refuse(StartFailure::kPipe, err,
                            string_sprintf("cannot make a pipe: %s", std::strerror(err)));
}

// A standard stream from a descriptor of the caller's: the same open file,
// except a pipe that does not block (a handle's kPipe end handed to the
// next command, as a pipeline is built by hand), whose open file is
// shared: the command would meet EAGAIN. It gets one of its own, blocking,
// on the same pipe; the caller's stays as it was.
bool RunStreams::DupForChild(int fd, bool forWriting, int& childFd) {
  childFd = ReopenBlocking(fd, forWriting);
  if (childFd >= 0 && spawn_internal::MoveAboveStandardFds(childFd) == 0) return true;
  CloseIfOpen(childFd);
  childFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (childFd >= 0) return true;
  const int err = errno;
  childFd = spawn_internal::kInheritFd;
  return Refuse(StartFailure::kOpen, err,
                string_sprintf("cannot use descriptor %d: %s", fd, std::strerror(err)));
}

// A pseudo-terminal of the command's own, as posix_openpt(3) makes one, at
// the size and in the mode asked for: set here, on the terminal, so that
// the child has nothing to do but take it as its session's.
bool RunStreams::MakeTerminal(const TerminalOptions& t) {
  const auto refused = [this](const char* what) {
    const int err = errno;
    return Refuse(StartFailure::kOpen, err,
                  string_sprintf("cannot %s: %s", what, std::strerror(err)));
  };
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) return refused("open a terminal");
  int err = spawn_internal::MoveAboveStandardFds(master_);
  if (err != 0) {
    errno = err;
    return refused("open a terminal");
  }
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) return refused("unlock the terminal");
  err = ptsname_r(master_, name, sizeof(name));
  if (err != 0) {
    errno = err;
    return refused("name the terminal");
  }
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return refused("open the terminal's slave");
  err = spawn_internal::MoveAboveStandardFds(slave_);
  if (err != 0) {
    errno = err;
    return refused("open the terminal's slave");
  }
  struct winsize size = {};
  size.ws_row = t.rows;
  size.ws_col = t.columns;
  if (ioctl(master_, TIOCSWINSZ, &size) != 0) return refused("set the terminal's size");
  struct termios mode;
  if (tcgetattr(slave_, &mode) != 0) return refused("read the terminal's mode");
  if (t.raw) {
    cfmakeraw(&mode);
    // An echo in raw mode gives back the very bytes, control ones too
    // (not "^J" for a newline).
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHOCTL);
  }
  if (t.echo.value_or(!t.raw))
    mode.c_lflag |= ECHO;
  else
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (tcsetattr(slave_, TCSANOW, &mode) != 0) return refused("set the terminal's mode");
  SetNonBlocking(master_);
  return true;
}

bool RunStreams::MakeInput(const RunOptionsData& o) {
  CallerEnd& in = Caller(StdStream::kInput);
  if (o.stdinMode == Input::kTerminal) {
    childFds_[0] = slave_;
    // Input bytes are typed on the terminal.
    if (o.input) in = {master_, true};
    return true;
  }
  if (o.input || o.stdinMode == Input::kPipe) {
    int fds[2];
    if (!MakePipe(fds)) return false;
    childFds_[0] = fds[0];
    in.fd = fds[1];
    in.served = o.input.has_value();
    SetNonBlocking(in.fd);
    return true;
  }
  switch (o.stdinMode.GetKind()) {
    case Input::kNull: return OpenForChild("/dev/null", O_RDONLY, "/dev/null", childFds_[0]);
    case Input::kFile:
      return OpenForChild(o.stdinMode.Path(), O_RDONLY, "'" + o.stdinMode.Path() + "'",
                          childFds_[0]);
    case Input::kDescriptor: return DupForChild(o.stdinMode.Fd(), false, childFds_[0]);
    default: return true;  // the caller's own
  }
}

bool RunStreams::MakeOutput(StdStream stream, const Output& how, int& childFd) {
  CallerEnd& end = Caller(stream);
  switch (how.GetKind()) {
    case Output::kCapture:
    case Output::kPipe: {
      int fds[2];
      if (!MakePipe(fds)) return false;
      end.fd = fds[0];
      end.served = how == Output::kCapture;
      SetNonBlocking(end.fd);
      childFd = fds[1];
      return true;
    }
    case Output::kDiscard: return OpenForChild("/dev/null", O_WRONLY, "/dev/null", childFd);
    case Output::kFile:
      return OpenForChild(how.Path(), O_WRONLY | O_CREAT | (how.Appends() ? O_APPEND : O_TRUNC),
                          "'" + how.Path() + "'", childFd);
    case Output::kDescriptor: return DupForChild(how.Fd(), true, childFd);
    case Output::kTerminal: childFd = slave_; return true;
    default: childFd = spawn_internal::kInheritFd; return true;
  }
}

// Each passed descriptor copied above every number it is to take, so that
// no move in the child overwrites another's source. A number the
// descriptor limit does not reach could never be the command's.
bool RunStreams::PassFds(const std::vector<PassedFd>& passFds) {
  struct rlimit limit = {0, 0};
  getrlimit(RLIMIT_NOFILE, &limit);
  int above = 2;
  for (const PassedFd& p : passFds) {
    if (static_cast<rlim_t>(p.as) >= limit.rlim_cur) {
      return Refuse(StartFailure::kOpen, EINVAL,
                    string_sprintf("descriptor %d cannot be passed as %d: not below the "
                                   "descriptor limit (%llu)",
                                   p.fd, p.as, static_cast<unsigned long long>(limit.rlim_cur)));
    }
    above = std::max(above, p.as);
  }
  for (const PassedFd& p : passFds) {
    const int source = fcntl(p.fd, F_DUPFD_CLOEXEC, above + 1);
    if (source < 0) {
      const int err = errno;
      return Refuse(StartFailure::kOpen, err,
                    string_sprintf("cannot pass descriptor %d: %s", p.fd, std::strerror(err)));
    }
    passed_.push_back({source, p.as});
  }
  return true;
}

// WriteWithoutSigpipe: see run_streams.h.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n;
  do {
    n = write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n < 0 && err == EPIPE && !alreadyPending) {
    const struct timespec now = {0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

size_t Buffered(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace run_internal
}  // namespace vantix
