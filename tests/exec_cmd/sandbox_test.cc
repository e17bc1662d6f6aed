// Commands started where a sandbox refuses part of what a start uses, or
// where limits are extreme: every refusal that a start can get past is got
// past (on both ways of starting a child), no descriptor reaches the
// command, and no child is ever known by an id that another process may
// have taken over.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <vantix/exec_cmd.h>
#include <vantix/internal/spawn_seams.h>
#include <vantix/popen_cmd.h>
#include <vantix/process.h>
#include <vantix/run_cmd.h>

#include "support/emulation.h"
#include "support/namespaces.h"
#include "support/process_util.h"
#include "support/spawn_paths.h"
#include "support/syscall_fault.h"

namespace vantix {
namespace {

using std::chrono::milliseconds;
using vantix_test::RunInChild;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

#ifndef CLONE_PIDFD
constexpr uint32_t kClonePidFd = 0x1000;
#else
constexpr uint32_t kClonePidFd = CLONE_PIDFD;
#endif
#ifndef SYS_close_range
constexpr long kSysCloseRange = 436;
#else
constexpr long kSysCloseRange = SYS_close_range;
#endif

// A case's body cannot set up what it needs here (no seccomp under
// emulation, no namespaces): it shows nothing, and says so.
constexpr int kCannotSetUp = 77;

// Whether a seccomp filter can be installed here: not under user-mode
// emulation, which would have it apply to the emulator.
bool CanFilterSystemCalls() {
  return RunInChild([] { return vantix_test::FailSystemCall(SYS_getppid, EPERM) ? 0 : 1; }) == 0;
}

// The refusals of CLONE_PIDFD that sandboxes and kernels give: each is got
// past on both ways of starting, and a child that could share this
// process's memory still does.
TEST(Sandbox, RefusedPidfdFlagIsGotPastOnBothPaths) {
  if (!CanFilterSystemCalls()) GTEST_SKIP() << "no seccomp filter can be installed here";
  const int errors[] = {EPERM, ENOSYS, EINVAL};
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    for (const int err : errors) {
      SCOPED_TRACE(std::string(path.name) + ", " + std::strerror(err));
      const int rc = RunInChild([&path, err] {
        const SpawnSeams seams(path.forceFork);
        if (!vantix_test::FailSystemCall(SYS_clone, err,
                                         vantix_test::FirstArg::HasBits(kClonePidFd)))
          return kCannotSetUp;
        // Twice: the refusal, once known, is got past again. (That it is
        // not asked again only saves a system call: a fault that forgets it
        // costs time, which no test here can tell.)
        for (int i = 0; i < 2; ++i) {
          RunOptions o;
          o.SetTimeout(milliseconds(20000));
          const RunResult r = RunShellCommand("echo ran; exit 3", o);
          if (r.Describe() != "exited with 3" || r.out != "ran\n") {
            std::fprintf(stderr, "run %d: %s\n", i, r.Describe().c_str());
            return 10 + i;
          }
          if (spawn_internal::LastStartSharedMemoryForTesting() == vantix_test::Forks(path))
            return 20 + i;
        }
        // The handle holds the pidfd that was taken some other way: the
        // child's own, sent over, or one taken before the child may go on.
        {
          Process p = Process::Start({"true"});
          if (p.PidFd() < 0) return 25;
          if (!p.Serve().Ok()) return 26;
        }
        std::string fail;
        if (ExecuteCmd("exit 0", fail)) return 30;
        VPopenCmd cmd(0);
        if (!cmd.OpenCmd("exit 5", "r", true)) return 31;
        return cmd.Close(false) == 5 && vantix_test::HasNoChildren() ? 0 : 32;
      });
      EXPECT_EQ(rc, 0);
    }
  }
}

// With close_range refused (any error: EPERM from profiles written before
// it, ENOSYS before Linux 5.11), every descriptor above 2 is still kept
// from the command: one above the soft limit, opened before the caller
// lowered it, included; also where /proc cannot list them.
TEST(Sandbox, RefusedCloseRangeStillClosesEveryDescriptor) {
  if (!CanFilterSystemCalls()) GTEST_SKIP() << "no seccomp filter can be installed here";
  struct Case {
    const char* name;
    int err;
    bool hideProc;  // an empty /proc: the descriptors cannot be listed
  } cases[] = {
      {"EPERM", EPERM, false},
      {"ENOSYS", ENOSYS, false},
      {"EINVAL", EINVAL, false},
      {"ENOSYS, no /proc", ENOSYS, true},  // last: it needs namespaces too
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      const int rc = RunInChild([&path, &c] {
        const SpawnSeams seams(path.forceFork);
        if (dup2(2, 5) != 5 || dup2(2, 200) != 200) return 9;
        const struct rlimit lowered = {64, 1024};
        if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 9;
        if (c.hideProc && (!vantix_test::EnterOwnNamespaces().empty() ||
                           mount("none", "/proc", "tmpfs", 0, nullptr) != 0))
          return kCannotSetUp;
        if (!vantix_test::FailSystemCall(kSysCloseRange, c.err)) return kCannotSetUp;
        RunOptions o;
        o.SetStderr(Output::kMerge);
        // bash's own descriptors, without /proc: a redirection from one
        // that is not open fails (dash takes no number above 9 there).
        const RunResult r = RunCommand(
            {"bash", "-c",
             "for fd in 5 200; do { : <&$fd; } 2>/dev/null && echo \"leaked $fd\"; done; "
             "echo checked"},
            o);
        if (r.Describe() != "exited with 0" || r.out != "checked\n") {
          std::fprintf(stderr, "%s [%s]\n", r.Describe().c_str(), r.out.c_str());
          return 10;
        }
        return 0;
      });
      if (rc == kCannotSetUp) GTEST_SKIP() << c.name << ": no mount namespace of our own here";
      EXPECT_EQ(rc, 0);
    }
  }
}

// The first start in a process checks whether children can share its
// memory. When that check cannot start a child for want of a process
// (RLIMIT_NPROC, a pids cgroup: EAGAIN), the start fails with that error,
// and the next one checks again rather than fork every child for good.
TEST(Sandbox, PassingFailureAtTheFirstStartIsNotRemembered) {
  if (vantix_test::UnderEmulation())
    GTEST_SKIP() << "children never share memory under user-mode emulation";
  const int rc = RunInChild([] {
    // RLIMIT_NPROC binds every user but root.
    if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) return kCannotSetUp;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NPROC, &limit) != 0) return 9;
    const struct rlimit none = {0, limit.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return 9;
    spawn_internal::ForgetHowChildrenStartForTesting();
    const RunResult refused = RunCommand({"true"});
    if (refused.started || refused.error != EAGAIN) {
      std::fprintf(stderr, "%s\n", refused.Describe().c_str());
      return 10;
    }
    const struct rlimit again = {limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &again) != 0) return 9;
    const RunResult r = RunCommand({"true"});
    if (!r.Ok()) return 11;
    return spawn_internal::LastStartSharedMemoryForTesting() ? 0 : 12;
  });
  if (rc == kCannotSetUp) GTEST_SKIP() << "cannot become another user here";
  EXPECT_EQ(rc, 0);
}

// Answers the held pidfd_open calls of the thread under test as a
// hostile neighbour would: when the child named has ended, it reaps it with
// a plain wait, as a SIGCHLD handler does, and starts a process that takes
// over its id (ns_last_pid); then lets the call go on. It stops when told.
class Neighbour {
 public:
  void Serve(int listener) {
    while (!done_.load()) {
      struct pollfd pfd = {listener, POLLIN, 0};
      if (poll(&pfd, 1, 20) <= 0) continue;
      struct seccomp_notif call = {};
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) continue;
      ++held_;
      TakeOver(static_cast<pid_t>(call.data.args[0]));
      struct seccomp_notif_resp answer = {};
      answer.id = call.id;
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
  }
  void Stop() { done_.store(true); }
  int Held() const { return held_.load(); }
  pid_t Stranger() const { return stranger_.load(); }

 private:
  void TakeOver(pid_t pid) {
    // A child that waits for its pidfd before it runs never ends here.
    siginfo_t info;
    for (int i = 0; i < 1000; ++i) {
      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0)
        return;
      if (info.si_pid != 0) break;
      usleep(1000);
    }
    if (info.si_pid == 0 || waitpid(pid, nullptr, WNOHANG) != pid) return;
    FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (last == nullptr) return;
    std::fprintf(last, "%d", pid - 1);
    std::fclose(last);
    const pid_t stranger = fork();
    if (stranger == 0) {
      pause();
      _exit(0);
    }
    stranger_.store(stranger);
  }

  std::atomic<bool> done_{false};
  std::atomic<int> held_{0};
  std::atomic<pid_t> stranger_{0};
};

// The body of the stranger case, as pid 1 of a pid namespace of its own.
int RunBesideANeighbour(const SpawnPath& path) {
  if (mount("proc", "/proc", "proc", 0, nullptr) != 0 || setpgid(0, 0) != 0) return kCannotSetUp;
  const SpawnSeams seams(path.forceFork);
  Neighbour neighbour;
  std::atomic<int> listener{-1};
  std::thread serving([&] {
    while (listener.load() < 0 && listener.load() != -2) usleep(1000);
    if (listener.load() >= 0) neighbour.Serve(listener.load());
  });
  const int fd =
      vantix_test::FailSystemCall(SYS_clone, EPERM, vantix_test::FirstArg::HasBits(kClonePidFd))
          ? vantix_test::HoldSystemCall(SYS_pidfd_open)
          : -1;
  listener.store(fd >= 0 ? fd : -2);
  int rc = 0;
  if (fd >= 0) {
    RunOptions o;
    o.SetTimeout(milliseconds(3000));
    o.SetKillGrace(milliseconds(100));
    const RunResult r = RunCommand({"true"}, o);
    if (r.Describe() != "exited with 0") {
      std::fprintf(stderr, "%s\n", r.Describe().c_str());
      rc = 10;
    } else if (neighbour.Held() == 0) {
      rc = 11;  // the pidfd was not taken late: the case showed nothing
    }
  } else {
    rc = kCannotSetUp;
  }
  neighbour.Stop();
  serving.join();
  const pid_t stranger = neighbour.Stranger();
  if (stranger > 0) {
    // Still there, untouched by the run: not signalled, not reaped by it.
    if (rc == 0 && kill(stranger, 0) != 0) rc = 12;
    kill(stranger, SIGKILL);
    waitpid(stranger, nullptr, 0);
  }
  return rc;
}

// Where CLONE_PIDFD is refused, the pidfd is taken after the start. No
// process may reap the child before that, or its id may name a stranger
// by then, which the run would signal at its time limit and reap. Shown
// for certain, not by luck: the pidfd_open is held until a neighbour has
// reaped the child if it could, and made a new process take its id.
TEST(Sandbox, LatePidfdNeverNamesAStranger) {
  if (!CanFilterSystemCalls()) GTEST_SKIP() << "no seccomp filter can be installed here";
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const int rc = RunInChild([&path] {
      if (!vantix_test::EnterOwnNamespaces(CLONE_NEWPID).empty()) return kCannotSetUp;
      const pid_t init = fork();
      if (init == 0) _exit(RunBesideANeighbour(path));
      return vantix_test::ExitCodeOf(init);
    });
    if (rc == kCannotSetUp) GTEST_SKIP() << "no pid namespace with a seccomp listener here";
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
}  // namespace vantix
