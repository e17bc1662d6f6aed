// The stateless side of cgroups v2 (see cgroup_fs.h): their files read and
// written through a directory's descriptor, their processes listed and
// signalled, the waits on cgroup.events, and the discovery of this
// process's own cgroup.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <vantix/internal/cgroup_fs.h>
#include <vantix/internal/fd_util.h>
#include <vantix/internal/pidfd.h>

namespace vantix {
namespace run_internal {

using spawn_internal::CloseIfOpen;

namespace {

std::string Reason(int err) { return std::strerror(err); }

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
    const int waitMs = PollWaitUntil(deadline);
    if (waitMs == 0) return ETIMEDOUT;
    struct pollfd p = {eventsFd, POLLPRI, 0};
    if (poll(&p, 1, waitMs) < 0 && errno != EINTR) return errno;
  }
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

}  // namespace run_internal
}  // namespace vantix
