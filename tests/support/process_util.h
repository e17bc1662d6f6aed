// Helpers for tests that start processes: descriptor and child accounting,
// running a piece of a test in a forked child, and meeting permission
// errors there as root.
#ifndef VANTIX_TESTS_PROCESS_UTIL_H
#define VANTIX_TESTS_PROCESS_UTIL_H

#include <dirent.h>
#include <limits.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace vantix_test {

// The /proc directory of process pid, 0 meaning this process.
inline std::string ProcDir(pid_t pid) {
  return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
}

// Open descriptors of process pid (this process by default), each with
// what it refers to.
inline std::map<int, std::string> OpenFds(pid_t pid = 0) {
  std::map<int, std::string> fds;
  const std::string fdDir = ProcDir(pid) + "/fd/";
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return fds;
  // The listing's own descriptor is ours, not one of the process's.
  const int own = pid == 0 ? dirfd(dir) : -1;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char target[PATH_MAX] = {0};
    if (readlink((fdDir + e->d_name).c_str(), target, sizeof(target) - 1) < 0) continue;
    fds[fd] = target;
  }
  closedir(dir);
  return fds;
}

// The open flags of descriptor fd of process pid (this process by
// default), as its fdinfo shows them; -1 when they cannot be read.
inline long FdFlags(int fd, pid_t pid = 0) {
  std::ifstream in(ProcDir(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key, value;
  while (in >> key >> value) {
    if (key == "flags:") return std::strtol(value.c_str(), nullptr, 8);
  }
  return -1;
}

// The state letter of a task's stat file ('R', 'S', 'D' for an
// uninterruptible sleep, 'Z' for a zombie, ...), '\0' when it cannot be
// read (the task is gone).
inline char TaskState(const std::string& statFile) {
  std::ifstream in(statFile);
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');  // the name may hold anything, ')' too
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// The state of process pid's main thread, as TaskState gives it.
inline char ProcessState(pid_t pid) { return TaskState(ProcDir(pid) + "/stat"); }

// Whether process pid runs: some thread of it has not ended. A process
// whose main thread is a zombie while another thread still exits is not
// gone: what its end sets off (a parent-death signal, a reparenting) may
// not have happened yet.
inline bool ProcessAlive(pid_t pid) {
  const std::string tasks = ProcDir(pid) + "/task/";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool alive = false;
  while (const struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const char state = TaskState(tasks + e->d_name + "/stat");
    if (state != '\0' && state != 'Z' && state != 'X') alive = true;
  }
  closedir(dir);
  return alive;
}

// This test program's own path, as /proc/self/exe names it ("" where it
// cannot be read): for tests that run the program afresh.
inline std::string SelfExe() {
  char path[PATH_MAX] = {0};
  return readlink("/proc/self/exe", path, sizeof(path) - 1) > 0 ? path : "";
}

// True when this process has no child at all, running or zombie.
inline bool HasNoChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Wall time since t0, for checks that something did not hang.
inline double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Leaves exactly `spare` descriptors free under a lowered limit of 64, for
// a test run in a child process (see RunInChild). False when the limit
// cannot be set.
inline bool LeaveFreeDescriptors(int spare) {
  const struct rlimit rl = {64, 64};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  int last = -1;
  for (int fd; (fd = dup(2)) >= 0;) last = fd;
  for (int i = 0; i < spare; ++i) close(last - i);
  return true;
}

// Lets this process map only `room` bytes more than it has mapped now (its
// soft RLIMIT_AS), for a test run in a child process (see RunInChild).
// False when the limit cannot be read or set.
inline bool LimitAddressSpace(unsigned long room) {
  std::ifstream status("/proc/self/status");
  std::string key;
  unsigned long kib = 0;
  while (status >> key && key != "VmSize:") {
  }
  struct rlimit rl;
  if (!(status >> kib) || getrlimit(RLIMIT_AS, &rl) != 0) return false;
  rl.rlim_cur = kib * 1024 + room;
  return setrlimit(RLIMIT_AS, &rl) == 0;
}

// The exit code of a child as RunInChild gives it: 128 + signal number
// when a signal ended it.
inline int ExitCodeOf(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs body() in a forked child and returns its exit code (128 + signal
// number when a signal ended it). For tests that must change process-wide
// state (limits, signal dispositions, standard descriptors). The body
// reports failures by its return value and may explain them on stderr.
template <typename Body>
int RunInChild(Body body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return ExitCodeOf(pid);
}

// Runs each body in a forked child of its own, all at the same time (for
// cases that each wait long), and returns their exit codes in order.
inline std::vector<int> RunEachInChild(const std::vector<std::function<int()>>& bodies) {
  std::fflush(nullptr);
  std::vector<pid_t> pids;
  for (const auto& body : bodies) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    pids.push_back(pid);
  }
  std::vector<int> codes;
  for (pid_t pid : pids) codes.push_back(ExitCodeOf(pid));
  return codes;
}

// Whether this process holds capability cap in effect: what root may do
// depends on it (a container's root may lack CAP_SYS_RESOURCE, say).
inline bool HasCapability(unsigned cap) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// Gives up the given capabilities for good, so that this process meets
// the checks they pass as any user does. For a forked child; false if the
// change failed.
inline bool DropCapabilities(std::initializer_list<unsigned> caps) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const unsigned cap : caps) {
    const __u32 bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Gives up the capabilities that pass file permission checks
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so that this process meets
// permission errors as any user does. Its user stays, so it still reaches
// whatever it owns (a checkout in root's 0700 home, say), which changing to
// another user would not.
inline bool DropPermissionOverrides() {
  return DropCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH});
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_PROCESS_UTIL_H
