// RunCommand and RunShellCommand: one command run to its end, its streams
// served by one poll loop of the calling thread (see run_cmd.h).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <vantix/internal/fd_util.h>
#include <vantix/internal/pidfd.h>
#include <vantix/internal/spawn.h>
#include <vantix/run_cmd.h>
#include <vantix/string_sprintf.h>

extern char** environ;

namespace vantix {

namespace {

using popen_internal::ChildId;
using popen_internal::ChildStep;
using popen_internal::CloseIfOpen;
using popen_internal::ExecState;
using popen_internal::SpawnedChild;
using popen_internal::SpawnPlan;
using Clock = std::chrono::steady_clock;

// The most read or written at once: a pipe's whole default capacity.
constexpr size_t kChunk = size_t{64} * 1024;
// The PATH of an environment without one, as the C library's execvp has it.
constexpr char kDefaultPath[] = "/bin:/usr/bin";
// Without a pidfd the end of the command is looked for this often, at most.
constexpr int kEndCheckMs = 50;

// What the child is given, as strings that outlive its start.
struct Prepared {
  std::string shown;  // the program, as messages name it
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<std::string> programs;  // the paths tried with execve
};

// t + d, or the end of time where that would overflow: a limit beyond what
// the clock can count is no limit (milliseconds::max() is the usual "none").
Clock::time_point Later(Clock::time_point t, std::chrono::milliseconds d) {
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - t);
  return d >= room ? Clock::time_point::max() : t + d;
}

// Milliseconds from now until t, as poll takes them: never negative, never
// past what an int holds.
int PollWaitUntil(Clock::time_point t, Clock::time_point now) {
  if (t == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

RunResult Refused(int err, const std::string& text) {
  RunResult r;
  r.error = err;
  r.errorText = text;
  return r;
}

// Where a zero byte is in s, or npos.
size_t ZeroIn(const std::string& s) { return s.find('\0'); }

// The checks that every run makes before it starts anything: "" or why not.
std::string RefusedOption(const RunOptions& o) {
  if (o.timeout.count() < 0) return "negative timeout";
  if (o.killGrace.count() < 0) return "negative kill grace";
  if (o.stdoutMode == Output::kMerge) return "standard output cannot be merged into itself";
  if (ZeroIn(o.workDir) != std::string::npos) return "working directory has a zero byte";
  for (size_t i = 0; i < o.env.size(); ++i) {
    const std::string& entry = o.env[i];
    const size_t zero = ZeroIn(entry);
    if (zero != std::string::npos)
      return string_sprintf("environment entry %zu has a zero byte at offset %zu", i, zero);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0)
      return string_sprintf("environment entry %zu is not NAME=value: %s", i, entry.c_str());
  }
  return "";
}

// The caller's environment with the options' entries over it, or theirs alone.
std::vector<std::string> EnvironmentOf(const RunOptions& o) {
  std::vector<std::string> env;
  if (!o.replaceEnv) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const std::string& entry : o.env) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&name](const std::string& e) { return e.rfind(name, 0) == 0; }),
              env.end());
    env.push_back(entry);
  }
  return env;
}

// The paths execvp would try for program, with the PATH of env.
std::vector<std::string> Candidates(const std::string& program,
                                    const std::vector<std::string>& env) {
  if (program.empty() || program.find('/') != std::string::npos) return {program};
  std::string path = kDefaultPath;
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  std::vector<std::string> found;
  size_t begin = 0;
  for (;;) {
    const size_t end = path.find(':', begin);
    const std::string dir = path.substr(begin, end == std::string::npos ? end : end - begin);
    found.push_back((dir.empty() ? "." : dir) + "/" + program);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return found;
}

// A write to the command's input that never raises SIGPIPE in the caller:
// the signal is blocked in this thread around the write, and the one the
// write raised, if any, is taken back before the mask is restored.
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

void SetNonBlocking(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One captured stream: the bytes kept, and the rest dropped past the cap.
class Capture {
 public:
  Capture(std::string& into, bool& truncated, size_t cap)
      : into_(into), truncated_(truncated), cap_(cap) {}
  ~Capture() { CloseIfOpen(fd_); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The pipe's reading end, which the capture closes (-1: none).
  void Adopt(int fd) {
    fd_ = fd;
    SetNonBlocking(fd_);
  }
  int Fd() const { return fd_; }

  // Reads what the pipe holds now; closes it at its end.
  void Drain() {
    char scratch[4096];
    while (fd_ >= 0) {
      const size_t kept = into_.size();
      const size_t room = kept < cap_ ? std::min(cap_ - kept, kChunk) : 0;
      ssize_t n;
      if (room > 0) {
        into_.resize(kept + room);
        n = read(fd_, &into_[kept], room);
        into_.resize(kept + static_cast<size_t>(n > 0 ? n : 0));
      } else {
        n = read(fd_, scratch, sizeof(scratch));
        if (n > 0) truncated_ = true;
      }
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      CloseIfOpen(fd_);  // its end, or a pipe that cannot be read any more
    }
  }

 private:
  std::string& into_;
  bool& truncated_;
  size_t cap_;
  int fd_ = -1;
};

// Why a child that never ran its program stopped, as a text.
std::string FailureText(const popen_internal::ChildFailure& f, const Prepared& p,
                        const RunOptions& o) {
  const char* reason = std::strerror(f.err);
  switch (f.step) {
    case ChildStep::kExec: return string_sprintf("cannot run '%s': %s", p.shown.c_str(), reason);
    case ChildStep::kWorkDir:
      return string_sprintf("cannot change to directory '%s': %s", o.workDir.c_str(), reason);
    case ChildStep::kProcessGroup: return string_sprintf("cannot make a process group: %s", reason);
    case ChildStep::kCloseFds:
      return string_sprintf("cannot close the caller's descriptors: %s", reason);
    default: return string_sprintf("cannot set up the standard streams: %s", reason);
  }
}

// One run from its pipes to its end. Whatever way it leaves, it closes
// every descriptor it made and leaves no child behind.
class Runner {
 public:
  Runner(const Prepared& p, const RunOptions& o, RunResult& r) : p_(p), o_(o), r_(r) {}
  ~Runner() {
    for (int* fd : {&inRead_, &inWrite_, &outWrite_, &errWrite_, &devNull_}) CloseIfOpen(*fd);
    if (child_.pid > 0 && !reaped_) {
      // Left early (a failure, or no memory for its output): it must not
      // outlive the call.
      Signal(SIGKILL);
      int raw = 0;
      popen_internal::ReapChild(child_, false, raw);
    }
    if (child_.pidFd >= 0) close(child_.pidFd);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  void Run();

 private:
  bool MakeDescriptors();
  bool Start(SpawnedChild& spawned);
  void Loop(SpawnedChild& spawned);
  void FeedInput();
  void OnTimeLimit(Clock::time_point now);
  void Reap();
  void Signal(int sig);

  const Prepared& p_;
  const RunOptions& o_;
  RunResult& r_;
  int inRead_ = -1, inWrite_ = -1, outWrite_ = -1, errWrite_ = -1, devNull_ = -1;
  Capture out_{r_.out, r_.outTruncated, o_.maxCapture};
  Capture err_{r_.err, r_.errTruncated, o_.maxCapture};
  size_t inputWritten_ = 0;
  ChildId child_;
  bool reaped_ = false;
  Clock::time_point started_;
  Clock::time_point deadline_ = Clock::time_point::max();
  int limitStep_ = 0;  // 1: SIGTERM sent, 2: SIGKILL sent
};

bool Runner::MakeDescriptors() {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  int e = 0;
  if (o_.input) e = popen_internal::MakePipeAboveStandardFds(in);
  if (e == 0 && o_.stdoutMode == Output::kCapture)
    e = popen_internal::MakePipeAboveStandardFds(out);
  if (e == 0 && o_.stderrMode == Output::kCapture)
    e = popen_internal::MakePipeAboveStandardFds(err);
  inRead_ = in[0];
  inWrite_ = in[1];
  out_.Adopt(out[0]);
  outWrite_ = out[1];
  err_.Adopt(err[0]);
  errWrite_ = err[1];
  if (e != 0) {
    r_.error = e;
    r_.errorText = string_sprintf("cannot make a pipe: %s", std::strerror(e));
    return false;
  }
  const bool needNull = o_.stdoutMode == Output::kDiscard || o_.stderrMode == Output::kDiscard;
  if (!needNull) return true;
  devNull_ = open("/dev/null", O_RDWR | O_CLOEXEC);
  e = devNull_ < 0 ? errno : popen_internal::MoveAboveStandardFds(devNull_);
  if (e == 0) return true;
  r_.error = e;
  r_.errorText = string_sprintf("cannot open /dev/null: %s", std::strerror(e));
  return false;
}

bool Runner::Start(SpawnedChild& spawned) {
  std::vector<char*> argv;
  for (const std::string& a : p_.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : p_.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<const char*> programs;
  for (const std::string& path : p_.programs) programs.push_back(path.c_str());
  programs.push_back(nullptr);

  SpawnPlan plan;
  plan.programs = programs.data();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.workDir = o_.workDir.empty() ? nullptr : o_.workDir.c_str();
  plan.stdFds[0] = o_.input ? inRead_ : popen_internal::kInheritFd;
  const auto target = [this](Output mode, int capture) {
    switch (mode) {
      case Output::kCapture: return capture;
      case Output::kDiscard: return devNull_;
      default: return popen_internal::kInheritFd;
    }
  };
  plan.stdFds[1] = target(o_.stdoutMode, outWrite_);
  plan.stdFds[2] = target(o_.stderrMode, errWrite_);
  if (o_.stderrMode == Output::kMerge) {
    plan.stdFds[2] = o_.stdoutMode == Output::kInherit ? 1 : plan.stdFds[1];
  }
  plan.newProcessGroup = o_.killProcessGroup;
  plan.unblockSignals = true;
  plan.closeOtherFds = true;

  started_ = Clock::now();
  const bool ok = spawned.Start(plan);
  // The child's ends are the child's alone from here.
  for (int* fd : {&inRead_, &outWrite_, &errWrite_, &devNull_}) CloseIfOpen(*fd);
  if (!ok) {
    const int e = spawned.Error();
    r_.error = e;
    r_.errorText = spawned.ChannelFailed()
                       ? string_sprintf("cannot make a pipe: %s", std::strerror(e))
                       : string_sprintf("cannot start a process: %s", std::strerror(e));
    return false;
  }
  child_ = {spawned.Pid(), spawned.TakePidFd()};
  if (o_.timeout.count() > 0) deadline_ = Later(started_, o_.timeout);
  return true;
}

void Runner::FeedInput() {
  const std::string& input = *o_.input;
  while (inWrite_ >= 0 && inputWritten_ < input.size()) {
    const size_t size = std::min(input.size() - inputWritten_, kChunk);
    const ssize_t n = WriteWithoutSigpipe(inWrite_, input.data() + inputWritten_, size);
    if (n > 0) {
      inputWritten_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) return;
    CloseIfOpen(inWrite_);  // it stopped reading (EPIPE): the rest is dropped
  }
  CloseIfOpen(inWrite_);
}

void Runner::Signal(int sig) {
  if (o_.killProcessGroup) popen_internal::SignalChildGroup(child_, sig);
  popen_internal::SignalChild(child_, sig);
}

// Past the limit: SIGTERM, then SIGKILL when the grace has passed too.
void Runner::OnTimeLimit(Clock::time_point now) {
  if (now < deadline_ || limitStep_ == 2) return;
  r_.timedOut = true;
  if (limitStep_ == 0) {
    Signal(SIGTERM);
    limitStep_ = 1;
    deadline_ = Later(now, o_.killGrace);
    if (o_.killGrace.count() > 0) return;
  }
  Signal(SIGKILL);
  limitStep_ = 2;
  deadline_ = Clock::time_point::max();
}

void Runner::Reap() {
  // Those of its group that the time limit was meant for, while its id, and
  // so its group's, is still held by the unreaped leader.
  if (r_.timedOut && o_.killProcessGroup) popen_internal::SignalChildGroup(child_, SIGKILL);
  int raw = 0;
  const int got = popen_internal::ReapChild(child_, false, raw);
  reaped_ = true;
  r_.elapsed = Clock::now() - started_;
  if (got != 1) {
    r_.error = errno;
    r_.errorText = string_sprintf("cannot tell how the command ended: %s", std::strerror(r_.error));
    return;
  }
  if (WIFEXITED(raw)) {
    r_.exited = true;
    r_.exitCode = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    r_.signal = WTERMSIG(raw);
    r_.coreDumped = WCOREDUMP(raw);
  }
}

void Runner::Loop(SpawnedChild& spawned) {
  ExecState exec = spawned.AwaitExec(0);
  SetNonBlocking(inWrite_);
  if (o_.input) FeedInput();
  int idleMs = 1;
  while (!reaped_) {
    enum { kIn, kOut, kErr, kEnd, kWatch };
    struct pollfd fds[5] = {
        {inWrite_, POLLOUT, 0},
        {out_.Fd(), POLLIN, 0},
        {err_.Fd(), POLLIN, 0},
        {child_.pidFd, POLLIN, 0},
        {exec == ExecState::kPending ? spawned.WatchFd() : -1, POLLIN, 0},
    };
    int timeoutMs = PollWaitUntil(deadline_, Clock::now());
    if (child_.pidFd < 0) {
      // No descriptor tells the end: look for it now and then.
      timeoutMs = timeoutMs < 0 ? idleMs : std::min(timeoutMs, idleMs);
      idleMs = std::min(idleMs * 2, kEndCheckMs);
    }
    const int n = poll(fds, 5, timeoutMs);
    if (n < 0 && errno != EINTR) {
      // Nothing to wait with (no memory for the poll): end the command.
      Signal(SIGKILL);
      limitStep_ = 2;
    }
    if (fds[kIn].revents != 0) FeedInput();
    if (fds[kOut].revents != 0) out_.Drain();
    if (fds[kErr].revents != 0) err_.Drain();
    if (exec == ExecState::kPending) exec = spawned.AwaitExec(0);
    OnTimeLimit(Clock::now());
    if (popen_internal::ChildEnded(child_)) Reap();
  }
  // What it wrote before its end; not what others that hold the pipes
  // write after it.
  out_.Drain();
  err_.Drain();
  // A forked child sends its failure before it ends.
  if (spawned.AwaitExec(0) == ExecState::kFailed) {
    const std::string text = FailureText(spawned.Failure(), p_, o_);
    r_ = RunResult();
    r_.error = spawned.Failure().err;
    r_.errorText = text;
    return;
  }
  r_.started = true;
}

void Runner::Run() {
  SpawnedChild spawned;
  if (!MakeDescriptors() || !Start(spawned)) return;
  Loop(spawned);
}

RunResult RunPrepared(const Prepared& p, const RunOptions& o) {
  RunResult r;
  Runner(p, o, r).Run();
  return r;
}

}  // namespace

std::string RunResult::Describe() const {
  if (!started) return "not started: " + errorText;
  std::string text;
  if (exited) {
    text = string_sprintf("exited with %d", exitCode);
  } else if (signal != 0) {
    text = string_sprintf("killed by signal %d", signal);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
    if (const char* name = sigabbrev_np(signal)) text += string_sprintf(" (SIG%s)", name);
#endif
    if (coreDumped) text += ", core dumped";
  } else {
    text = "ended";
  }
  if (timedOut) text += " after the time limit";
  if (error != 0) text += "; " + errorText;
  return text;
}

RunResult RunCommand(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return Refused(EINVAL, "empty argv");
  for (size_t i = 0; i < argv.size(); ++i) {
    const size_t zero = ZeroIn(argv[i]);
    if (zero != std::string::npos)
      return Refused(EINVAL, string_sprintf("argument %zu has a zero byte at offset %zu", i, zero));
  }
  const std::string refused = RefusedOption(options);
  if (!refused.empty()) return Refused(EINVAL, refused);
  Prepared p;
  p.shown = argv[0];
  p.args = argv;
  p.env = EnvironmentOf(options);
  p.programs = Candidates(argv[0], p.env);
  return RunPrepared(p, options);
}

RunResult RunShellCommand(const std::string& commandLine, const RunOptions& options) {
  const size_t zero = ZeroIn(commandLine);
  if (zero != std::string::npos)
    return Refused(EINVAL, string_sprintf("command line has a zero byte at offset %zu", zero));
  const std::string refused = RefusedOption(options);
  if (!refused.empty()) return Refused(EINVAL, refused);
  Prepared p;
  p.shown = "/bin/sh";
  p.args = {"sh", "-c", commandLine};
  p.env = EnvironmentOf(options);
  p.programs = {"/bin/sh"};
  return RunPrepared(p, options);
}

}  // namespace vantix
