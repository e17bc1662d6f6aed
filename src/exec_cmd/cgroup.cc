// A cgroup v2 of one command: made, filled, ended, measured and removed
// (see cgroup.h).
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <vantix/internal/cgroup.h>
#include <vantix/internal/fd_util.h>

namespace vantix {
namespace run_internal {

using spawn_internal::CloseIfOpen;
using spawn_internal::MoveAboveStandardFds;

namespace {

constexpr char kProcSelf[] = "/proc/self";
// Names are tried this many times when one is taken (a cgroup left by an
// earlier process that had this process's id).
constexpr int kNameTries = 64;
// Passes of Signal over a cgroup whose processes keep forking.
constexpr int kSignalPasses = 32;
// The part of the wait for an empty cgroup that the freeze of a kill
// without cgroup.kill may take: 1/2.
constexpr int kFreezeShare = 2;

// When set, Kill behaves as if writing cgroup.kill had given ENOENT, so the freeze path also runs
// on a kernel that has that file.
std::atomic<bool> gForceFreezeKill{false};
// In milliseconds; zero or a negative value leaves kEmptyWait in force.
std::atomic<long long> gEmptyWaitForTesting{0};
// Shared by all objects of the process. Each try takes a number of its own, so two threads in
// Create never try the same name.
std::atomic<unsigned long> gNameCounter{0};
// Unlike the atomics above this is a plain string, so it must not be set while another thread is
// in Create.
std::string gProcSelfForTesting;

std::string Reason(int err) { return std::strerror(err); }

}  // namespace

void SetProcSelfForTesting(const std::string& dir) { gProcSelfForTesting = dir; }
void ForceFreezeKillForTesting(bool force) { gForceFreezeKill = force; }
void SetEmptyWaitForTesting(std::chrono::milliseconds wait) { gEmptyWaitForTesting = wait.count(); }

std::chrono::milliseconds EmptyWait() {
  const long long wait = gEmptyWaitForTesting.load();
  return wait > 0 ? std::chrono::milliseconds(wait) : kEmptyWait;
}

// Can block while Kill waits for the processes to end. The directory is removed only after Kill
// returned 0; otherwise it stays in the file system and just the descriptor is let go.
CommandCgroup::~CommandCgroup() {
  if (Valid() && Kill() == 0) Remove();
  Release();
}

CommandCgroup::CommandCgroup(CommandCgroup&& other) noexcept
    : path_(std::move(other.path_)),
      dirFd_(std::exchange(other.dirFd_, -1)),
      errorText_(std::move(other.errorText_)) {
  // A moved-from string has unspecified content, so the source's path is emptied explicitly.
  other.path_.clear();
}

CommandCgroup& CommandCgroup::operator=(CommandCgroup&& other) noexcept {
  // Without this check a self-assignment would kill the object's own processes. Otherwise the
  // cgroup held so far is ended as in the destructor before the other one is taken over.
  if (this != &other) {
    if (Valid() && Kill() == 0) Remove();
    Release();
    path_ = std::move(other.path_);
    dirFd_ = std::exchange(other.dirFd_, -1);
    errorText_ = std::move(other.errorText_);
    other.path_.clear();
  }
  return *this;
}

// Returns err unchanged so that a caller can record the text and return in one statement. A later
// success does not clear the text.
int CommandCgroup::Fail(int err, const std::string& text) {
  errorText_ = text;
  return err;
}

// Touches neither the directory nor the processes in it. errorText_ is kept, so a failure recorded
// earlier stays readable.
void CommandCgroup::Release() {
  CloseIfOpen(dirFd_);
  path_.clear();
}

// The cgroup and its processes live on: the object no longer knows them, so its destructor neither
// kills nor removes anything.
void CommandCgroup::Abandon() { Release(); }

// Returns 0 or an errno value, with the reason in errorText_. A failure after the directory was
// made removes it again and leaves the object without a cgroup, so Create can be called once more.
int CommandCgroup::Create(const std::string& parent, const CgroupLimits& limits) {
  if (Valid()) return Fail(EBUSY, "already holds cgroup " + path_);
  std::string base = parent;
  const bool named = !parent.empty();
  if (!named) {
    const std::string procSelf = gProcSelfForTesting.empty() ? kProcSelf : gProcSelfForTesting;
    const FoundCgroup found = FindOwnCgroup2(procSelf);
    if (found.error != 0) return Fail(found.error, found.errorText);
    base = found.dir;
  } else if (parent[0] != '/' || parent.find('\0') != std::string::npos) {
    // c_str() ends at an embedded NUL, so such a path would open a different directory from the
    // one the string names.
    return Fail(EINVAL, "cgroup parent is not an absolute path: " + parent);
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();

  int parentFd = OpenAt(AT_FDCWD, base.c_str(), O_RDONLY | O_DIRECTORY);
  if (parentFd < 0) {
    const int err = errno;
    return Fail(err, "cannot open cgroup parent " + base + ": " + Reason(err));
  }
  // Asked of the open descriptor, not of the path, so the directory checked is the very one
  // mkdirat works in below.
  struct statfs fs = {};
  if (fstatfs(parentFd, &fs) != 0) {
    const int err = errno;
    CloseIfOpen(parentFd);
    return Fail(err, "cannot use cgroup parent " + base + ": " + Reason(err));
  }
  if (fs.f_type != CGROUP2_SUPER_MAGIC) {
    CloseIfOpen(parentFd);
    // A wrong directory named by the caller is a bad argument; one found through /proc means the
    // system offers no usable cgroup v2 here.
    return Fail(named ? EINVAL : EOPNOTSUPP, "not a cgroup v2 directory: " + base);
  }

  // The root is special so that its children become "/name" and not "//name"; a base of "/a/b"
  // gives "/a/b/".
  const std::string prefix = (base == "/" ? "" : base) + "/";
  std::string name;
  // Starts as EEXIST so that the loop is entered. Success or a different error ends it; if every
  // try meets a taken name, EEXIST remains and is reported.
  int err = EEXIST;
  for (int i = 0; i < kNameTries && err == EEXIST; ++i) {
    // Process 4321 with the counter at 7 tries "vantix-4321-7", then "vantix-4321-8" if that is
    // taken.
    name = "vantix-" + std::to_string(getpid()) + "-" + std::to_string(gNameCounter++);
    err = mkdirat(parentFd, name.c_str(), 0755) == 0 ? 0 : errno;
  }
  if (err != 0) {
    CloseIfOpen(parentFd);
    return Fail(err, "cannot make cgroup " + prefix + name + ": " + Reason(err));
  }
  int dirFd = OpenAt(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY);
  err = dirFd < 0 ? errno : MoveAboveStandardFds(dirFd);
  if (err != 0) {
    CloseIfOpen(dirFd);
    // The object does not hold the new directory yet, so neither Release nor the destructor would
    // clean it up.
    RemoveDirRetrying(parentFd, name.c_str());
    CloseIfOpen(parentFd);
    return Fail(err, "cannot open cgroup " + prefix + name + ": " + Reason(err));
  }
  CloseIfOpen(parentFd);
  // From here on the object owns the cgroup, and the limit writes below rely on both members.
  dirFd_ = dirFd;
  path_ = prefix + name;

  const struct {
    const std::optional<uint64_t>& value;
    const char* file;
    const char* controller;
  } wanted[] = {{limits.memoryMax, "memory.max", "memory"}, {limits.pidsMax, "pids.max", "pids"}};
  // A limit that is not set is not written, which leaves the kernel's own value for the new
  // cgroup.
  for (const auto& limit : wanted) {
    if (!limit.value) continue;
    err = WriteFileAt(dirFd_, limit.file, std::to_string(*limit.value));
    if (err == 0) continue;
    // The text is built before Release, which empties path_. ENOENT here means the limit's file is
    // absent, and is returned as EOPNOTSUPP.
    const std::string text = err == ENOENT
                                 ? std::string("the ") + limit.controller +
                                       " controller is not enabled for cgroups below " + base +
                                       " (no " + limit.file + " in " + path_ + ")"
                                 : "cannot write " + path_ + "/" + limit.file + ": " + Reason(err);
    // Nothing has been moved in yet: the removal cannot meet a process.
    RemoveDirRetrying(AT_FDCWD, path_.c_str());
    Release();
    return Fail(err == ENOENT ? EOPNOTSUPP : err, text);
  }
  return 0;
}

// The kernel moves the whole process with all its threads, but children it forked earlier stay in
// their old cgroup.
int CommandCgroup::MoveIn(pid_t pid) {
  if (!Valid()) return Fail(EBADF, "no cgroup to move process " + std::to_string(pid) + " into");
  const int err = WriteFileAt(dirFd_, "cgroup.procs", std::to_string(pid));
  if (err != 0) {
    return Fail(err, "cannot move process " + std::to_string(pid) + " into cgroup " + path_ + ": " +
                         Reason(err));
  }
  return 0;
}

int CommandCgroup::Signal(int sig) {
  if (!Valid()) return EBADF;
  // Bounded by the number of passes, with no time limit.
  SignalEveryListed(dirFd_, sig, Clock::time_point::max(), kSignalPasses);
  return 0;
}

// A process can fork between the listing and its move, leaving the child behind, so the listing is
// repeated until it comes back empty. The pauses between rounds double from 1 ms up to
// kRemovePauseMax.
int CommandCgroup::MoveOutToParent() {
  if (!Valid()) return EBADF;
  const auto giveUp = Later(Clock::now(), kMoveOutFor);
  for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, kRemovePauseMax)) {
    // Those in cgroups the command made below its own too: the parent is
    // where every one of them goes on.
    std::vector<pid_t> pids;
    ListProcesses(dirFd_, pids);
    if (pids.empty()) return 0;
    // Checked after the listing, so a cgroup found empty counts as success even when the time is
    // up.
    if (Clock::now() >= giveUp) {
      return Fail(EAGAIN, "cannot move the processes out of cgroup " + path_ +
                              ": they fork faster than they can be moved");
    }
    for (const pid_t pid : pids) {
      const int err = WriteFileAt(dirFd_, "../cgroup.procs", std::to_string(pid));
      // ESRCH means the process ended after it was listed, which leaves nothing to move.
      if (err != 0 && err != ESRCH) {
        return Fail(err, "cannot move process " + std::to_string(pid) + " out of cgroup " + path_ +
                             ": " + Reason(err));
      }
    }
    PauseFor(pause);
  }
}

// On success the caller owns eventsFd and must close it.
int CommandCgroup::OpenEvents(int& eventsFd) {
  eventsFd = OpenAt(dirFd_, "cgroup.events", O_RDONLY);
  if (eventsFd >= 0) return 0;
  const int err = errno;
  return Fail(err, "cannot open " + path_ + "/cgroup.events: " + Reason(err));
}

// Only waits and sends no signal. The kernel's "populated" also covers cgroups below this one, so
// their processes hold the wait up too.
int CommandCgroup::WaitUntilEmpty(std::chrono::milliseconds emptyWait) {
  if (!Valid()) return 0;
  const auto deadline = Later(Clock::now(), emptyWait);
  int eventsFd = -1;
  if (const int err = OpenEvents(eventsFd)) return err;
  const int err = WaitForEvent(eventsFd, "populated", 0, deadline);
  CloseIfOpen(eventsFd);
  if (err == ETIMEDOUT) {
    return Fail(err, "cgroup " + path_ + " still has processes after " +
                         std::to_string(emptyWait.count()) + " ms");
  }
  if (err != 0) return Fail(err, "cannot read " + path_ + "/cgroup.events: " + Reason(err));
  return 0;
}

int CommandCgroup::Kill(std::chrono::milliseconds emptyWait) {
  if (!Valid()) return 0;
  // One deadline covers the freeze and the final wait together, so the fallback does not lengthen
  // the call.
  const auto deadline = Later(Clock::now(), emptyWait);
  int eventsFd = -1;
  if (const int err = OpenEvents(eventsFd)) return err;
  std::string failed;  // the step that failed, with err
  uint64_t populated = 0;
  int err = ReadEvent(eventsFd, "populated", populated);
  // An empty cgroup needs no kill (and no freeze and thaw).
  if (err == 0 && populated != 0) {
    err = gForceFreezeKill ? ENOENT : WriteFileAt(dirFd_, "cgroup.kill", "1");
    if (err == ENOENT) {
      err = FreezeAndKill(eventsFd, deadline);
      if (err != 0) failed = "cannot freeze or thaw cgroup " + path_;
    } else if (err != 0) {
      failed = "cannot write " + path_ + "/cgroup.kill";
    }
    // Being sent SIGKILL is not yet having ended; only "populated 0" shows that Remove can go
    // ahead.
    if (err == 0) err = WaitForEvent(eventsFd, "populated", 0, deadline);
  }
  CloseIfOpen(eventsFd);
  if (err == ETIMEDOUT) {
    return Fail(err, "cgroup " + path_ + " still has processes " +
                         std::to_string(emptyWait.count()) + " ms after they were killed");
  }
  // No step named itself, so the error came from reading or awaiting the events file.
  if (err != 0 && failed.empty()) failed = "cannot read " + path_ + "/cgroup.events";
  if (err != 0) return Fail(err, failed + ": " + Reason(err));
  return 0;
}

int CommandCgroup::FreezeAndKill(int eventsFd, std::chrono::steady_clock::time_point deadline) {
  // Frozen, the processes can neither fork nor end by themselves, so each
  // one listed is still the one listed when it is killed; SIGKILL reaches
  // a frozen process. A process in an uninterruptible sleep delays the
  // freeze: after a share of the time left, they are killed anyway.
  const int freezeErr = WriteFileAt(dirFd_, "cgroup.freeze", "1");
  // Without a cgroup.freeze file the processes are killed unfrozen; other errors end the attempt
  // before any signal is sent.
  if (freezeErr != 0 && freezeErr != ENOENT) return freezeErr;
  if (freezeErr == 0) {
    const Clock::time_point now = Clock::now();
    // With 10 s left the freeze gets at most 5 s. The max keeps the remainder from going negative
    // once the deadline has passed.
    WaitForEvent(eventsFd, "frozen", 1, now + (std::max(deadline, now) - now) / kFreezeShare);
  }
  SignalEveryListed(dirFd_, SIGKILL, deadline, 0);
  // Thawed only where the freeze was written, since the frozen state would otherwise stay with the
  // cgroup.
  return freezeErr == 0 ? WriteFileAt(dirFd_, "cgroup.freeze", "0") : 0;
}

int CommandCgroup::ReadUsage(CgroupUsage& usage) {
  if (!Valid()) return Fail(EBADF, "no cgroup to read the usage of");
  std::string text;
  int err = ReadFileAt(dirFd_, "cpu.stat", text);
  if (err != 0) return Fail(err, "cannot read " + path_ + "/cpu.stat: " + Reason(err));
  uint64_t total = 0, user = 0, system = 0;
  if (!FindValue(text, "usage_usec", total) || !FindValue(text, "user_usec", user) ||
      !FindValue(text, "system_usec", system)) {
    return Fail(EPROTO, "no usage_usec, user_usec or system_usec in " + path_ + "/cpu.stat");
  }
  // Collected in a local and copied out at the end, so a failure leaves the caller's usage
  // untouched.
  CgroupUsage read;
  read.cpu = std::chrono::microseconds(total);
  read.user = std::chrono::microseconds(user);
  read.system = std::chrono::microseconds(system);
  err = ReadFileAt(dirFd_, "memory.peak", text);
  if (err == 0) {
    char* end = nullptr;
    const unsigned long long peak = std::strtoull(text.c_str(), &end, 10);
    // No digit was consumed. The newline after the number is accepted.
    if (end == text.c_str()) return Fail(EPROTO, "no number in " + path_ + "/memory.peak");
    read.memoryPeak = peak;
  } else if (err != ENOENT) {
    // A missing memory.peak is no failure: memoryPeak then keeps its initial value and the CPU
    // times are still returned.
    return Fail(err, "cannot read " + path_ + "/memory.peak: " + Reason(err));
  }
  usage = read;
  return 0;
}

// Refuses with EBUSY instead of killing. After a failure the object still holds the cgroup, so the
// call can be repeated.
int CommandCgroup::Remove() {
  if (!Valid()) return 0;
  int eventsFd = OpenAt(dirFd_, "cgroup.events", O_RDONLY);
  uint64_t populated = 0;
  int err = eventsFd < 0 ? errno : ReadEvent(eventsFd, "populated", populated);
  CloseIfOpen(eventsFd);
  if (err != 0) return Fail(err, "cannot read " + path_ + "/cgroup.events: " + Reason(err));
  if (populated != 0) {
    return Fail(EBUSY, "cannot remove cgroup " + path_ + ": processes are still in it");
  }
  // Cgroups the command made below its own go first, the deepest first.
  err = ForEachCgroupBelow(dirFd_, [](int parentFd, const char* child) {
    return child == nullptr ? 0 : RemoveDirRetrying(parentFd, child);
  });
  // Comes last because the kernel does not remove a cgroup that still has child cgroups.
  if (err == 0) err = RemoveDirRetrying(AT_FDCWD, path_.c_str());
  if (err != 0) return Fail(err, "cannot remove cgroup " + path_ + ": " + Reason(err));
  Release();
  return 0;
}

}  // namespace run_internal
}  // namespace vantix
