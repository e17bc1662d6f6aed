// ExecuteCmd: results and failure texts, the wait and the output drain,
// with and without pidfds, on both ways of starting a child.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include <vantix/exec_cmd.h>
#include <vantix/popen_cmd.h>

#include "support/blocked_file_read.h"
#include "support/namespaces.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"
#include "support/small_stack.h"
#include "support/spawn_paths.h"
#include "support/syscall_fault.h"

namespace vantix {
namespace {

using vantix_test::HasNoChildren;
using vantix_test::OpenFds;
using vantix_test::RunInChild;
using vantix_test::SecondsSince;

// The number in a text of the form <prefix><decimal number><suffix>, or -1
// when the text has another form.
long NumberBetween(const std::string& text, const std::string& prefix, const std::string& suffix) {
  if (text.compare(0, prefix.size(), prefix) != 0) return -1;
  size_t end = prefix.size();
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == prefix.size() || text.substr(end) != suffix) return -1;
  return std::stol(text.substr(prefix.size(), end - prefix.size()));
}

std::string Repeat(const std::string& unit, size_t total) {
  std::string out;
  while (out.size() < total) out += unit;
  return out.substr(0, total);
}

TEST(ExecuteCmd, ResultsAndFailureTexts) {
  struct Case {
    const char* cmd;
    bool failed;
    std::string text;  // failure text afterwards ("untouched" when unchanged)
  } cases[] = {
      {"echo hello; echo more >&2", false, "untouched"},
      {"true", false, "untouched"},
      {"echo oops >&2; exit 3", true, "execute cmd failed: [3],oops\n"},
      {"echo out; echo err >&2; exit 1", true, "execute cmd failed: [1],out\nerr\n"},
      {"exit 4", true, "execute cmd failed: [4],"},
      {"kill -9 $$", true, "execute cmd failed: [9],"},
      {"echo before; kill -TERM $$", true, "execute cmd failed: [15],before\n"},
      {"no_such_command_vx", true,
       "execute cmd failed: [127],sh: 1: no_such_command_vx: not found\n"},
      {"printf 'ab\\000cd'; exit 1", true, "execute cmd failed: [1],ab"},  // text ends at a NUL
      {"yes 0123456789 | head -c 300000; exit 2", true,
       "execute cmd failed: [2]," + Repeat("0123456789\n", 1024)},
      // A short piece, a pause, then more than the rest of the kept area.
      {"printf ab; sleep 0.2; yes 0123456789 | head -c 5000; exit 2", true,
       "execute cmd failed: [2],ab" + Repeat("0123456789\n", 1022)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    std::string text = "untouched";
    EXPECT_EQ(ExecuteCmd(c.cmd, text), c.failed);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_TRUE(HasNoChildren());
}

TEST(ExecuteCmd, MegabyteOfOutputDoesNotBlock) {
  for (const char* cmd : {"head -c 1048576 /dev/zero | tr '\\000' x",
                          "head -c 1048576 /dev/zero | tr '\\000' x; exit 6"}) {
    SCOPED_TRACE(cmd);
    std::string text;
    const auto t0 = std::chrono::steady_clock::now();
    const bool failed = ExecuteCmd(cmd, text);
    EXPECT_LT(SecondsSince(t0), 10.0);
    if (failed) {
      EXPECT_EQ(text, "execute cmd failed: [6]," + std::string(1024, 'x'));
    }
  }
}

TEST(ExecuteCmd, NoticesTheEndWithoutWaitingForTheNextSecond) {
  std::string text;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ExecuteCmd("sleep 0.05", text));
  EXPECT_LT(SecondsSince(t0), 0.8);
}

TEST(ExecuteCmd, BackgroundProcessHoldingThePipeDoesNotHoldTheCall) {
  std::string text;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ExecuteCmd("exec 3>&-; sleep 30 & echo $!; exit 3", text));
  EXPECT_LT(SecondsSince(t0), 0.8);
  const long pid = NumberBetween(text, "execute cmd failed: [3],", "\n");
  ASSERT_GT(pid, 0) << text;
  kill(static_cast<pid_t>(pid), SIGKILL);
}

// The shell takes one zero-terminated text: the part after a zero byte
// would be dropped, so nothing is run at all.
TEST(ExecuteCmd, CommandLineWithAZeroByteIsRefusedAndNothingRuns) {
  const vantix_test::ScratchDir dir("vantix_nul");
  const std::string marker = dir.Path("ran");
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {std::string("exit 0\0exit 7", 13),
       "open cmd exit 0 failed: command line has a zero byte at offset 6\n"},
      {"touch '" + marker + "'" + std::string(1, '\0'),
       "open cmd touch '" + marker + "' failed: command line has a zero byte at offset " +
           std::to_string(marker.size() + 8) + "\n"},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_TRUE(ExecuteCmd(c.line, text));
    EXPECT_EQ(text, c.text);
  }
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
  EXPECT_TRUE(HasNoChildren());
}

// A command that has closed its output but goes on running: the wait
// sleeps until it ends instead of spinning on the closed pipe.
TEST(ExecuteCmd, DoesNotSpinWhileACommandWithoutOutputRuns) {
  struct rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  std::string text;
  EXPECT_FALSE(ExecuteCmd("exec >/dev/null 2>&1; sleep 1", text)) << text;
  getrusage(RUSAGE_THREAD, &after);
  const auto seconds = [](const struct timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                     seconds(before.ru_stime);
  EXPECT_LT(cpu, 0.3) << "CPU seconds spent waiting for a 1 s command";
}

// Refuses pidfds in this process and its children, as kernels before 5.2
// or a seccomp profile do: pidfd_open, and clone with CLONE_PIDFD. False
// when a filter cannot be installed.
bool RefusePidFds() {
#ifdef SYS_pidfd_open
  return vantix_test::FailSystemCall(SYS_pidfd_open, ENOSYS) &&
         vantix_test::FailSystemCall(SYS_clone, EINVAL,
                                     vantix_test::FirstArg::HasBits(CLONE_PIDFD));
#else
  return false;
#endif
}

// Without a pidfd the end is found by polling: the same results, and the
// call still returns while a background process holds the output.
TEST(ExecuteCmd, SameResultsWithoutPidFds) {
  constexpr int kCannotFilter = 77;
  for (const vantix_test::SpawnPath& path : vantix_test::kSpawnPaths) {
    const int rc = RunInChild([&path] {
      if (!RefusePidFds()) return kCannotFilter;
      const vantix_test::SpawnSeams seams(path.forceFork);
      struct Case {
        const char* cmd;
        bool failed;
        const char* text;
      } cases[] = {
          {"true", false, "untouched"},
          {"sleep 0.3; echo late >&2; exit 3", true, "execute cmd failed: [3],late\n"},
          {"exec 3>&-; sleep 30 & exit 4", true, "execute cmd failed: [4],"},
      };
      for (const Case& c : cases) {
        std::string text = "untouched";
        const auto t0 = std::chrono::steady_clock::now();
        if (ExecuteCmd(c.cmd, text) != c.failed || text != c.text || SecondsSince(t0) > 10) {
          std::fprintf(stderr, "%s: [%s]\n", c.cmd, text.c_str());
          return 10;
        }
      }
      return 0;
    });
    if (rc == kCannotFilter) GTEST_SKIP() << "cannot install a seccomp filter here";
    EXPECT_EQ(rc, 0) << path.name;
  }
}

TEST(ExecuteCmd, OpenFailureEndsWithNewline) {
  const int rc = RunInChild([] {
    std::string text;
    // One run and one failed open first: the sanitizers' first type checks
    // of the command pipe need spare descriptors of their own.
    if (ExecuteCmd("true", text)) return 9;
    {
      VPopenCmd cmd(0);
      if (cmd.OpenCmd("true", "x", false)) return 8;  // not a mode
    }
    // Every descriptor in use: the first pipe fails.
    const struct rlimit rl = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 10;
    while (dup(2) >= 0) {
    }
    if (!ExecuteCmd("true", text)) return 11;
    if (text != "open cmd true failed: pipe2 error:24,Too many open files\n") {
      std::fprintf(stderr, "got [%s]\n", text.c_str());
      return 12;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(ExecuteCmd, WaitFailureIsReportedWithErrno) {
  const int rc = RunInChild([] {
    signal(SIGCHLD, SIG_IGN);  // children are reaped by the kernel: waitpid fails
    std::string text;
    if (!ExecuteCmd("sleep 0.1", text)) return 10;
    if (NumberBetween(text, "get execute cmd state failed: [10],waitpid ",
                      " failed: 10,No child processes") <= 0) {
      std::fprintf(stderr, "got [%s]\n", text.c_str());
      return 11;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// The exec confirmation reads /proc through ReadBufferFromFile; while one
// thread is inside that read, a command another thread starts must not
// inherit the descriptor.
TEST(ExecuteCmdHygiene, CommandInheritsNoDescriptorAnotherThreadHoldsInTheLibrary) {
  vantix_test::BlockedFileRead read;
  ASSERT_GE(read.LibraryFd(), 0) << "the library's descriptor was not seen";
  std::string text;
  EXPECT_TRUE(ExecuteCmd("ls -l /proc/self/fd/; exit 1", text));
  ASSERT_EQ(text.rfind("execute cmd failed: [1],", 0), 0u) << text;
  EXPECT_NE(text.find("pipe:["), std::string::npos) << "no listing: " << text;
  EXPECT_EQ(text.find(read.Path()), std::string::npos) << "inherited: " << text;
  EXPECT_EQ(read.Finish("x"), "x");
}

// A thread with a 32 KiB stack can run commands, with and without output.
TEST(ExecuteCmd, RunsOnASmallThreadStack) {
  const int rc = RunInChild([] {
    bool quietFailed = true, loudFailed = false;
    std::string quietText = "untouched", loudText;
    const bool ran = vantix_test::RunOnSmallStack(32 * 1024, [&] {
      quietFailed = ExecuteCmd("true", quietText);
      loudFailed = ExecuteCmd("head -c 100000 /dev/zero | tr '\\000' x; exit 2", loudText);
    });
    if (!ran) return 10;
    if (quietFailed || quietText != "untouched") return 11;
    if (!loudFailed || loudText != "execute cmd failed: [2]," + std::string(1024, 'x')) {
      std::fprintf(stderr, "got [%s]\n", loudText.c_str());
      return 12;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// One argument of the shell holds at most 128 KiB: a longer command line
// fails with 127 and no output, as the header warns.
TEST(ExecuteCmd, CommandLineOverTheArgumentLimitGives127WithoutOutput) {
  struct Case {
    size_t size;
    bool failed;
    const char* text;
  } cases[] = {{100 * 1024, false, "untouched"}, {129 * 1024, true, "execute cmd failed: [127],"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string line = "true #";
    line.resize(c.size, 'x');
    std::string text = "untouched";
    EXPECT_EQ(ExecuteCmd(line, text), c.failed);
    EXPECT_EQ(text, c.text);
  }
}

// A forked child that never executes the shell: killed after about 11 s,
// as the command pipe's confirmation kills it, and told with its status
// record.
TEST(ExecuteCmd, ForkedChildThatNeverExecutesIsKilledAfterAbout11s) {
  const int rc = RunInChild([] {
    const vantix_test::SpawnSeams seams(/*forceFork=*/true, /*holdBeforeExec=*/true);
    std::string text;
    const auto t0 = std::chrono::steady_clock::now();
    const bool failed = ExecuteCmd("exit 0", text);
    const double secs = SecondsSince(t0);
    const std::string tail =
        ",state:S,ppid:" + std::to_string(getpid()) + " is waiting too long,kill ret:0 \n\n";
    if (!failed || text.rfind("open cmd exit 0 failed: child stat:pid:", 0) != 0 ||
        text.size() < tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0 || secs < 10.5 ||
        secs > 11.9 || !HasNoChildren()) {
      std::fprintf(stderr, "%.2f s: [%s]\n", secs, text.c_str());
      return 10;
    }
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

// A command pipe's command keeps what a popen'd one keeps: the calling
// thread's signal mask, and the caller's descriptors that are not
// close-on-exec. Seen through bash as /bin/sh, in a mount namespace of the
// test's own: dash, Debian's /bin/sh, clears its mask as it starts. (ExecuteCmd
// tells the output only of a command that fails.)
TEST(ExecuteCmd, CommandKeepsTheCallersSignalMaskAndInheritedDescriptors) {
  for (const vantix_test::SpawnPath& path : vantix_test::kSpawnPaths) {
    const int rc = RunInChild([&path] {
      if (!vantix_test::EnterOwnNamespaces().empty() ||
          mount("/bin/bash", "/bin/sh", nullptr, MS_BIND, nullptr) != 0)
        return 77;
      const vantix_test::SpawnSeams seams(path.forceFork);
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
      const int inherited = open("/dev/null", O_RDONLY);  // not close-on-exec
      if (inherited < 0) return 10;
      std::string text;
      const std::string cmd =
          "sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status; test -e /proc/$$/fd/" +
          std::to_string(inherited) + " && echo kept; exit 1";
      if (!ExecuteCmd(cmd, text)) return 11;
      const std::string head = "execute cmd failed: [1],";
      if (text.rfind(head, 0) != 0) return 12;
      const unsigned long long blocked = std::stoull(text.substr(head.size()), nullptr, 16);
      if ((blocked & (1ULL << (SIGUSR1 - 1))) == 0) return 13;
      return text.find("\nkept\n") != std::string::npos ? 0 : 14;
    });
    if (rc == 77) GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(rc, 0) << path.name;
  }
}

TEST(ExecuteCmdHygiene, ThousandRunsLeaveNoDescriptorsOrChildren) {
  const auto fdsBefore = OpenFds();
  for (int i = 0; i < 1000; ++i) {
    std::string text;
    ASSERT_EQ(ExecuteCmd(i % 2 ? "exit 1" : "true", text), i % 2 == 1) << text;
  }
  EXPECT_EQ(OpenFds(), fdsBefore);
  EXPECT_TRUE(HasNoChildren());
}

}  // namespace
}  // namespace vantix
