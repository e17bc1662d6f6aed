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
#include <vantix/internal/pidfd.h>

namespace vantix {
namespace run_internal {

using spawn_internal::CloseIfOpen;
using spawn_internal::MoveAboveStandardFds;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProcSelf[] = "/proc/self";
// Names are tried this many times when one is taken (a cgroup left by an
// earlier process that had this process's id).
constexpr int kNameTries = 64;
// How long a removal refused with EBUSY is tried again, once the cgroup
// shows no process: the kernel lets go of the last one's traces shortly
// after it announces the cgroup empty.
constexpr std::chrono::milliseconds kRemoveRetry{1000};
constexpr std::chrono::milliseconds kRemovePauseMax{64};

// Passes of Signal over a cgroup whose processes keep forking.
constexpr int kSignalPasses = 32;

std::atomic<bool> gForceFreezeKill{false};
std::atomic<long long> gEmptyWaitForTesting{0};
std::atomic<unsigned long> gNameCounter{0};
std::string gProcSelfForTesting;

std::string Reason(int err) { return std::strerror(err); }

int OpenAt(int dirFd, const char* name, int flags) {
  int fd;
  do {
    fd = openat(dirFd, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The whole contents of fd from its start (cgroup and proc files are made
// anew at each read from offset 0): 0 or errno.
int ReadFromStart(int fd, std::string& out) {
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = pread(fd, buf, sizeof(buf), static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

int ReadFileAt(int dirFd, const char* name, std::string& out) {
  int fd = OpenAt(dirFd, name, O_RDONLY);
  if (fd < 0) return errno;
  const int err = ReadFromStart(fd, out);
  CloseIfOpen(fd);
  return err;
}

// Writes value with one write, as the kernel takes a cgroup file's value:
// 0 or the errno of the open or of the write (the kernel's verdict).
int WriteFileAt(int dirFd, const char* name, const std::string& value) {
  int fd = OpenAt(dirFd, name, O_WRONLY);
  if (fd < 0) return errno;
  ssize_t n;
  do {
    n = write(fd, value.data(), value.size());
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : (static_cast<size_t>(n) == value.size() ? 0 : EIO);
  CloseIfOpen(fd);
  return err;
}

// The number after "key " at the start of a line of text, as in
// cgroup.events and cpu.stat.
bool FindValue(const std::string& text, const char* key, uint64_t& value) {
  const size_t keyLen = std::strlen(key);
  for (size_t line = 0; line < text.size();) {
    const size_t end = std::min(text.find('\n', line), text.size());
    if (end - line > keyLen && text.compare(line, keyLen, key) == 0 && text[line + keyLen] == ' ') {
      const std::string number = text.substr(line + keyLen + 1, end - line - keyLen - 1);
      char* stop = nullptr;
      errno = 0;
      const unsigned long long v = std::strtoull(number.c_str(), &stop, 10);
      if (errno != 0 || stop == number.c_str()) return false;
      value = v;
      return true;
    }
    line = end + 1;
  }
  return false;
}

// Milliseconds until deadline, rounded up, at least 0; for poll.
int MsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void PauseFor(std::chrono::milliseconds pause) {
  struct timespec ts = {static_cast<time_t>(pause.count() / 1000),
                        static_cast<long>(pause.count() % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The value of key in the cgroup.events file of eventsFd: 0 or errno.
int ReadEvent(int eventsFd, const char* key, uint64_t& value) {
  std::string text;
  const int err = ReadFromStart(eventsFd, text);
  if (err != 0) return err;
  return FindValue(text, key, value) ? 0 : EPROTO;
}

// Reads key of cgroup.events through its open descriptor until it has the
// value want or the deadline passes, sleeping on the file's change
// notification (POLLPRI) between reads: 0, ETIMEDOUT, or the errno of a
// read or of poll.
int WaitForEvent(int eventsFd, const char* key, uint64_t want, Clock::time_point deadline) {
  for (;;) {
    uint64_t value = 0;
    const int err = ReadEvent(eventsFd, key, value);
    if (err != 0) return err;
    if (value == want) return 0;
    const int waitMs = MsUntil(deadline);
    if (waitMs == 0) return ETIMEDOUT;
    struct pollfd p = {eventsFd, POLLPRI, 0};
    if (poll(&p, 1, waitMs) < 0 && errno != EINTR) return errno;
  }
}

// Calls visit(parentFd, name) for every cgroup below the one of dirFd,
// depth first, so that a cgroup comes after those below it. Cgroups that
// go meanwhile are passed over. 0, the errno of the cgroup of dirFd when it
// cannot be listed, or the first error of visit. A loop, not a recursion:
// the depth is the command's to choose.
template <typename Visit>
int ForEachCgroupBelow(int dirFd, const Visit& visit) {
  struct Level {
    DIR* dir;  // its descriptor names the cgroup for openat
    std::string name;
  };
  std::vector<Level> levels;
  // A descriptor of its own: the listing moves its position.
  const int topFd = OpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY);
  DIR* top = topFd < 0 ? nullptr : fdopendir(topFd);
  if (top == nullptr) {
    const int err = errno;
    if (topFd >= 0) close(topFd);
    return err;
  }
  levels.push_back({top, ""});
  int err = 0;
  while (!levels.empty()) {
    const struct dirent* e = err == 0 ? readdir(levels.back().dir) : nullptr;
    if (e == nullptr) {
      // Done with this one: it goes after all below it.
      const std::string name = std::move(levels.back().name);
      closedir(levels.back().dir);
      levels.pop_back();
      if (!levels.empty() && err == 0) err = visit(dirfd(levels.back().dir), name.c_str());
      continue;
    }
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const int childFd = OpenAt(dirfd(levels.back().dir), e->d_name, O_RDONLY | O_DIRECTORY);
    DIR* child = childFd < 0 ? nullptr : fdopendir(childFd);
    if (child == nullptr) {
      if (childFd >= 0) close(childFd);
      continue;
    }
    levels.push_back({child, e->d_name});
  }
  return err;
}

// Appends the ids listed in the cgroup.procs file at name of dirFd; a
// cgroup that went meanwhile lists none.
void AddProcesses(int dirFd, const char* name, std::vector<pid_t>& pids) {
  std::string text;
  if (ReadFileAt(dirFd, name, text) != 0) return;
  for (const char* p = text.c_str(); *p != '\0';) {
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p) break;
    if (pid > 0) pids.push_back(static_cast<pid_t>(pid));
    p = end;
  }
}

// The ids of the processes in the cgroup of dirFd and below it.
void ListProcesses(int dirFd, std::vector<pid_t>& pids) {
  pids.clear();
  AddProcesses(dirFd, "cgroup.procs", pids);
  ForEachCgroupBelow(dirFd, [&pids](int parentFd, const char* child) {
    AddProcesses(parentFd, (std::string(child) + "/cgroup.procs").c_str(), pids);
    return 0;
  });
}

// Removes the directory name of dirFd, trying again for a short while when
// the kernel answers EBUSY: 0 or errno.
int RemoveDirRetrying(int dirFd, const char* name) {
  const auto giveUp = Clock::now() + kRemoveRetry;
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (unlinkat(dirFd, name, AT_REMOVEDIR) == 0) return 0;
    const int err = errno;
    if (err != EBUSY || Clock::now() >= giveUp) return err;
    PauseFor(pause);
    pause = std::min(pause * 2, kRemovePauseMax);
  }
}

// Sends sig to the processes of fresh that are still in the cgroup of
// dirFd once a pidfd holds them, so that an id freed and reused meanwhile
// is never hit; adds those it sent to, to signalled. Where no pidfd can be
// had (before Linux 5.3, no descriptor left), by id, still only to those
// listed again.
void SignalListed(int dirFd, const std::vector<pid_t>& fresh, int sig, std::set<pid_t>& signalled) {
  // A pidfd (close-on-exec by itself), or -errno.
  std::vector<int> pidFds;
  pidFds.reserve(fresh.size());
  for (const pid_t pid : fresh) {
    const int fd = spawn_internal::OpenPidFd(pid);
    pidFds.push_back(fd >= 0 ? fd : -errno);
  }
  std::vector<pid_t> listed;
  ListProcesses(dirFd, listed);
  const std::set<pid_t> stillThere(listed.begin(), listed.end());
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (stillThere.count(fresh[i]) != 0 && pidFds[i] != -ESRCH) {
      if (pidFds[i] >= 0) {
        spawn_internal::SignalChild({fresh[i], pidFds[i]}, sig);
      } else {
        kill(fresh[i], sig);
      }
      signalled.insert(fresh[i]);
    }
    if (pidFds[i] >= 0) close(pidFds[i]);
  }
}

// Signals every process listed in the cgroup of dirFd and below, pass by
// pass, until a listing shows none not yet signalled, the deadline passes
// or, with passes, that many are done. Processes that end stay listed a
// while: a listing of those alone ends the passes.
void SignalEveryListed(int dirFd, int sig, Clock::time_point deadline, int passes) {
  std::set<pid_t> signalled;
  std::vector<pid_t> listed, fresh;
  for (int pass = 0; passes == 0 || pass < passes; ++pass) {
    ListProcesses(dirFd, listed);
    fresh.clear();
    for (const pid_t pid : listed) {
      if (signalled.count(pid) == 0) fresh.push_back(pid);
    }
    if (fresh.empty() || Clock::now() >= deadline) return;
    SignalListed(dirFd, fresh, sig, signalled);
  }
}

// The path of the mountinfo field s, whose blanks, tabs, newlines and
// backslashes the kernel writes as octal escapes ("\040").
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> SplitBlanks(const std::string& line) {
  std::vector<std::string> fields;
  for (size_t start = 0; start <= line.size();) {
    const size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Whether path is root or below it, component by component.
bool Below(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

int ReadWholeFile(const std::string& path, std::string& out) {
  return ReadFileAt(AT_FDCWD, path.c_str(), out);
}

}  // namespace

FoundCgroup FindOwnCgroup2(const std::string& procSelf) {
  FoundCgroup found;
  const auto fail = [&found](int err, const std::string& text) {
    found.error = err;
    found.errorText = text;
    return found;
  };
  const std::string cgroupFile = procSelf + "/cgroup";
  const std::string mountFile = procSelf + "/mountinfo";
  std::string text;
  if (const int err = ReadWholeFile(cgroupFile, text); err != 0) {
    return fail(err, "cannot read " + cgroupFile + ": " + Reason(err));
  }
  const std::vector<std::string> cgroupLines = Lines(text);
  const auto v2Line =
      std::find_if(cgroupLines.begin(), cgroupLines.end(),
                   [](const std::string& l) { return l.compare(0, 4, "0::/") == 0; });
  if (v2Line == cgroupLines.end()) {
    return fail(EOPNOTSUPP, "no cgroup v2 (no 0:: line) in " + cgroupFile);
  }
  const std::string own = v2Line->substr(3);
  // A cgroup outside this process's cgroup namespace shows as "/../..".
  if (own == "/.." || own.compare(0, 4, "/../") == 0) {
    return fail(ENOENT, "this process's cgroup v2 " + own + " is outside its cgroup namespace");
  }

  if (const int err = ReadWholeFile(mountFile, text); err != 0) {
    return fail(err, "cannot read " + mountFile + ": " + Reason(err));
  }
  // Fields: id, parent id, device, root, mount point, options, optional
  // fields ended by "-", then the file system type.
  struct Mount {
    std::string root, point;
    bool cgroup2;
  };
  std::vector<Mount> mounts;
  for (const std::string& line : Lines(text)) {
    const std::vector<std::string> f = SplitBlanks(line);
    if (f.size() < 5) continue;
    const auto dash = std::find(f.begin() + 5, f.end(), "-");
    const bool cgroup2 = dash != f.end() && dash + 1 != f.end() && dash[1] == "cgroup2";
    mounts.push_back({Unescape(f[3]), Unescape(f[4]), cgroup2});
  }
  bool anyCgroup2 = false;
  for (auto m = mounts.begin(); m != mounts.end(); ++m) {
    if (!m->cgroup2) continue;
    anyCgroup2 = true;
    const bool covered = std::any_of(m + 1, mounts.end(),
                                     [&m](const Mount& later) { return later.point == m->point; });
    if (covered || !Below(own, m->root)) continue;
    const std::string rest = m->root == "/" ? own : own.substr(m->root.size());
    found.dir =
        m->point == "/" ? (rest.empty() ? "/" : rest) : m->point + (rest == "/" ? "" : rest);
    return found;
  }
  if (!anyCgroup2) return fail(EOPNOTSUPP, "no cgroup2 file system mounted (in " + mountFile + ")");
  return fail(ENOENT, "this process's cgroup v2 " + own + " is not below any cgroup2 mount");
}

void SetProcSelfForTesting(const std::string& dir) { gProcSelfForTesting = dir; }
void ForceFreezeKillForTesting(bool force) { gForceFreezeKill = force; }
void SetEmptyWaitForTesting(std::chrono::milliseconds wait) { gEmptyWaitForTesting = wait.count(); }

std::chrono::milliseconds EmptyWait() {
  const long long wait = gEmptyWaitForTesting.load();
  return wait > 0 ? std::chrono::milliseconds(wait) : kEmptyWait;
}

CommandCgroup::~CommandCgroup() {
  if (Valid() && Kill() == 0) Remove();
  Release();
}

CommandCgroup::CommandCgroup(CommandCgroup&& other) noexcept
    : path_(std::move(other.path_)),
      dirFd_(std::exchange(other.dirFd_, -1)),
      errorText_(std::move(other.errorText_)) {
  other.path_.clear();
}

CommandCgroup& CommandCgroup::operator=(CommandCgroup&& other) noexcept {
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

int CommandCgroup::Fail(int err, const std::string& text) {
  errorText_ = text;
  return err;
}

void CommandCgroup::Release() {
  CloseIfOpen(dirFd_);
  path_.clear();
}

void CommandCgroup::Abandon() { Release(); }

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
    return Fail(EINVAL, "cgroup parent is not an absolute path: " + parent);
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();

  int parentFd = OpenAt(AT_FDCWD, base.c_str(), O_RDONLY | O_DIRECTORY);
  if (parentFd < 0) {
    const int err = errno;
    return Fail(err, "cannot open cgroup parent " + base + ": " + Reason(err));
  }
  struct statfs fs = {};
  if (fstatfs(parentFd, &fs) != 0) {
    const int err = errno;
    CloseIfOpen(parentFd);
    return Fail(err, "cannot use cgroup parent " + base + ": " + Reason(err));
  }
  if (fs.f_type != CGROUP2_SUPER_MAGIC) {
    CloseIfOpen(parentFd);
    return Fail(named ? EINVAL : EOPNOTSUPP, "not a cgroup v2 directory: " + base);
  }

  const std::string prefix = (base == "/" ? "" : base) + "/";
  std::string name;
  int err = EEXIST;
  for (int i = 0; i < kNameTries && err == EEXIST; ++i) {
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
    RemoveDirRetrying(parentFd, name.c_str());
    CloseIfOpen(parentFd);
    return Fail(err, "cannot open cgroup " + prefix + name + ": " + Reason(err));
  }
  CloseIfOpen(parentFd);
  dirFd_ = dirFd;
  path_ = prefix + name;

  const struct {
    const std::optional<uint64_t>& value;
    const char* file;
    const char* controller;
  } wanted[] = {{limits.memoryMax, "memory.max", "memory"}, {limits.pidsMax, "pids.max", "pids"}};
  for (const auto& limit : wanted) {
    if (!limit.value) continue;
    err = WriteFileAt(dirFd_, limit.file, std::to_string(*limit.value));
    if (err == 0) continue;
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
  SignalEveryListed(dirFd_, sig, Clock::time_point::max(), kSignalPasses);
  return 0;
}

int CommandCgroup::MoveOutToParent() {
  if (!Valid()) return EBADF;
  const auto giveUp = Clock::now() + std::chrono::seconds(2);
  for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, kRemovePauseMax)) {
    // Those in cgroups the command made below its own too: the parent is
    // where every one of them goes on.
    std::vector<pid_t> pids;
    ListProcesses(dirFd_, pids);
    if (pids.empty()) return 0;
    if (Clock::now() >= giveUp) {
      return Fail(EAGAIN, "cannot move the processes out of cgroup " + path_ +
                              ": they fork faster than they can be moved");
    }
    for (const pid_t pid : pids) {
      const int err = WriteFileAt(dirFd_, "../cgroup.procs", std::to_string(pid));
      if (err != 0 && err != ESRCH) {
        return Fail(err, "cannot move process " + std::to_string(pid) + " out of cgroup " + path_ +
                             ": " + Reason(err));
      }
    }
    PauseFor(pause);
  }
}

int CommandCgroup::OpenEvents(int& eventsFd) {
  eventsFd = OpenAt(dirFd_, "cgroup.events", O_RDONLY);
  if (eventsFd >= 0) return 0;
  const int err = errno;
  return Fail(err, "cannot open " + path_ + "/cgroup.events: " + Reason(err));
}

int CommandCgroup::WaitUntilEmpty(std::chrono::milliseconds emptyWait) {
  if (!Valid()) return 0;
  const auto deadline = Clock::now() + emptyWait;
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
  const auto deadline = Clock::now() + emptyWait;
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
    if (err == 0) err = WaitForEvent(eventsFd, "populated", 0, deadline);
  }
  CloseIfOpen(eventsFd);
  if (err == ETIMEDOUT) {
    return Fail(err, "cgroup " + path_ + " still has processes " +
                         std::to_string(emptyWait.count()) + " ms after they were killed");
  }
  if (err != 0 && failed.empty()) failed = "cannot read " + path_ + "/cgroup.events";
  if (err != 0) return Fail(err, failed + ": " + Reason(err));
  return 0;
}

int CommandCgroup::FreezeAndKill(int eventsFd, std::chrono::steady_clock::time_point deadline) {
  // Frozen, the processes can neither fork nor end by themselves, so each
  // one listed is still the one listed when it is killed; SIGKILL reaches
  // a frozen process. A process in an uninterruptible sleep delays the
  // freeze: after half the time left, they are killed anyway.
  const int freezeErr = WriteFileAt(dirFd_, "cgroup.freeze", "1");
  if (freezeErr != 0 && freezeErr != ENOENT) return freezeErr;
  if (freezeErr == 0)
    WaitForEvent(eventsFd, "frozen", 1, Clock::now() + (deadline - Clock::now()) / 2);
  SignalEveryListed(dirFd_, SIGKILL, deadline, 0);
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
  CgroupUsage read;
  read.cpu = std::chrono::microseconds(total);
  read.user = std::chrono::microseconds(user);
  read.system = std::chrono::microseconds(system);
  err = ReadFileAt(dirFd_, "memory.peak", text);
  if (err == 0) {
    char* end = nullptr;
    const unsigned long long peak = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str()) return Fail(EPROTO, "no number in " + path_ + "/memory.peak");
    read.memoryPeak = peak;
  } else if (err != ENOENT) {
    return Fail(err, "cannot read " + path_ + "/memory.peak: " + Reason(err));
  }
  usage = read;
  return 0;
}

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
  if (err == 0) err = RemoveDirRetrying(AT_FDCWD, path_.c_str());
  if (err != 0) return Fail(err, "cannot remove cgroup " + path_ + ": " + Reason(err));
  Release();
  return 0;
}

}  // namespace run_internal
}  // namespace vantix
