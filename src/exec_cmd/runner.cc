// The run engine (see runner.h): the start, one poll loop that serves the
// streams and applies what the kill schedule says is due, and the result.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <vantix/internal/fd_util.h>
#include <vantix/internal/runner.h>
#include <vantix/string_sprintf.h>

namespace vantix {
namespace run_internal {

using spawn_internal::CloseIfOpen;
using spawn_internal::ExecState;

namespace {

// The most read or written at once: a pipe's whole default capacity.
constexpr size_t kChunk = size_t{64} * 1024;
// The most read from one captured stream in one round of the loop, so
// that a writer faster than its reader never keeps the loop from looking
// at the command's end.
constexpr size_t kRoundBudget = 16 * kChunk;
// A stream that has given this much gets a pipe of kHeavyPipe.
constexpr size_t kHeavyWriter = size_t{1} << 20;
constexpr size_t kHeavyPipe = size_t{1} << 20;
// The exit status a child that stopped before its program ran ends with
// (spawn's child code), for one reaped by someone else.
constexpr int kChildFailedStatus = 127 << 8;

}  // namespace

Runner::Runner(bool cancellable) : owner_(getpid()), cancellable_(cancellable) {}

Runner::~Runner() {
  if (!Owned()) {
    // A fork's copy: the command, its group and its cgroup are the
    // starting process's alone. Only this process's descriptors go.
    cgroup_.Abandon();
  } else if (child_.pid > 0 && !reaped_) {
    EndBeforeItsEnd();
  }
  streams_.CloseCallerSide();
  if (child_.pidFd >= 0) close(child_.pidFd);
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
void Runner::NoteOutOfMemory(const char* what) const noexcept {
  if (result_.error != 0) return;
  result_.error = ENOMEM;
  try {
    result_.errorText = std::string(what) + ": out of memory";
  } catch (const std::bad_alloc&) {
    result_.errorText = "out of memory";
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
  streams_.CloseCallerSide();
  if (child_.pidFd >= 0) close(child_.pidFd);
  child_ = {};
}

namespace {

// The attributes the command starts with, as the child takes them: what
// the plan points to lives here until the start returns.
class Attributes {
 public:
  Attributes(const RunOptionsData& o, spawn_internal::SpawnPlan& plan) {
    // A terminal is its session's: the command leads one.
    plan.newSession = o.newSession || WantsTerminal(o);
    if (o.processGroup) {
      if (*o.processGroup == 0)
        plan.newProcessGroup = true;
      else
        plan.joinProcessGroup = *o.processGroup;
    }
    if (o.umask) plan.umask = static_cast<int>(*o.umask);
    for (const ResourceLimit& l : o.limits) limits_.push_back({l.resource, l.soft, l.hard});
    plan.resourceLimits = limits_.data();
    plan.resourceLimitCount = static_cast<int>(limits_.size());
    if (o.nice) {
      plan.setNice = true;
      plan.nice = *o.nice;
    }
    if (o.cpus) {
      const int most = *std::max_element(o.cpus->begin(), o.cpus->end());
      constexpr int kBits = 8 * sizeof(unsigned long);
      mask_.assign(static_cast<size_t>(most / kBits) + 1, 0);
      for (int cpu : *o.cpus) mask_[cpu / kBits] |= 1UL << (cpu % kBits);
      plan.cpuMask = mask_.data();
      plan.cpuMaskSize = mask_.size() * sizeof(unsigned long);
    }
    // A change of user drops the caller's supplementary groups unless the
    // run names the new user's, as Python's subprocess does; the caller's
    // own user keeps them, and a caller without any has none to drop (and
    // may lack the privilege that setgroups asks even for dropping none).
    if (o.groups) {
      groups_ = *o.groups;
      plan.setGroups = true;
    } else if (o.uid && *o.uid != geteuid() && getgroups(0, nullptr) != 0) {
      plan.setGroups = true;
    }
    plan.groups = groups_.data();
    plan.groupCount = static_cast<int>(groups_.size());
    if (o.gid) plan.gid = *o.gid;
    if (o.uid) plan.uid = *o.uid;
    plan.noNewPrivs = o.noNewPrivileges;
  }

 private:
  std::vector<spawn_internal::ResourceLimit> limits_;
  std::vector<unsigned long> mask_;
  std::vector<gid_t> groups_;
};

}  // namespace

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
  if (!MakeCgroup()) return false;
  if (!streams_.Make(plan_.options)) {
    Discard();
    return Refuse(streams_.Failure(), streams_.Error(), streams_.ErrorText());
  }
  std::vector<char*> argv;
  for (const std::string& a : plan_.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : plan_.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<const char*> programs;
  for (const std::string& path : plan_.programs) programs.push_back(path.c_str());
  programs.push_back(nullptr);

  spawn_internal::SpawnPlan plan;
  plan.programs = programs.data();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.workDir = plan_.options.workDir.empty() ? nullptr : plan_.options.workDir.c_str();
  std::copy(std::begin(streams_.ChildFds()), std::end(streams_.ChildFds()),
            std::begin(plan.stdFds));
  plan.newProcessGroup = plan_.options.killProcessGroup;
  plan.unblockSignals = !plan_.keepSignalMask;
  plan.closeOtherFds = plan_.closeOtherFds;
  plan.passFds = streams_.Passed().data();
  plan.passFdCount = static_cast<int>(streams_.Passed().size());
  plan.parentDeathSignal = plan_.options.killOnCallerExit ? SIGKILL : 0;
  plan.cgroupFd = cgroup_.DirFd();
  plan.controllingTerminal = streams_.Slave();
  const Attributes attributes(plan_.options, plan);
  started_ = Clock::now();
  const bool spawned = spawned_.Start(plan);
  // The child's side is the child's alone from here.
  streams_.CloseChildSide();
  if (!spawned) {
    const int err = spawned_.Error();
    Discard();
    return spawned_.ChannelFailed()
               ? Refuse(StartFailure::kWatchChannel, err,
                        string_sprintf("cannot make a pipe: %s", std::strerror(err)))
               : Refuse(StartFailure::kSpawn, err,
                        string_sprintf("cannot start a process: %s", std::strerror(err)));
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
  schedule_.Arm(started_, plan_.options);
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
  return Refuse(StartFailure::kChildFailed, spawned_.Failure().err,
                ChildFailureText(spawned_.Failure(), plan_));
}

ssize_t Runner::Read(StdStream stream, char* data, size_t size) {
  CallerEnd& end = streams_.Caller(stream);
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
  CallerEnd& end = streams_.Caller(StdStream::kInput);
  if (end.fd < 0 || end.served) return -EBADF;
  const ssize_t n = WriteWithoutSigpipe(end.fd, data, size);
  return n < 0 ? -errno : n;
}

void Runner::Close(StdStream stream) {
  CallerEnd& end = streams_.Caller(stream);
  if (!end.served) CloseIfOpen(end.fd);
}

ssize_t Runner::WriteTerminal(const char* data, size_t size) {
  const int master = streams_.Master();
  if (master < 0) return -EBADF;
  ssize_t n;
  do {
    n = write(master, data, size);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): rows first, as `stty size` has them
int Runner::ResizeTerminal(uint16_t rows, uint16_t columns) {
  const int master = streams_.Master();
  if (master < 0) return EBADF;
  struct winsize size = {};
  size.ws_row = rows;
  size.ws_col = columns;
  return ioctl(master, TIOCSWINSZ, &size) == 0 ? 0 : errno;
}

void Runner::FeedInput() {
  CallerEnd& in = streams_.Caller(StdStream::kInput);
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
    streams_.End(StdStream::kInput);  // it stopped reading (EPIPE): the rest is dropped
  }
  // A terminal stays open after the bytes typed on it.
  streams_.End(StdStream::kInput);
}

// A stream's captured bytes cut for want of memory: nothing more is kept,
// and the result says so.
void Runner::CutForMemory(StdStream stream) {
  const bool toErr = stream == StdStream::kError;
  delivered_[static_cast<int>(stream)] = SIZE_MAX;
  (toErr ? result_.errOutTruncated : result_.outTruncated) = true;
  NoteOutOfMemory(toErr ? "standard error cut" : "standard output cut");
}

// Hands a chunk read into the scratch area on, within the capture cap: to
// onOutput, or, past the cap, nowhere (the result says the stream was
// cut). Bytes kept in the result are read straight into it (Drain).
void Runner::Deliver(StdStream stream, const char* data, size_t size) {
  const int i = static_cast<int>(stream);
  const size_t cap = plan_.options.maxCapture;
  const size_t kept = delivered_[i] < cap ? std::min(cap - delivered_[i], size) : 0;
  if (kept < size) {
    (stream == StdStream::kError ? result_.errOutTruncated : result_.outTruncated) = true;
  }
  if (kept == 0 || stopDelivering_ || !plan_.options.onOutput) return;
  delivered_[i] += kept;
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
}

// Whether the loop must act before it reads on: a slow onOutput, or a
// writer faster than the caller, must not hold off the time limit or a
// cancel.
bool Runner::DeadlineDue() const { return Clock::now() >= schedule_.Next(); }

// Whether the result keeps what the stream gives now.
bool Runner::KeepsInResult(StdStream stream) const {
  return !plan_.options.onOutput && delivered_[static_cast<int>(stream)] < plan_.options.maxCapture;
}

// Where the next read of a stream goes, `most` bytes at most: straight into
// the captured bytes where the result keeps them (*kept), else into the
// scratch area: onOutput's chunks, bytes past the cap, and bytes for which
// no room could be had before they came (Keep() then finds them some).
size_t Runner::ReadArea(StdStream stream, size_t most, char** area, bool* kept) {
  const int i = static_cast<int>(stream);
  *kept = false;
  if (KeepsInResult(stream)) {
    const size_t room =
        captured_[i].Room(std::min(most, plan_.options.maxCapture - delivered_[i]), area);
    *kept = room > 0;
    if (*kept) return room;
  }
  if (!scratch_ && !scratchRefused_) {
    scratch_.reset(new (std::nothrow) char[kChunk]);
    scratchRefused_ = !scratch_;
  }
  // A run never fails for want of memory to read into: a small area of the
  // runner's own where the usual one cannot be had.
  *area = scratch_ ? scratch_.get() : smallArea_;
  return std::min(most, scratch_ ? kChunk : sizeof(smallArea_));
}

// Reads what a captured stream holds now, budget bytes at most; closes it
// at its end. While the command runs, it stops where a deadline is due.
void Runner::Drain(StdStream stream, size_t budget) {
  CallerEnd& end = streams_.Caller(stream);
  if (!end.served) return;
  const int i = static_cast<int>(stream);
  while (end.fd >= 0 && budget > 0) {
    char* area = nullptr;
    bool kept = false;
    const size_t room = ReadArea(stream, budget, &area, &kept);
    const ssize_t n = read(end.fd, area, room);
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      budget -= got;
      if (kept) {
        captured_[i].Took(got);
        delivered_[i] += got;
      } else if (KeepsInResult(stream)) {
        Keep(stream, area, got);
      } else {
        Deliver(stream, area, got);
      }
      GrowPipeOfAHeavyWriter(stream, got);
      if (!reaped_ && DeadlineDue()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // Its end, or a pipe that cannot be read any more; a terminal's master
    // gives EIO once no one holds the slave.
    streams_.End(stream);
  }
}

// Bytes the result keeps that were read into the scratch area: copied in
// where memory now allows it; else the stream is cut there, for want of
// memory. (Only bytes that came are kept: a stream at its end needs none.)
void Runner::Keep(StdStream stream, const char* data, size_t size) {
  const int i = static_cast<int>(stream);
  const size_t kept = std::min(size, plan_.options.maxCapture - delivered_[i]);
  if (kept < size) {
    (stream == StdStream::kError ? result_.errOutTruncated : result_.outTruncated) = true;
  }
  for (size_t done = 0; done < kept;) {
    char* to = nullptr;
    const size_t room = captured_[i].Room(kept - done, &to);
    if (room == 0) {
      CutForMemory(stream);
      return;
    }
    std::memcpy(to, data + done, room);
    captured_[i].Took(room);
    delivered_[i] += room;
    done += room;
  }
}

// A stream that has given kHeavyWriter bytes gets a pipe of kHeavyPipe:
// its writer blocks, and the loop wakes, a sixteenth as often. Only such
// streams, so that many commands in flight hold no more kernel memory
// than they need; a pipe the kernel will not grow (the user's pipe
// buffers over their limit) stays as it is.
void Runner::GrowPipeOfAHeavyWriter(StdStream stream, size_t got) {
  const int i = static_cast<int>(stream);
  if (readFrom_[i] >= kHeavyWriter) return;
  readFrom_[i] += got;
  if (readFrom_[i] < kHeavyWriter) return;
  fcntl(streams_.Caller(stream).fd, F_SETPIPE_SZ, static_cast<int>(kHeavyPipe));
}

// The captured bytes read so far into the result's strings; what memory
// does not hold is cut there.
void Runner::JoinCaptured() const {
  for (const StdStream stream : {StdStream::kOutput, StdStream::kError}) {
    const bool toErr = stream == StdStream::kError;
    Capture& held = captured_[static_cast<int>(stream)];
    if (held.Held() == 0) continue;
    if (!held.Join(toErr ? result_.errOut : result_.out)) {
      (toErr ? result_.errOutTruncated : result_.outTruncated) = true;
      NoteOutOfMemory(toErr ? "standard error cut" : "standard output cut");
    }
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
    if (reaped_ || spawn_internal::ChildEnded(child_) || !schedule_.Cancel(Clock::now())) return;
    TermAllLocked();
  }
  wake_.Wake();
}

// What the schedule says is due: the time limit's SIGTERM, a SIGKILL
// after the grace.
void Runner::ApplyDeadlines(Clock::time_point now) {
  const KillSchedule::Due due = schedule_.Take(now);
  if (schedule_.Cancelled()) result_.cancelled = true;
  if (due.term) {
    result_.timedOut = true;
    std::lock_guard<std::mutex> hold(lock_);
    TermAllLocked();
  }
  if (due.kill) KillAll();
}

// A forked child that has not executed in time: killed, as the command
// pipe's confirmation kills it, and told by its status record.
void Runner::OnExecLimit() {
  std::string line;
  const int fd =
      open(("/proc/" + std::to_string(child_.pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char text[512];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    if (n > 0) line.assign(text, static_cast<size_t>(n));
    close(fd);
  }
  execLimitStat_ = line;
  execLimitKill_ = spawn_internal::SignalChild(child_, SIGKILL);
  if (execLimitKill_ == 0) failure_ = StartFailure::kExecLimit;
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
  const WaitSet waits = Waits();
  // Beside what a caller's loop waits on: the fork path's watch channel,
  // and the eventfd that Terminate() wakes a wait with.
  struct pollfd fds[WaitSet::kMax + 2];
  std::copy(waits.fds, waits.fds + waits.count, fds);
  int count = waits.count;
  const int watch = exec_ == ExecState::kPending ? spawned_.WatchFd() : -1;
  if (watch >= 0) fds[count++] = {watch, POLLIN, 0};
  const int wake = waitMs != 0 ? wake_.Fd() : -1;
  const int wakeAt = wake >= 0 ? count : -1;
  if (wake >= 0) fds[count++] = {wake, POLLIN, 0};
  int timeoutMs = Sooner(waitMs, PollWaitUntil(schedule_.Next()));
  if (child_.pidFd < 0 && timeoutMs != 0) {
    // No descriptor tells the end: look for it now and then.
    timeoutMs = Sooner(timeoutMs, idleMs_);
    idleMs_ = std::min(idleMs_ * 2, kEndCheckMs);
  }
  // No eventfd (no descriptor was left for one): a cancel from another
  // thread is looked for now and then instead.
  if (cancellable_ && waitMs != 0 && wake < 0 && !schedule_.Cancelled())
    timeoutMs = Sooner(timeoutMs, kEndCheckMs);
  if (poll(fds, static_cast<nfds_t>(count), timeoutMs) < 0 && errno != EINTR) {
    // Nothing to wait with (no memory for the poll): end the command.
    schedule_.KilledNow();
    KillAll();
  }
  if (wakeAt >= 0 && fds[wakeAt].revents != 0) wake_.Clear();
  for (int i = 0; i < waits.count; ++i) {
    if (fds[i].revents == 0) continue;
    switch (waits.slots[i]) {
      case WaitSet::Slot::kInput: FeedInput(); break;
      case WaitSet::Slot::kOutput: Drain(StdStream::kOutput, kRoundBudget); break;
      case WaitSet::Slot::kError: Drain(StdStream::kError, kRoundBudget); break;
      case WaitSet::Slot::kPidFd: break;  // its end is looked at below
    }
  }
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
    if ((result_.timedOut || schedule_.Cancelled()) && plan_.options.killProcessGroup)
      spawn_internal::SignalChildGroup(child_, SIGKILL);
    got = spawn_internal::ReapChild(child_, false, raw, &usage);
    reaped_ = true;
  }
  const int reapErr = errno;
  if (schedule_.Cancelled()) result_.cancelled = true;
  result_.elapsed = Clock::now() - started_;
  // What it wrote before its end, all in the pipes by now; not what others
  // that hold the pipes write after it. A terminal passes on what it is
  // written a little later: a read of its master takes in what is on the
  // way first, which Buffered does not count, so it is read to its end
  // (EIO, the slave held no more), or while it has more, the little a
  // terminal holds and some.
  streams_.CloseTerminalSlave();
  for (const StdStream stream : {StdStream::kOutput, StdStream::kError}) {
    const CallerEnd& end = streams_.Caller(stream);
    if (end.served && end.fd >= 0)
      Drain(stream, Buffered(end.fd) + (end.fd == streams_.Master() ? kRoundBudget : 0));
  }
  streams_.CloseServed();
  JoinCaptured();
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
    const std::string text = ChildFailureText(spawned_.Failure(), plan_);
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

WaitSet Runner::Waits() const {
  WaitSet w;
  if (done_ || child_.pid <= 0) return w;
  w.Add(child_.pidFd, POLLIN, WaitSet::Slot::kPidFd);
  const auto served = [this](StdStream s) {
    const CallerEnd& end = streams_.Caller(s);
    return end.served ? end.fd : -1;
  };
  w.Add(served(StdStream::kInput), POLLOUT, WaitSet::Slot::kInput);
  w.Add(served(StdStream::kOutput), POLLIN, WaitSet::Slot::kOutput);
  w.Add(served(StdStream::kError), POLLIN, WaitSet::Slot::kError);
  w.deadline = schedule_.Next();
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
    if (cancellable_) wake_.Ensure();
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
