// Resource exhaustion and interrupted system calls around the command pipe:
// the failure comes back as the exact result and message, nothing leaks, and
// interrupted waits are repeated rather than failed.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <vantix/exec_cmd.h>
#include <vantix/popen_cmd.h>

#include "support/process_util.h"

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

TEST(PopenFaults, DescriptorExhaustionFailsCleanlyAndTheObjectStaysUsable) {
  const std::string emfile = "pipe2 error:24,Too many open files";
  struct Case {
    const char* mode;
    int spare;  // descriptors left free
  } cases[] = {{"r", 0}, {"r", 1}, {"rw", 2}, {"rw", 3}};
  for (const Case& c : cases) {
    const int rc = RunInChild([&c, &emfile] {
      // The object is made and used once first: the sanitizer's first type
      // check on it needs a spare descriptor of its own.
      VPopenCmd cmd(0);
      if (cmd.OpenCmd("true", "", false)) return 9;
      if (!LeaveFreeDescriptors(c.spare)) return 10;
      if (int rc = ExpectOpenFailure(cmd, c.mode, true, emfile)) return rc;
      if (int rc = ExpectOpenFailure(cmd, c.mode, false, emfile)) return rc + 10;
      // With room again, the same object opens and runs a command.
      for (int fd = 10; fd < 20; ++fd) close(fd);
      if (!cmd.OpenCmd("exit 5", c.mode, true)) return 40;
      return cmd.Close(false) == 5 ? 0 : 41;
    });
    EXPECT_EQ(rc, 0) << c.mode << " with " << c.spare << " free";
  }
}

TEST(PopenFaults, ForkFailureReportsAndLeaksNothing) {
  const int rc = RunInChild([] {
    // An unprivileged user with a quota of 0 processes cannot fork at all.
    // The limit does not bind root, which drops to nobody first.
    const struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) return 10;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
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
  EXPECT_EQ(rc, 0);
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

}  // namespace
}  // namespace vantix
