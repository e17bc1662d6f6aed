// The run engine (see runner.h): the plan's checks, the streams, the start,
// and one poll loop that serves the streams, applies the time limit and a
// cancel, and reaps the command.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vantix/internal/fd_util.h>
#include <vantix/internal/runner.h>
#include <vantix/popen_cmd.h>
#include <vantix/proc_stat.h>
#include <vantix/string_sprintf.h>

extern char** environ;

namespace vantix {
namespace run_internal {

using spawn_internal::ChildStep;
using spawn_internal::CloseIfOpen;
using spawn_internal::ExecState;

namespace {

// The most read or written at once: a pipe's whole default capacity.
constexpr size_t kChunk = size_t{64} * 1024;
// The PATH of an environment without one, as the C library's execvp has it.
constexpr char kDefaultPath[] = "/bin:/usr/bin";
// Without a pidfd the end of the command is looked for this often, at most;
// and a cancel from another thread, where no eventfd could be made to wake
// the wait for it.
constexpr int kEndCheckMs = 50;
// The most read from one captured stream in one round of the loop, so
// that a writer faster than its reader never keeps the loop from looking
// at the command's end.
constexpr size_t kRoundBudget = 16 * kChunk;
// The read area where the usual one cannot be had: a run never fails for
// want of memory to read into.
constexpr size_t kSmallChunk = 4096;
// The exit status a child that stopped before its program ran ends with
// (spawn's child code), for one reaped by someone else.
constexpr int kChildFailedStatus = 127 << 8;

// t + d, or the end of time where that would overflow: a limit beyond what
// the clock can count is no limit (milliseconds::max() is the usual "none").
Clock::time_point Later(Clock::time_point t, std::chrono::milliseconds d) {
  if (d.count() <= 0) return t;  // a limit already past: now
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - t);
  return d >= room ? Clock::time_point::max() : t + d;
}

// Milliseconds from now until t, as poll takes them: never negative, never
// past what an int holds; -1 for never.
int PollWaitUntil(Clock::time_point t, Clock::time_point now) {
  if (t == Clock::time_point::max()) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// The shorter of two poll waits (-1: none).
int Sooner(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// Where a zero byte is in s, or npos.
size_t ZeroIn(const std::string& s) { return s.find('\0'); }

std::string RefusedStream(const char* name, const Output& o, bool pipesAllowed) {
  if (o == Output::kPipe && !pipesAllowed)
    return string_sprintf("%s is a pipe that no one would read", name);
  if (o == Output::kFile && ZeroIn(o.Path()) != std::string::npos)
    return string_sprintf("%s file has a zero byte", name);
  if (o == Output::kFile && o.Path().empty()) return string_sprintf("%s file has no path", name);
  return "";
}

std::string RefusedInput(const RunOptions& o, bool pipesAllowed) {
  if (o.input && o.stdinMode != Input::kInherit) return "input given as bytes and as stdinMode";
  if (o.stdinMode == Input::kPipe && !pipesAllowed)
    return "standard input is a pipe that no one would write";
  if (o.stdinMode == Input::kFile && ZeroIn(o.stdinMode.Path()) != std::string::npos)
    return "standard input file has a zero byte";
  if (o.stdinMode == Input::kFile && o.stdinMode.Path().empty())
    return "standard input file has no path";
  return "";
}

std::string RefusedPassFds(const RunOptions& o) {
  std::set<int> seen;
  for (const PassedFd& p : o.passFds) {
    if (p.as < 3)
      return string_sprintf("descriptor %d cannot be passed as %d: below 3", p.fd, p.as);
    if (p.fd < 0) return string_sprintf("descriptor %d cannot be passed: not a descriptor", p.fd);
    if (!seen.insert(p.as).second) return string_sprintf("descriptor number %d given twice", p.as);
  }
  return "";
}

// The checks that every run makes before it starts anything: "" or why not.
std::string RefusedOption(const RunOptions& o, bool pipesAllowed) {
  if (o.timeout.count() < 0) return "negative timeout";
  if (o.killGrace.count() < 0) return "negative kill grace";
  if (o.stdoutMode == Output::kMerge) return "standard output cannot be merged into itself";
  if (ZeroIn(o.workDir) != std::string::npos) return "working directory has a zero byte";
  if (ZeroIn(o.arg0) != std::string::npos) return "arg0 has a zero byte";
  for (size_t i = 0; i < o.env.size(); ++i) {
    const std::string& entry = o.env[i];
    const size_t zero = ZeroIn(entry);
    if (zero != std::string::npos)
      return string_sprintf("environment entry %zu has a zero byte at offset %zu", i, zero);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0)
      return string_sprintf("environment entry %zu is not NAME=value: %s", i, entry.c_str());
  }
  for (const std::string& name : o.unsetEnv) {
    if (name.empty() || name.find('=') != std::string::npos || ZeroIn(name) != std::string::npos)
      return "name to remove from the environment is not a name: " + name;
  }
  for (const std::string& why : {RefusedStream("standard output", o.stdoutMode, pipesAllowed),
                                 RefusedStream("standard error", o.stderrMode, pipesAllowed),
                                 RefusedInput(o, pipesAllowed), RefusedPassFds(o)}) {
    if (!why.empty()) return why;
  }
  return "";
}

// The caller's environment with the options' entries over it, or theirs
// alone, less the names to remove.
std::vector<std::string> EnvironmentOf(const RunOptions& o) {
  std::vector<std::string> env;
  if (!o.replaceEnv) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  const auto drop = [&env](const std::string& nameEq) {
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&nameEq](const std::string& e) { return e.rfind(nameEq, 0) == 0; }),
              env.end());
  };
  for (const std::string& entry : o.env) {
    drop(entry.substr(0, entry.find('=') + 1));
    env.push_back(entry);
  }
  for (const std::string& name : o.unsetEnv) drop(name + "=");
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

void SetBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// What a pipe holds now.
size_t Buffered(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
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

// Why a child that never ran its program stopped, as a text.
std::string FailureText(const spawn_internal::ChildFailure& f, const RunPlan& p) {
  const char* reason = std::strerror(f.err);
  switch (f.step) {
    case ChildStep::kExec: return string_sprintf("cannot run '%s': %s", p.shown.c_str(), reason);
    case ChildStep::kWorkDir:
      return string_sprintf("cannot change to directory '%s': %s", p.options.workDir.c_str(),
                            reason);
    case ChildStep::kProcessGroup: return string_sprintf("cannot make a process group: %s", reason);
    case ChildStep::kCloseFds:
      return string_sprintf("cannot close the caller's descriptors: %s", reason);
    case ChildStep::kPassFds: return string_sprintf("cannot pass the descriptors: %s", reason);
    case ChildStep::kParentDeath:
      return f.err == ESRCH ? std::string("the caller was gone before the program could run")
                            : string_sprintf("cannot arm the kill at the caller's end: %s", reason);
    case ChildStep::kPidFd: return string_sprintf("cannot take a pidfd: %s", reason);
    case ChildStep::kCgroup:
      return string_sprintf("cannot move into the command's cgroup: %s", reason);
    default: return string_sprintf("cannot set up the standard streams: %s", reason);
  }
}

void Fill(RunPlan& plan, const RunOptions& options) {
  plan.options = options;
  plan.env = EnvironmentOf(options);
  if (!options.arg0.empty()) plan.args[0] = options.arg0;
}

}  // namespace

std::string PlanCommand(const std::vector<std::string>& argv, const RunOptions& options,
                        bool pipesAllowed, RunPlan& plan) {
  if (argv.empty()) return "empty argv";
  for (size_t i = 0; i < argv.size(); ++i) {
    const size_t zero = ZeroIn(argv[i]);
    if (zero != std::string::npos)
      return string_sprintf("argument %zu has a zero byte at offset %zu", i, zero);
  }
  std::string refused = RefusedOption(options, pipesAllowed);
  if (!refused.empty()) return refused;
  plan.shown = argv[0];
  plan.args = argv;
  Fill(plan, options);
  plan.programs = Candidates(argv[0], plan.env);
  return "";
}

std::string PlanShell(const std::string& line, const RunOptions& options, bool pipesAllowed,
                      RunPlan& plan) {
  const size_t zero = ZeroIn(line);
  if (zero != std::string::npos)
    return string_sprintf("command line has a zero byte at offset %zu", zero);
  std::string refused = RefusedOption(options, pipesAllowed);
  if (!refused.empty()) return refused;
  plan.shown = "/bin/sh";
  plan.args = {"sh", "-c", line};
  Fill(plan, options);
  plan.programs = {"/bin/sh"};
  return "";
}

Runner::Runner(bool cancellable) : owner_(getpid()), cancellable_(cancellable) {}

Runner::Runner(RunPlan plan, bool cancellable)
    : plan_(std::move(plan)), owner_(getpid()), cancellable_(cancellable) {}

Runner::~Runner() {
  if (!Owned()) {
    // A fork's copy: the command, its group and its cgroup are the
    // starting process's alone. Only this process's descriptors go.
    cgroup_.Abandon();
  } else if (child_.pid > 0 && !reaped_) {
    EndBeforeItsEnd();
  }
  for (End& end : ends_) CloseIfOpen(end.fd);
  if (child_.pidFd >= 0) close(child_.pidFd);
  const int wake = wakeFd_.load();
  if (wake >= 0) close(wake);
}

bool Runner::Owned() const { return getpid() == owner_; }

void Runner::RefuseOptions(const std::string& text) { Refuse(StartFailure::kNone, EINVAL, text); }

void Runner::RefuseForMemory() {
  failure_ = StartFailure::kSpawn;
  result_.started = false;
  result_.error = ENOMEM;
  result_.errorText = "out of memory";  // short enough to need no memory
}

bool Runner::Refuse(StartFailure failure, int err, const std::string& text) {
  failure_ = failure;
  result_.error = err;
  result_.errorText = text;
  return false;
}

// Where the caller's memory runs out, a result that says so: the text
// when it can be had, else one that needs no memory. The first error of a
// run is the one it keeps.
void Runner::NoteOutOfMemory(const char* what) noexcept {
  if (result_.error != 0) return;
  result_.error = ENOMEM;
  try {
    result_.errorText = std::string(what) + ": out of memory";
  } catch (const std::bad_alloc&) {
    result_.errorText = "out of memory";
  }
}

bool Runner::OpenForChild(const std::string& path, int flags, const std::string& shown,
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
  return Refuse(StartFailure::kOpen, err,
                string_sprintf("cannot open %s: %s", shown.c_str(), std::strerror(err)));
}

bool Runner::MakePipe(int (&fds)[2]) {
  const int err = spawn_internal::MakePipeAboveStandardFds(fds);
  return err == 0 || Refuse(StartFailure::kPipe, err,
                            string_sprintf("cannot make a pipe: %s", std::strerror(err)));
}

// A standard stream from a descriptor of the caller's: the same open file,
// except a pipe that does not block (a handle's kPipe end handed to the
// next command, as a pipeline is built by hand), whose open file is
// shared: the command would meet EAGAIN. It gets one of its own, blocking,
// on the same pipe; the caller's stays as it was.
bool Runner::DupForChild(int fd, bool forWriting, int& childFd) {
  childFd = ReopenBlocking(fd, forWriting);
  if (childFd >= 0 && spawn_internal::MoveAboveStandardFds(childFd) == 0) return true;
  CloseIfOpen(childFd);
  childFd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (childFd >= 0) return true;
  const int err = errno;
  return Refuse(StartFailure::kOpen, err,
                string_sprintf("cannot use descriptor %d: %s", fd, std::strerror(err)));
}

bool Runner::MakeOutput(StdStream stream, const Output& how, int& childFd) {
  End& end = ends_[static_cast<int>(stream)];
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
    default: childFd = spawn_internal::kInheritFd; return true;
  }
}

// The command's own cgroup, where the options ask for one.
bool Runner::MakeCgroup() {
  if (!plan_.options.cgroup) return true;
  const CgroupOptions& c = *plan_.options.cgroup;
  CgroupLimits limits;
  limits.memoryMax = c.memoryMax;
  limits.pidsMax = c.pidsMax;
  const int err = cgroup_.Create(c.parent, limits);
  return err == 0 || Refuse(StartFailure::kCgroup, err, cgroup_.ErrorText());
}

// The child's three descriptors, and the caller's ends of its pipes.
bool Runner::MakeStreams(int (&childFds)[3]) {
  const RunOptions& o = plan_.options;
  End& in = ends_[0];
  if (o.input || o.stdinMode == Input::kPipe) {
    int fds[2];
    if (!MakePipe(fds)) return false;
    childFds[0] = fds[0];
    in.fd = fds[1];
    in.served = o.input.has_value();
    SetNonBlocking(in.fd);
  } else if (o.stdinMode == Input::kNull) {
    if (!OpenForChild("/dev/null", O_RDONLY, "/dev/null", childFds[0])) return false;
  } else if (o.stdinMode == Input::kFile) {
    if (!OpenForChild(o.stdinMode.Path(), O_RDONLY, "'" + o.stdinMode.Path() + "'", childFds[0]))
      return false;
  } else if (o.stdinMode == Input::kDescriptor) {
    if (!DupForChild(o.stdinMode.Fd(), false, childFds[0])) return false;
  }
  if (!MakeOutput(StdStream::kOutput, o.stdoutMode, childFds[1])) return false;
  if (o.stderrMode == Output::kMerge) {
    // "The same as the child's standard output", wherever that leads.
    childFds[2] = childFds[1] == spawn_internal::kInheritFd ? 1 : childFds[1];
    return true;
  }
  return MakeOutput(StdStream::kError, o.stderrMode, childFds[2]);
}

// Each passed descriptor copied above every number it is to take, so that
// no move in the child overwrites another's source. A number the
// descriptor limit does not reach could never be the command's.
bool Runner::PassFds(std::vector<spawn_internal::FdMove>& moves) {
  struct rlimit limit = {0, 0};
  getrlimit(RLIMIT_NOFILE, &limit);
  int above = 2;
  for (const PassedFd& p : plan_.options.passFds) {
    if (static_cast<rlim_t>(p.as) >= limit.rlim_cur) {
      return Refuse(StartFailure::kOpen, EINVAL,
                    string_sprintf("descriptor %d cannot be passed as %d: not below the "
                                   "descriptor limit (%llu)",
                                   p.fd, p.as, static_cast<unsigned long long>(limit.rlim_cur)));
    }
    above = std::max(above, p.as);
  }
  for (const PassedFd& p : plan_.options.passFds) {
    const int source = fcntl(p.fd, F_DUPFD_CLOEXEC, above + 1);
    if (source < 0) {
      const int err = errno;
      return Refuse(StartFailure::kOpen, err,
                    string_sprintf("cannot pass descriptor %d: %s", p.fd, std::strerror(err)));
    }
    moves.push_back({source, p.as});
  }
  return true;
}

bool Runner::Start() {
  try {
    return StartSteps();
  } catch (const std::bad_alloc&) {
    Discard();
    RefuseForMemory();
    return false;
  }
}

// Ends whatever a start that could not go on had made: the child killed
// and reaped, its cgroup ended, every descriptor closed.
void Runner::Discard() {
  if (child_.pid > 0 && !reaped_) EndBeforeItsEnd();
  if (cgroup_.Valid() && cgroup_.Kill(EndsWaitLeft()) == 0) cgroup_.Remove();
  cgroup_.Abandon();
  for (End& end : ends_) CloseIfOpen(end.fd);
  if (child_.pidFd >= 0) close(child_.pidFd);
  child_ = {};
}

// How long the start waits for a forked child's exec (a child sharing
// memory has executed or failed when the start returns): the exec limit,
// else the time limit, else as long as it takes, as the kernel holds a
// caller of posix_spawn until its child's exec.
int Runner::ExecWaitMs() const {
  const std::chrono::milliseconds bound =
      plan_.execLimit.count() > 0 ? plan_.execLimit : plan_.options.timeout;
  if (bound.count() <= 0) return INT_MAX;
  return static_cast<int>(std::min<long long>(bound.count(), INT_MAX));
}

bool Runner::StartSteps() {
  int childFds[3] = {spawn_internal::kInheritFd, spawn_internal::kInheritFd,
                     spawn_internal::kInheritFd};
  std::vector<spawn_internal::FdMove> moves;
  bool ready = MakeCgroup() && MakeStreams(childFds) && PassFds(moves);

  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<const char*> programs;
  if (ready) {
    for (const std::string& a : plan_.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : plan_.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    for (const std::string& path : plan_.programs) programs.push_back(path.c_str());
    programs.push_back(nullptr);

    spawn_internal::SpawnPlan plan;
    plan.programs = programs.data();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.workDir = plan_.options.workDir.empty() ? nullptr : plan_.options.workDir.c_str();
    std::copy(std::begin(childFds), std::end(childFds), std::begin(plan.stdFds));
    plan.newProcessGroup = plan_.options.killProcessGroup;
    plan.unblockSignals = !plan_.keepSignalMask;
    plan.closeOtherFds = plan_.closeOtherFds;
    plan.passFds = moves.data();
    plan.passFdCount = static_cast<int>(moves.size());
    plan.parentDeathSignal = plan_.options.killOnCallerExit ? SIGKILL : 0;
    plan.cgroupFd = cgroup_.DirFd();
    started_ = Clock::now();
    if (!spawned_.Start(plan)) {
      const int err = spawned_.Error();
      ready = spawned_.ChannelFailed()
                  ? Refuse(StartFailure::kWatchChannel, err,
                           string_sprintf("cannot make a pipe: %s", std::strerror(err)))
                  : Refuse(StartFailure::kSpawn, err,
                           string_sprintf("cannot start a process: %s", std::strerror(err)));
    }
  }
  // The child's ends are the child's alone from here.
  for (int& fd : childFds) {
    if (fd > 2) close(fd);
  }
  for (const spawn_internal::FdMove& move : moves) close(move.from);
  if (!ready) {
    for (End& end : ends_) CloseIfOpen(end.fd);
    return false;
  }
  child_ = {spawned_.Pid(), spawned_.TakePidFd()};
  exec_ = spawned_.AwaitExec(ExecWaitMs());
  if (exec_ == ExecState::kFailed) return FailedBeforeExec();
  if (exec_ == ExecState::kPending && plan_.execLimit.count() > 0) {
    OnExecLimit();
    int raw = 0;
    ReapWithin(EndsGiveUp(), raw);
    Discard();
    return Refuse(StartFailure::kExecLimit, ETIMEDOUT, "the child did not run the program in time");
  }
  result_.started = true;
  if (plan_.options.timeout.count() > 0) limitAt_ = Later(started_, plan_.options.timeout);
  FeedInput();
  return true;
}

// A child that stopped before its program ran: reaped here, whoever else
// may have reaped it (a caller that ignores SIGCHLD, or reaps in its
// handler), and the start fails with its reason. Nothing is left of it.
bool Runner::FailedBeforeExec() {
  int raw = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    rawStatus_ = spawn_internal::ReapChild(child_, false, raw) == 1 ? raw : kChildFailedStatus;
    reaped_ = true;
  }
  spawned_.StopWatching();
  Discard();
  failure_ = StartFailure::kChildFailed;
  return Refuse(StartFailure::kChildFailed, spawned_.Failure().err,
                FailureText(spawned_.Failure(), plan_));
}

int Runner::Fd(StdStream stream) const { return ends_[static_cast<int>(stream)].fd; }

ssize_t Runner::Read(StdStream stream, char* data, size_t size) {
  End& end = ends_[static_cast<int>(stream)];
  if (stream == StdStream::kInput || end.fd < 0 || end.served) return -EBADF;
  ssize_t n;
  do {
    n = read(end.fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -errno;
  if (n == 0) CloseIfOpen(end.fd);
  return n;
}

ssize_t Runner::Write(const char* data, size_t size) {
  End& end = ends_[0];
  if (end.fd < 0 || end.served) return -EBADF;
  const ssize_t n = WriteWithoutSigpipe(end.fd, data, size);
  return n < 0 ? -errno : n;
}

void Runner::Close(StdStream stream) {
  End& end = ends_[static_cast<int>(stream)];
  if (!end.served) CloseIfOpen(end.fd);
}

void Runner::FeedInput() {
  End& in = ends_[0];
  if (!in.served) return;
  const std::string& input = *plan_.options.input;
  while (in.fd >= 0 && inputWritten_ < input.size()) {
    const size_t size = std::min(input.size() - inputWritten_, kChunk);
    const ssize_t n = WriteWithoutSigpipe(in.fd, input.data() + inputWritten_, size);
    if (n > 0) {
      inputWritten_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) return;
    CloseIfOpen(in.fd);  // it stopped reading (EPIPE): the rest is dropped
  }
  CloseIfOpen(in.fd);
}

// Hands a chunk on, within the capture cap: to onOutput, or into the result.
// Output that the caller's memory cannot hold is cut there, as the cap
// cuts it, and the result says so.
void Runner::Deliver(StdStream stream, const char* data, size_t size) {
  const int i = static_cast<int>(stream);
  const bool toErr = stream == StdStream::kError;
  const size_t cap = plan_.options.maxCapture;
  const size_t kept = delivered_[i] < cap ? std::min(cap - delivered_[i], size) : 0;
  if (kept < size) (toErr ? result_.errOutTruncated : result_.outTruncated) = true;
  if (kept == 0 || stopDelivering_) return;
  delivered_[i] += kept;
  if (plan_.options.onOutput) {
    bool goOn;
    try {
      goOn = plan_.options.onOutput(stream, std::string_view(data, kept));
    } catch (...) {
      callbackThrew_ = true;
      throw;
    }
    if (!goOn) {
      stopDelivering_ = true;
      Terminate();
    }
    return;
  }
  try {
    (toErr ? result_.errOut : result_.out).append(data, kept);
  } catch (const std::bad_alloc&) {
    delivered_[i] = SIZE_MAX;  // nothing more is kept
    (toErr ? result_.errOutTruncated : result_.outTruncated) = true;
    NoteOutOfMemory(toErr ? "standard error cut" : "standard output cut");
  }
}

// Whether the loop must act before it reads on: a slow onOutput, or a
// writer faster than the caller, must not hold off the time limit or a
// cancel.
bool Runner::DeadlineDue() const { return Clock::now() >= NextDeadline(); }

// Reads what a captured stream holds now, budget bytes at most; closes it
// at its end. While the command runs, it stops where a deadline is due.
void Runner::Drain(StdStream stream, size_t budget) {
  End& end = ends_[static_cast<int>(stream)];
  if (!end.served) return;
  if (!scratch_ && !scratchRefused_) {
    scratch_.reset(new (std::nothrow) char[kChunk]);
    scratchRefused_ = !scratch_;
  }
  char small[kSmallChunk];
  char* area = scratch_ ? scratch_.get() : small;
  const size_t areaSize = scratch_ ? kChunk : sizeof(small);
  while (end.fd >= 0 && budget > 0) {
    const ssize_t n = read(end.fd, area, std::min(areaSize, budget));
    if (n > 0) {
      budget -= static_cast<size_t>(n);
      Deliver(stream, area, static_cast<size_t>(n));
      if (!reaped_ && DeadlineDue()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    CloseIfOpen(end.fd);  // its end, or a pipe that cannot be read any more
  }
}

int Runner::SignalLocked(int sig) {
  if (reaped_) return ESRCH;
  if (plan_.options.killProcessGroup) spawn_internal::SignalChildGroup(child_, sig);
  return spawn_internal::SignalChild(child_, sig) == 0 ? 0 : errno;
}

int Runner::Signal(int sig) {
  if (child_.pid <= 0 || !Owned()) return ESRCH;
  std::lock_guard<std::mutex> hold(lock_);
  return SignalLocked(sig);
}

// SIGTERM to the command, its group where it leads one, and every process
// of its cgroup where it has one.
void Runner::TermAllLocked() {
  SignalLocked(SIGTERM);
  if (!reaped_ && cgroup_.Valid()) cgroup_.Signal(SIGTERM);
}

void Runner::Terminate() {
  if (child_.pid <= 0 || !Owned()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // A command that has ended on its own has nothing left to cancel: its
    // result says how it ended.
    if (reaped_ || cancelAsked_.load() || spawn_internal::ChildEnded(child_)) return;
    cancelKillAt_.store(Later(Clock::now(), plan_.options.killGrace).time_since_epoch().count());
    cancelAsked_.store(true);
    TermAllLocked();
  }
  const int wake = wakeFd_.load();
  if (wake >= 0) eventfd_write(wake, 1);
}

Clock::time_point Runner::NextDeadline() const {
  Clock::time_point next = execLimitAt_;
  if (!limitReached_) next = std::min(next, limitAt_);
  if (!killSent_) {
    next = std::min(next, killAt_);
    next = std::min(next, Clock::time_point(Clock::duration(cancelKillAt_.load())));
  }
  return next;
}

// The time limit (SIGTERM, then SIGKILL after the grace), a cancel's
// SIGKILL, and a forked child's exec limit.
void Runner::ApplyDeadlines(Clock::time_point now) {
  if (cancelAsked_.load()) {
    result_.cancelled = true;
    killAt_ = std::min(killAt_, Clock::time_point(Clock::duration(cancelKillAt_.load())));
  }
  if (!limitReached_ && now >= limitAt_) {
    limitReached_ = true;
    result_.timedOut = true;
    {
      std::lock_guard<std::mutex> hold(lock_);
      TermAllLocked();
    }
    killAt_ = std::min(killAt_, Later(now, plan_.options.killGrace));
  }
  if (!killSent_ && now >= killAt_) {
    killSent_ = true;
    KillAll();
  }
  if (exec_ == ExecState::kPending && now >= execLimitAt_) OnExecLimit();
}

// A forked child that has not executed in time: killed, as the command
// pipe's confirmation kills it, and told by its status record.
void Runner::OnExecLimit() {
  execLimitAt_ = Clock::time_point::max();
  VCProcStat stat;
  VPopenCmd reader(0);
  (void)reader.GetProcStat(child_.pid, stat);
  const int ret = spawn_internal::SignalChild(child_, SIGKILL);
  execLimitText_ = string_sprintf("child stat:%s is waiting too long,kill ret:%d \n",
                                  stat.String().c_str(), ret);
  if (ret == 0) failure_ = StartFailure::kExecLimit;
}

// SIGKILL to the command, its process group where it leads one, and with
// a cgroup to every process in it.
void Runner::KillAll() {
  Signal(SIGKILL);
  if (cgroup_.Valid()) cgroup_.Kill(EndsWaitLeft());
}

Clock::time_point Runner::EndsGiveUp() {
  if (endsGiveUp_ == Clock::time_point::max()) endsGiveUp_ = Later(Clock::now(), EmptyWait());
  return endsGiveUp_;
}

std::chrono::milliseconds Runner::EndsWaitLeft() {
  const Clock::duration left = EndsGiveUp() - Clock::now();
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
}

// Reaps the command once it has ended, waiting until giveUp at most (a
// process in an uninterruptible sleep outlives SIGKILL until its sleep
// ends): 1 with its status, 0 when it had not ended by then, -1 with
// errno.
int Runner::ReapWithin(Clock::time_point giveUp, int& rawStatus) {
  std::chrono::milliseconds pause{1};
  for (;;) {
    int got;
    {
      std::lock_guard<std::mutex> hold(lock_);
      got = spawn_internal::ReapChild(child_, true, rawStatus);
      if (got != 0) reaped_ = true;
    }
    if (got != 0) return got;
    const int waitMs = PollWaitUntil(giveUp, Clock::now());
    if (waitMs == 0) return 0;
    if (child_.pidFd >= 0) {
      struct pollfd end = {child_.pidFd, POLLIN, 0};
      poll(&end, 1, waitMs);
    } else {
      const struct timespec nap = {0, std::min<long>(pause.count(), waitMs) * 1000000L};
      nanosleep(&nap, nullptr);
      pause = std::min(pause * 2, std::chrono::milliseconds(kEndCheckMs));
    }
  }
}

// The command, its group and its cgroup ended before the command's own
// end (the handle goes first, or a start that cannot go on): SIGKILL, and
// the one wait for the command and its cgroup both.
void Runner::EndBeforeItsEnd() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    SignalLocked(SIGKILL);
  }
  if (cgroup_.Valid()) {
    if (cgroup_.Kill(EndsWaitLeft()) == 0) cgroup_.Remove();
    cgroup_.Abandon();
  }
  int raw = 0;
  ReapWithin(EndsGiveUp(), raw);
}

// The end of a run with a cgroup: what the command left in it ended (or
// moved out, where the caller asked for that), the tree's use read, the
// cgroup removed. Processes that outlive the kill's wait keep it in place:
// waiting for them again would only hold the caller longer.
void Runner::EndCgroup() {
  const bool end = result_.timedOut || result_.cancelled || failure_ != StartFailure::kNone ||
                   plan_.options.cgroup->endLeftovers;
  int err = end ? 0 : cgroup_.MoveOutToParent();
  if (err != 0) {
    result_.error = err;
    result_.errorText = "what the command left running was ended: " + cgroup_.ErrorText();
  }
  if (end || err != 0) {
    err = cgroup_.Kill(EndsWaitLeft());
    if (err != 0) {
      result_.error = err;
      result_.errorText = cgroup_.ErrorText();
    }
  }
  CgroupUsage usage;
  if (cgroup_.ReadUsage(usage) == 0) {
    result_.treeUserTime = usage.user;
    result_.treeSystemTime = usage.system;
    result_.treePeakMemory = usage.memoryPeak;
  }
  if (err == ETIMEDOUT) {
    result_.errorText = string_sprintf(
        "cgroup %s still has processes %lld ms after they were killed; left in place",
        cgroup_.Path().c_str(), static_cast<long long>(EmptyWait().count()));
    cgroup_.Abandon();
    return;
  }
  err = cgroup_.Remove();
  if (err != 0 && result_.error == 0) {
    result_.error = err;
    result_.errorText = cgroup_.ErrorText();
  }
}

void Runner::EnsureWakeFd() {
  if (wakeFd_.load() >= 0) return;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0 && spawn_internal::MoveAboveStandardFds(fd) != 0) CloseIfOpen(fd);
  wakeFd_.store(fd);
}

// One round of the loop: collects the command if it has ended, else
// applies what is due, waits up to waitMs (or until the next deadline) for
// anything to do, does it, and reaps the command once it has ended.
bool Runner::Round(int waitMs) {
  if (done_) return true;
  // An ended command is collected before any deadline is looked at: the
  // time limit is for what the command did, not for when the caller looked.
  if (spawn_internal::ChildEnded(child_)) {
    Finish();
    return true;
  }
  ApplyDeadlines(Clock::now());
  enum { kIn, kOut, kErr, kEnd, kWatch, kWake, kCount };
  const int wake = waitMs != 0 ? wakeFd_.load() : -1;
  struct pollfd fds[kCount] = {
      {ends_[0].served ? ends_[0].fd : -1, POLLOUT, 0},
      {ends_[1].served ? ends_[1].fd : -1, POLLIN, 0},
      {ends_[2].served ? ends_[2].fd : -1, POLLIN, 0},
      {child_.pidFd >= 0 ? child_.pidFd : -1, POLLIN, 0},
      {exec_ == ExecState::kPending ? spawned_.WatchFd() : -1, POLLIN, 0},
      {wake, POLLIN, 0},
  };
  int timeoutMs = Sooner(waitMs, PollWaitUntil(NextDeadline(), Clock::now()));
  if (child_.pidFd < 0 && timeoutMs != 0) {
    // No descriptor tells the end: look for it now and then.
    timeoutMs = Sooner(timeoutMs, idleMs_);
    idleMs_ = std::min(idleMs_ * 2, kEndCheckMs);
  }
  // No eventfd (no descriptor was left for one): a cancel from another
  // thread is looked for now and then instead.
  if (cancellable_ && waitMs != 0 && wake < 0 && !cancelAsked_.load())
    timeoutMs = Sooner(timeoutMs, kEndCheckMs);
  if (poll(fds, kCount, timeoutMs) < 0 && errno != EINTR) {
    // Nothing to wait with (no memory for the poll): end the command.
    killSent_ = true;
    KillAll();
  }
  if (fds[kWake].revents != 0) {
    eventfd_t ignored;
    eventfd_read(wake, &ignored);
  }
  if (fds[kIn].revents != 0) FeedInput();
  if (fds[kOut].revents != 0) Drain(StdStream::kOutput, kRoundBudget);
  if (fds[kErr].revents != 0) Drain(StdStream::kError, kRoundBudget);
  if (exec_ == ExecState::kPending) exec_ = spawned_.AwaitExec(0);
  if (spawn_internal::ChildEnded(child_)) Finish();
  return done_;
}

void Runner::Finish() {
  // Those of its group that the time limit or a cancel was meant for,
  // while its id, and so its group's, is still held by the unreaped leader.
  int raw = 0;
  struct rusage usage = {};
  int got;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if ((result_.timedOut || result_.cancelled || cancelAsked_.load()) &&
        plan_.options.killProcessGroup)
      spawn_internal::SignalChildGroup(child_, SIGKILL);
    got = spawn_internal::ReapChild(child_, false, raw, &usage);
    reaped_ = true;
  }
  const int reapErr = errno;
  if (cancelAsked_.load()) result_.cancelled = true;
  result_.elapsed = Clock::now() - started_;
  // What it wrote before its end, all in the pipes by now; not what others
  // that hold the pipes write after it.
  for (const StdStream stream : {StdStream::kOutput, StdStream::kError}) {
    const End& end = ends_[static_cast<int>(stream)];
    if (end.served && end.fd >= 0) Drain(stream, Buffered(end.fd));
  }
  for (End& end : ends_) {
    if (end.served) CloseIfOpen(end.fd);
  }
  done_ = true;
  if (got == 1) rawStatus_ = raw;
  DecideResult(got == 1 ? 0 : reapErr, usage);
  if (cgroup_.Valid()) EndCgroup();
}

// How the run went, once the command is reaped (reapErr 0, rawStatus_ its
// status) or cannot be.
void Runner::DecideResult(int reapErr, const struct rusage& usage) {
  // A forked child sends its failure before it ends, so it is told even
  // where someone else reaped it.
  if (spawned_.AwaitExec(0) == ExecState::kFailed && failure_ == StartFailure::kNone) {
    failure_ = StartFailure::kChildFailed;
    const std::string text = FailureText(spawned_.Failure(), plan_);
    const std::chrono::nanoseconds elapsed = result_.elapsed;
    result_ = RunResult();
    result_.error = spawned_.Failure().err;
    result_.errorText = text;
    result_.elapsed = elapsed;
    if (reapErr != 0) rawStatus_ = kChildFailedStatus;
    return;
  }
  spawned_.StopWatching();
  if (reapErr != 0) {
    result_.error = reapErr;
    result_.errorText =
        string_sprintf("cannot tell how the command ended: %s", std::strerror(reapErr));
    return;
  }
  const int raw = rawStatus_;
  result_.started = failure_ == StartFailure::kNone;
  if (WIFEXITED(raw)) {
    result_.exited = true;
    result_.exitCode = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    result_.signal = WTERMSIG(raw);
    result_.coreDumped = WCOREDUMP(raw);
  }
  result_.userTime = std::chrono::seconds(usage.ru_utime.tv_sec) +
                     std::chrono::microseconds(usage.ru_utime.tv_usec);
  result_.systemTime = std::chrono::seconds(usage.ru_stime.tv_sec) +
                       std::chrono::microseconds(usage.ru_stime.tv_usec);
  result_.peakMemory = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

Process::Waits Runner::WaitingFor() const {
  Process::Waits w;
  if (done_ || child_.pid <= 0) return w;
  const auto add = [&w](int fd, short events) {
    if (fd >= 0) w.fds[w.count++] = {fd, events, 0};
  };
  add(child_.pidFd, POLLIN);
  if (ends_[0].served) add(ends_[0].fd, POLLOUT);
  if (ends_[1].served) add(ends_[1].fd, POLLIN);
  if (ends_[2].served) add(ends_[2].fd, POLLIN);
  w.deadline = NextDeadline();
  if (exec_ == ExecState::kPending || child_.pidFd < 0) {
    // The fork path's exec, or an end that no descriptor tells: looked at
    // again soon.
    w.deadline = std::min(w.deadline, Clock::now() + std::chrono::milliseconds(kEndCheckMs));
  }
  return w;
}

// Runs one serving call: in the process that started the command only,
// and with any want of memory of the run's own told by the result rather
// than thrown; what onOutput throws is the caller's and leaves as it is.
template <typename Serving>
bool Runner::Served(const Serving& serve) {
  if (child_.pid <= 0 || done_) return true;
  if (!Owned()) {
    // A fork's copy: the command is the starting process's to wait for.
    done_ = true;
    result_.error = ECHILD;
    result_.errorText = "the command is another process's child";
    return true;
  }
  callbackThrew_ = false;
  try {
    return serve();
  } catch (const std::bad_alloc&) {
    if (callbackThrew_) throw;
    NoteOutOfMemory("cannot serve the run");
    return done_;
  }
}

bool Runner::Poll() {
  return Served([this] { return Round(0); });
}

bool Runner::Wait(std::chrono::milliseconds limit) {
  return Served([this, limit] {
    if (cancellable_) EnsureWakeFd();
    const Clock::time_point until = Later(Clock::now(), limit);
    while (!Round(PollWaitUntil(until, Clock::now()))) {
      if (Clock::now() >= until) return Round(0);
    }
    return true;
  });
}

const RunResult& Runner::Serve() {
  Wait(std::chrono::milliseconds::max());
  return result_;
}

}  // namespace run_internal
}  // namespace vantix
