// Resource exhaustion and interrupted system calls around the command pipe:
// the failure comes back as the exact result and message, nothing leaks, and
// interrupted waits are repeated rather than failed.
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <vantix/exec_cmd.h>
#include <vantix/popen_cmd.h>

#include "support/namespaces.h"
#include "support/process_util.h"
#include "support/spawn_paths.h"
#include "support/syscall_fault.h"

namespace vantix {
namespace {

using vantix_test::HasNoChildren;
using vantix_test::LeaveFreeDescriptors;
using vantix_test::OpenFds;
using vantix_test::RunInChild;

int ExpectOpenFailure(VPopenCmd& cmd, const char* mode, bool waitExec, const std::string& message) {
  const auto before = OpenFds();
  if (cmd.OpenCmd("true", mode, waitExec)) return 20;
  if (cmd.getErr() != message) {
    std::fprintf(stderr, "got [%s]\n", cmd.getErr());
    return 21;
  }
  if (OpenFds() != before) return 22;
  return HasNoChildren() ? 0 : 23;
}

// With too few descriptors the open fails before it starts anything: at
// the pipes; with room for the pipes only, at the child's pidfd (shared
// memory: no child without a pidfd) or the fork path's watch channel.
TEST(PopenFaults, DescriptorExhaustionFailsCleanlyAndTheObjectStaysUsable) {
  const std::string pipes = "pipe2 error:24,Too many open files";
  const std::string pidFd = "fork error:24:Too many open files";
  struct Case {
    const char* mode;
    int spare;  // descriptors left free
    bool roomForThePipes;
  } cases[] = {{"r", 0, false}, {"r", 1, false}, {"rw", 3, false}, {"r", 2, true}, {"rw", 4, true}};
  for (const vantix_test::SpawnPath& path : vantix_test::kSpawnPaths) {
    for (const Case& c : cases) {
      const std::string want = !c.roomForThePipes || vantix_test::Forks(path) ? pipes : pidFd;
      const int rc = RunInChild([&c, &path, &want] {
        const vantix_test::SpawnSeams seams(path.forceFork);
        // The object is made and used once first: the sanitizer's first type
        // check on it needs a spare descriptor of its own.
        VPopenCmd cmd(0);
        if (cmd.OpenCmd("true", "", false)) return 9;
        if (!LeaveFreeDescriptors(c.spare)) return 10;
        if (int rc = ExpectOpenFailure(cmd, c.mode, true, want)) return rc;
        if (int rc = ExpectOpenFailure(cmd, c.mode, false, want)) return rc + 10;
        // With room again, the same object opens and runs a command.
        for (int fd = 10; fd < 20; ++fd) close(fd);
        if (!cmd.OpenCmd("exit 5", c.mode, true)) return 40;
        return cmd.Close(false) == 5 ? 0 : 41;
      });
      EXPECT_EQ(rc, 0) << path.name << ", " << c.mode << " with " << c.spare << " free";
    }
  }
}

TEST(PopenFaults, ForkFailureReportsAndLeaksNothing) {
  for (const vantix_test::SpawnPath& path : vantix_test::kSpawnPaths) {
    const int rc = RunInChild([&path] {
      const vantix_test::SpawnSeams seams(path.forceFork);
      // An unprivileged user with a quota of 0 processes cannot fork at
      // all. The limit does not bind root, which drops to nobody first.
      const struct rlimit none = {0, 0};
      if (setrlimit(RLIMIT_NPROC, &none) != 0) return 10;
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        return 11;
      const std::string eagain = "fork error:11:Resource temporarily unavailable";
      for (bool waitExec : {true, false}) {
        VPopenCmd cmd(0);
        if (int rc = ExpectOpenFailure(cmd, "rw", waitExec, eagain)) return rc;
        if (cmd.GetChildPid() != -1) return 30;
        if (cmd.GetReadFp() != nullptr || cmd.Close(false) != 0) return 31;
      }
      std::string text;
      if (!ExecuteCmd("true", text)) return 32;
      return text == "open cmd true failed: " + eagain + "\n" ? 0 : 33;
    });
    EXPECT_EQ(rc, 0) << path.name;
  }
}

// The child needs no memory of its own before its exec: a caller whose
// address space is full to its limit still starts commands.
TEST(PopenFaults, OpensWithNoRoomLeftInTheAddressSpace) {
  for (const vantix_test::SpawnPath& path : vantix_test::kSpawnPaths) {
    const int rc = RunInChild([&path] {
      const vantix_test::SpawnSeams seams(path.forceFork);
      VPopenCmd cmd(0);
      // Everything an open allocates is allocated once first, and freed.
      if (!cmd.OpenCmd("exit 3", "r", true) || cmd.Close(false) != 3) return 10;
      if (!vantix_test::LimitAddressSpace(0)) return 11;
      if (!cmd.OpenCmd("exit 4", "r", true)) {
        std::fprintf(stderr, "%s\n", cmd.getErr());
        return 13;
      }
      return cmd.Close(false) == 4 ? 0 : 14;
    });
    EXPECT_EQ(rc, 0) << path.name;
  }
}

// A timer that keeps interrupting blocking calls: the handler is installed
// without SA_RESTART, so every blocked call returns EINTR.
class InterruptingTimer {
 public:
  InterruptingTimer() {
    struct sigaction sa = {};
    sa.sa_handler = [](int) { ticks = ticks + 1; };  // ++ on a volatile is deprecated in C++20
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &old_);
    const struct itimerval every5ms = {{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every5ms, nullptr);
  }
  ~InterruptingTimer() {
    const struct itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }
  static volatile sig_atomic_t ticks;

 private:
  struct sigaction old_;
};
volatile sig_atomic_t InterruptingTimer::ticks = 0;

TEST(PopenFaults, InterruptedWaitsAreRepeated) {
  InterruptingTimer timer;
  {
    VPopenCmd cmd(0);
    ASSERT_TRUE(cmd.OpenCmd("sleep 0.2; exit 3", "r", true)) << cmd.getErr();
    EXPECT_EQ(cmd.Close(false), 3);
  }
  std::string text;
  EXPECT_TRUE(ExecuteCmd("sleep 0.2; echo late; exit 4", text));
  EXPECT_EQ(text, "execute cmd failed: [4],late\n");
  EXPECT_FALSE(ExecuteCmd("sleep 0.1", text));
  EXPECT_GT(InterruptingTimer::ticks, 50);
  EXPECT_TRUE(HasNoChildren());
}

// Exit code of a body whose namespaces could not be made here.
constexpr int kCannotIsolate = 77;

// Runs body() as the first process (pid 1) of a new PID namespace, in a
// mount namespace of its own; kCannotIsolate when they cannot be made.
int InNewPidNamespace(const std::function<int()>& body) {
  return RunInChild([&body] {
    const std::string failed = vantix_test::EnterOwnNamespaces(CLONE_NEWPID);
    if (!failed.empty()) {
      std::fprintf(stderr, "%s\n", failed.c_str());
      return kCannotIsolate;
    }
    return RunInChild(body);
  });
}

// Object A's child ends and the kernel reaps it (SIGCHLD ignored); its id
// is handed to object B's child. A's kill on close must not reach B's
// child: its parent is this process too, so only a pidfd taken before the
// child could end tells them apart. On both paths: the fork path's pidfd
// comes with the child too.
TEST(PopenFaults, KillOnCloseNeverReachesAProcessThatReusedTheId) {
  for (const vantix_test::SpawnPath& path : vantix_test::kSpawnPaths) {
    const int rc = InNewPidNamespace([&path] {
      // A /proc of this namespace, so that the check before the kill sees
      // our children under their ids here.
      if (mount("proc", "/proc", "proc", 0, nullptr) != 0) return kCannotIsolate;
      const vantix_test::SpawnSeams seams(path.forceFork);
      signal(SIGCHLD, SIG_IGN);
      VPopenCmd a(1);
      if (!a.OpenCmd("exit 0", "r", true)) return 10;
      const int reused = a.GetChildPid();
      const auto t0 = std::chrono::steady_clock::now();
      while (kill(reused, 0) == 0 && vantix_test::SecondsSince(t0) < 10) usleep(1000);
      VPopenCmd b(0);
      for (int attempt = 0; b.GetChildPid() != reused; ++attempt) {
        if (attempt == 5) return kCannotIsolate;
        if (b.GetChildPid() > 0) {
          kill(b.GetChildPid(), SIGKILL);
          b.Close(false);
        }
        // The next id this namespace hands out.
        std::ofstream("/proc/sys/kernel/ns_last_pid") << reused - 1;
        if (!b.OpenCmd("exec sleep 30", "r", true)) return 11;
      }

      testing::internal::CaptureStderr();
      a.Close(false);
      const std::string said = testing::internal::GetCapturedStderr();
      VCProcStat stat;
      const bool alive =
          b.GetProcStat(reused, stat) && stat.String().find(",state:Z,") == std::string::npos;
      kill(reused, SIGKILL);
      b.Close(false);
      if (!alive) return 12;
      const std::string refused = "kill sub pid:" + std::to_string(reused) +
                                  " error:kill child pid:" + std::to_string(reused) +
                                  " error:3,No such process\n";
      if (said == refused) return 0;
      std::fprintf(stderr, "got [%s]\n", said.c_str());
      return 13;
    });
    if (rc == kCannotIsolate) GTEST_SKIP() << "cannot make a PID namespace with its own /proc here";
    EXPECT_EQ(rc, 0) << path.name;
  }
}

// killOnClose promises a prompt end, also where /proc cannot tell whether
// the process is our child (none is mounted, or it is another PID
// namespace's: the pidfd proves it without /proc), and where a seccomp
// profile refuses pidfd_send_signal (the kill then goes by id, while the
// pidfd shows the child alive).
TEST(PopenFaults, KillOnCloseIsPromptWhereProcCannotVouchOrPidfdSignalsAreRefused) {
  enum class Where { kNoProc, kOtherNamespace, kSignalRefused };
  struct Case {
    const char* name;
    Where where;
  } cases[] = {{"no /proc", Where::kNoProc},
               {"another namespace's /proc", Where::kOtherNamespace},
               {"pidfd_send_signal refused", Where::kSignalRefused}};
  for (const Case& c : cases) {
    for (const vantix_test::SpawnPath& path : vantix_test::kSpawnPaths) {
      const std::function<int()> body = [&c, &path] {
        if (c.where == Where::kNoProc && mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
          return kCannotIsolate;
#ifdef SYS_pidfd_send_signal
        if (c.where == Where::kSignalRefused &&
            !vantix_test::FailSystemCall(SYS_pidfd_send_signal, EPERM))
          return kCannotIsolate;
#endif
        const vantix_test::SpawnSeams seams(path.forceFork);
        VPopenCmd cmd(1);
        if (!cmd.OpenCmd("exec sleep 30", "r", true)) return 10;
        const int pid = cmd.GetChildPid();
        const auto t0 = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        const int code = cmd.Close(false);
        const std::string said = testing::internal::GetCapturedStderr();
        if (vantix_test::SecondsSince(t0) > 10) return 11;
        if (said != "kill sub pid:" + std::to_string(pid) + " success\n") {
          std::fprintf(stderr, "got [%s]\n", said.c_str());
          return 12;
        }
        return code == 0 && HasNoChildren() ? 0 : 13;
      };
      int rc = kCannotIsolate;
      if (c.where == Where::kOtherNamespace) {
        rc = InNewPidNamespace(body);
      } else if (c.where == Where::kNoProc) {
        rc = RunInChild([&body] {
          const std::string failed = vantix_test::EnterOwnNamespaces();
          return failed.empty() ? body() : kCannotIsolate;
        });
      } else {
        rc = RunInChild(body);
      }
      if (rc == kCannotIsolate) {
        std::printf("%s: cannot set it up here, not run\n", c.name);
        continue;
      }
      EXPECT_EQ(rc, 0) << c.name << ", " << path.name;
    }
  }
}

}  // namespace
}  // namespace vantix
