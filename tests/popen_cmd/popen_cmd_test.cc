// VPopenCmd: the modes and their streams, closing, killing and waiting,
// descriptor hygiene, signals and threads, on both ways of starting a child
// where they differ.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/popen_cmd.h>

#include "support/emulation.h"
#include "support/io.h"
#include "support/namespaces.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"
#include "support/small_stack.h"
#include "support/spawn_paths.h"

namespace vantix {
namespace {

using vantix_test::HasNoChildren;
using vantix_test::kSpawnPaths;
using vantix_test::OpenFds;
using vantix_test::ReadAll;
using vantix_test::RunInChild;
using vantix_test::SecondsSince;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

// Close on an object that was never opened returns 0 and can be repeated, so callers need not
// remember whether an open took place. The empty values checked here (0, null, -1, "") are the
// closed state that later tests expect to come back after Close.
TEST(VPopenCmd, NewObjectIsClosed) {
  VPopenCmd cmd(0);
  EXPECT_EQ(cmd.GetChildPid(), 0);
  EXPECT_EQ(cmd.GetReadFp(), nullptr);
  EXPECT_EQ(cmd.GetWriteFp(), nullptr);
  EXPECT_EQ(cmd.GetReadFd(), -1);
  EXPECT_STREQ(cmd.getErr(), "");
  EXPECT_EQ(cmd.Close(false), 0);
  EXPECT_EQ(cmd.Close(false), 0);
}

// Two different refusals are told apart. Strings made only of accepted characters but without r or
// w, such as "e2", get the first message. A character outside the set gives "unknown mode" even
// beside a valid letter, as in "rx" or "w+". Letters are case sensitive, so "R" is unknown.
TEST(VPopenCmd, RejectedModesStartNothing) {
  struct Case {
    const char* mode;
    const char* message;
  } cases[] = {
      {"", "mode must have read or write read[0]/write[0] op,mode:"},
      {"2", "mode must have read or write read[0]/write[0] op,mode:2"},
      {"e", "mode must have read or write read[0]/write[0] op,mode:e"},
      {"e2", "mode must have read or write read[0]/write[0] op,mode:e2"},
      {"rx", "unknown mode:rx"},
      {"r w", "unknown mode:r w"},
      {"R", "unknown mode:R"},
      {"w+", "unknown mode:w+"},
  };
  const auto fdsBefore = OpenFds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    VPopenCmd cmd(0);
    EXPECT_FALSE(cmd.OpenCmd("echo never", c.mode, true));
    EXPECT_STREQ(cmd.getErr(), c.message);
    EXPECT_EQ(cmd.GetChildPid(), 0);
    EXPECT_EQ(cmd.GetReadFp(), nullptr);
  }
  // Every object of the loop is destroyed by now, so a descriptor or child still present here
  // would have been left behind by one of the refused opens.
  EXPECT_EQ(OpenFds(), fdsBefore);
  EXPECT_TRUE(HasNoChildren());
}

// Neither the order nor the repetition of mode letters matters: "rrre" acts as a plain read, and
// "2er" and "wr2" work with the letters turned round. Only "2" sends the child's stderr into the
// read stream; without it the same command yields "out\n" and not "out\nerr\n".
TEST(VPopenCmd, ModesConnectTheRightStreams) {
  struct Case {
    const char* mode;
    const char* cmd;
    bool hasRead, hasWrite;
    const char* input;     // written to the child when it has a write stream
    const char* expected;  // read back when it has a read stream
  } cases[] = {
      {"r", "echo out; echo err >&2", true, false, "", "out\n"},
      {"rrre", "echo out", true, false, "", "out\n"},
      {"re2", "echo out; echo err >&2", true, false, "", "out\nerr\n"},
      {"2er", "echo err >&2", true, false, "", "err\n"},
      {"rw", "tr a-z A-Z", true, true, "hello\n", "HELLO\n"},
      {"rw", "cat; echo err >&2", true, true, "in\n", "in\n"},  // stderr stays out
      {"wr2", "cat; echo done >&2", true, true, "x", "xdone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Capturing has to begin before the open, because the child inherits whatever descriptor 2
    // refers to when it is started.
    testing::internal::CaptureStderr();  // the child's own stderr without "2"
    VPopenCmd cmd(0);
    ASSERT_TRUE(cmd.OpenCmd(c.cmd, c.mode, true)) << cmd.getErr();
    EXPECT_GT(cmd.GetChildPid(), 0);
    EXPECT_EQ(cmd.GetReadFp() != nullptr, c.hasRead);
    EXPECT_EQ(cmd.GetWriteFp() != nullptr, c.hasWrite);
    for (int fd : {cmd.GetReadFd(), cmd.GetWriteFd()}) {
      if (fd < 0) continue;
      EXPECT_GT(fd, 2);
      // Close-on-exec on the parent's ends keeps them out of commands started later. A stray copy
      // of a write end in another process would stop this child from ever seeing the end of its
      // input.
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    if (c.hasWrite) {
      std::fputs(c.input, cmd.GetWriteFp());
      // tr and cat read until end of input, so the write stream must be closed before ReadAll.
      // Otherwise the child would wait for more input while this process waits for the child's
      // output to end.
      cmd.CloseWriteFp();
      EXPECT_EQ(cmd.GetWriteFd(), -1);
    }
    EXPECT_EQ(ReadAll(cmd.GetReadFp()), c.expected);
    EXPECT_EQ(cmd.Close(false), 0);
    EXPECT_EQ(cmd.GetChildPid(), 0);
    // Closed streams name no descriptor, which may be another's by now.
    EXPECT_EQ(cmd.GetReadFp(), nullptr);
    EXPECT_EQ(cmd.GetWriteFp(), nullptr);
    EXPECT_EQ(cmd.GetReadFd(), -1);
    EXPECT_EQ(cmd.GetWriteFd(), -1);
    testing::internal::GetCapturedStderr();
  }
}

TEST(VPopenCmd, WriteOnlyChildWritesToOurOutput) {
  const vantix_test::ScratchDir dir("vantix_w");
  const std::string path = dir.Path("out");
  VPopenCmd cmd(0);
  ASSERT_TRUE(cmd.OpenCmd(("cat > '" + path + "'").c_str(), "w", false));
  EXPECT_EQ(cmd.GetReadFp(), nullptr);
  std::fputs("through stdin", cmd.GetWriteFp());
  // Close does two things here, in this order: it ends the child's input, so that cat finishes,
  // and then waits for the child. Only after that wait is the file sure to be complete for the
  // comparison below.
  EXPECT_EQ(cmd.Close(false), 0);
  EXPECT_EQ(vantix_test::ReadFile(path), "through stdin");
}

// With 0, 1 and 2 closed, new pipes would get exactly those numbers, which the child needs for its
// own standard streams. The parent's ends must still come out above 2. The work is done in a
// forked process, so the test runner keeps its own descriptors, and the return code tells which
// step failed.
TEST(VPopenCmd, OpensWithStandardDescriptorsClosed) {
  for (bool waitExec : {false, true}) {
    const int rc = RunInChild([waitExec] {
      close(0);
      close(1);
      close(2);
      VPopenCmd cmd(0);
      if (!cmd.OpenCmd("tr a-z A-Z", "rw", waitExec)) return 10;
      if (cmd.GetReadFd() <= 2 || cmd.GetWriteFd() <= 2) return 11;
      // 0, 1 and 2 must be free again in this process.
      for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) return 12 + fd;
      }
      std::fputs("pipes", cmd.GetWriteFp());
      cmd.CloseWriteFp();
      if (ReadAll(cmd.GetReadFp()) != "PIPES") return 20;
      return cmd.Close(false) == 0 ? 0 : 21;
    });
    EXPECT_EQ(rc, 0) << "waitExec=" << waitExec;
  }
}

// Ignored signals stay ignored across exec, so the open has to restore SIGPIPE in the child
// explicitly, and must do so for SIGPIPE alone.
TEST(VPopenCmd, ChildGetsDefaultSigpipeWhenParentIgnoresIt) {
  for (bool waitExec : {false, true}) {
    const int rc = RunInChild([waitExec] {
      signal(SIGPIPE, SIG_IGN);
      signal(SIGUSR2, SIG_IGN);  // other ignored signals stay ignored
      VPopenCmd cmd(0);
      if (!cmd.OpenCmd("grep SigIgn /proc/self/status", "r", waitExec)) return 10;
      const std::string line = ReadAll(cmd.GetReadFp());
      cmd.Close(false);
      // The line has the form "SigIgn:", a tab and a hexadecimal mask in which signal n is bit
      // n-1. Where SIGPIPE is 13, its bit is 1 << 12, or 0x1000. strtoull skips the tab after the
      // colon.
      const unsigned long long ignored =
          std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 16);
      // This check also protects the next one: an empty or unreadable line would parse as 0 and
      // look as if SIGPIPE had been reset, but it fails here with 11 because SIGUSR2 is missing.
      if ((ignored & (1ull << (SIGUSR2 - 1))) == 0) return 11;
      return (ignored & (1ull << (SIGPIPE - 1))) == 0 ? 0 : 12;
    });
    EXPECT_EQ(rc, 0) << "waitExec=" << waitExec;
  }
}

// Only a normal exit yields the child's code. A child ended by a signal gives 0, the same as "exit
// 0", so Close alone cannot tell the two apart. In the kill cases $$ is the shell's own id, so it
// is the direct child that dies.
TEST(VPopenCmd, CloseReturnsTheExitCode) {
  struct Case {
    const char* cmd;
    int code;
  } cases[] = {
      {"exit 0", 0},        {"exit 3", 3},
      {"exit 255", 255},    {"kill -9 $$", 0},  // ended by a signal
      {"kill -TERM $$", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    VPopenCmd cmd(0);
    ASSERT_TRUE(cmd.OpenCmd(c.cmd, "r", true)) << cmd.getErr();
    EXPECT_EQ(cmd.Close(false), c.code);
    EXPECT_EQ(cmd.GetChildPid(), 0);
  }
  EXPECT_TRUE(HasNoChildren());
}

// The caller's waitpid uses up the exit status, so the wait inside Close finds no child. The
// result is then 1, not the real code 7, and the child id is still cleared.
TEST(VPopenCmd, CloseAfterTheCallerReapedReturnsOne) {
  VPopenCmd cmd(0);
  ASSERT_TRUE(cmd.OpenCmd("exit 7", "r", true));
  int status = 0;
  ASSERT_EQ(waitpid(cmd.GetChildPid(), &status, 0), cmd.GetChildPid());
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(cmd.Close(false), 1);
  EXPECT_EQ(cmd.GetChildPid(), 0);
}

TEST(VPopenCmd, CloseWithoutWaitLeavesTheChildToTheCaller) {
  VPopenCmd cmd(0);
  ASSERT_TRUE(cmd.OpenCmd("read x; exit 4", "w", true));
  // The id must be saved before Close, which resets it to 0 even when it does not wait. Closing
  // the write stream makes "read x" meet end of input, so the shell goes on to "exit 4" and the
  // waitpid below cannot hang.
  const int pid = cmd.GetChildPid();
  EXPECT_EQ(cmd.Close(true), 0);
  EXPECT_EQ(cmd.GetChildPid(), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);  // still ours to reap
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

// Once both streams have been closed one by one, Close returns 0 without waiting and without
// clearing the child id. Reaping is then up to the caller, as the final waitpid shows.
TEST(VPopenCmd, ClosingBothStreamsSeparatelyLeavesTheChildId) {
  VPopenCmd cmd(0);
  ASSERT_TRUE(cmd.OpenCmd("cat", "rw", true));
  const int pid = cmd.GetChildPid();
  cmd.CloseWriteFp();
  cmd.CloseReadFp();
  cmd.CloseReadFp();  // already closed: nothing happens
  EXPECT_EQ(cmd.GetReadFp(), nullptr);
  EXPECT_EQ(cmd.GetReadFd(), -1);
  EXPECT_EQ(cmd.GetWriteFp(), nullptr);
  EXPECT_EQ(cmd.GetWriteFd(), -1);
  EXPECT_EQ(cmd.Close(false), 0);
  EXPECT_EQ(cmd.GetChildPid(), pid);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

// A nonzero constructor argument makes Close kill the child before waiting for it; without the
// kill this would take 100 seconds. "exec" replaces the shell with sleep, so the id belongs to
// sleep itself and no orphan survives. The code is 0 because a signal ended the child.
TEST(VPopenCmd, KillOnCloseKillsAndReportsOnStderr) {
  VPopenCmd cmd(2);  // any nonzero value
  ASSERT_TRUE(cmd.OpenCmd("exec sleep 100", "r", true));
  const int pid = cmd.GetChildPid();
  const auto t0 = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(cmd.Close(false), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kill sub pid:" + std::to_string(pid) + " success\n");
  EXPECT_LT(SecondsSince(t0), 10.0);
  EXPECT_TRUE(HasNoChildren());
}

TEST(VPopenCmd, KillRefusesAProcessWithAnotherParent) {
  VPopenCmd cmd(1);
  ASSERT_TRUE(cmd.OpenCmd("exec sleep 100", "r", true));
  const int pid = cmd.GetChildPid();
  // The argument is the parent the caller expects the child to have. The child's parent is this
  // process, while getppid() names the process above it, so the two differ, the kill is refused
  // and getErr describes the mismatch.
  EXPECT_FALSE(cmd.KillChildExecClose(getppid()));
  const std::string msg = cmd.getErr();
  EXPECT_EQ(msg.rfind("get child proc stat is:pid:" + std::to_string(pid) + ",bin:", 0), 0u) << msg;
  EXPECT_NE(msg.find(",ppid:" + std::to_string(getpid()) +
                     ",not match fater pid:" + std::to_string(getppid())),
            std::string::npos)
      << msg;
  EXPECT_EQ(kill(pid, 0), 0) << "the child must still be alive";
  // With the right parent id the same call succeeds, but it only kills: the child still has to be
  // reaped by Close. As the object was made with 1, Close makes its own kill attempt and reports
  // on stderr, hence the capture.
  EXPECT_TRUE(cmd.KillChildExecClose(getpid()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(cmd.Close(false), 0);
  testing::internal::GetCapturedStderr();
}

TEST(VPopenCmd, KillOnCloseOfAnAlreadyReapedChildReportsTheError) {
  VPopenCmd cmd(1);
  ASSERT_TRUE(cmd.OpenCmd("exit 0", "r", true));
  const int pid = cmd.GetChildPid();
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cmd.Close(false), 1);
  // The status file is gone: the record's (empty) message is relayed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "kill sub pid:" + std::to_string(pid) + " error:\n");
}

TEST(VPopenCmd, DestructorClosesAndWaits) {
  int pid = 0;
  const auto fdsBefore = OpenFds();
  {
    VPopenCmd cmd(0);
    ASSERT_TRUE(cmd.OpenCmd("sleep 0.2; exit 5", "rw", true));
    pid = cmd.GetChildPid();
  }
  // A result of 0 would mean the child is still running, and its id would mean it was left as a
  // zombie. Only -1 with ECHILD proves that the destructor waited through the 0.2 seconds and
  // reaped it.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(OpenFds(), fdsBefore);
}

// The child ends with 127 whenever the shell cannot be executed: when the
// kernel refuses the command text (over its 128 KiB limit on one argument)
// and, as root, when /bin/sh is hidden behind a file that is not executable.
TEST(VPopenCmd, ShellThatCannotBeExecutedGives127) {
  // Failures among opens with and without the exec confirmation.
  const auto failuresToGive127 = [](const std::string& command) {
    int failures = 0;
    for (bool waitExec : {false, true}) {
      VPopenCmd cmd(0);
      // Confirmation notices the child's end at once instead of waiting 11 s.
      const bool opened = cmd.OpenCmd(command.c_str(), "r", waitExec);
      const int code = cmd.Close(false);
      // The open has to succeed even though the shell never ran, with confirmation as well. The
      // caller learns of the failed exec only from the code 127 that Close returns.
      if (!opened || code != 127) ++failures;
    }
    return failures;
  };
  // The text is 4 + 204800 bytes long, above the limit of 131072. Trailing spaces mean nothing to
  // a shell, so had it been started the code would be 0; 127 can only come from the exec that
  // failed.
  EXPECT_EQ(failuresToGive127("true" + std::string(200 * 1024, ' ')), 0)
      << "command over the limit";

  if (geteuid() != 0) return;  // hiding /bin/sh takes a private mount namespace
  const vantix_test::ScratchDir dir("vantix_nosh");
  const std::string notExecutable = dir.Write("sh", "");
  // The bind mount is made in a forked process with its own mount namespace, so /bin/sh stays
  // usable for the test runner and the rest of the system. The file lacks execute permission, and
  // exec refuses that even for root.
  const int rc = RunInChild([&] {
    if (!vantix_test::EnterOwnNamespaces().empty()) return 10;
    if (mount(notExecutable.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) != 0) return 12;
    return failuresToGive127("true") == 0 ? 0 : 13;
  });
  EXPECT_EQ(rc, 0) << "hidden /bin/sh";
}

// A thread with a 32 KiB stack can open (with and without the exec
// confirmation), talk to, kill and close a command.
TEST(VPopenCmd, RunsOnASmallThreadStack) {
  // The small-stack thread only records results in variables that live outside it; they are judged
  // after it has ended and turned into a return code. The three blocks cover an unconfirmed
  // conversation, a confirmed exit code and a kill.
  const int rc = RunInChild([] {
    bool opened[3] = {};
    std::string echoed;
    int exitCode = -1, killedCode = -1;
    bool statRead = false, killed = false;
    const bool ran = vantix_test::RunOnSmallStack(32 * 1024, [&] {
      {
        // Without the confirmation the child borrows this very stack.
        VPopenCmd cmd(0);
        opened[0] = cmd.OpenCmd("tr a-z A-Z", "rw", false);
        if (opened[0]) {
          std::fputs("small", cmd.GetWriteFp());
          cmd.CloseWriteFp();
          char line[16] = {0};
          // "SMALL" comes without a newline, so fgets returns at the end of the child's output.
          // That end arrives because the write stream was closed first.
          if (std::fgets(line, sizeof(line), cmd.GetReadFp()) != nullptr) echoed = line;
          cmd.Close(false);
        }
      }
      {
        VPopenCmd cmd(0);
        opened[1] = cmd.OpenCmd("exit 3", "re2", true);
        exitCode = cmd.Close(false);
      }
      {
        VPopenCmd cmd(0);
        opened[2] = cmd.OpenCmd("exec sleep 100", "r", true);
        VCProcStat stat;
        statRead = cmd.GetProcStat(cmd.GetChildPid(), stat) && stat.GetPpid() == getpid();
        killed = cmd.KillChildExecClose(getpid());
        killedCode = cmd.Close(false);
      }
    });
    if (!ran) return 10;
    if (!opened[0] || !opened[1] || !opened[2]) return 11;
    if (echoed != "SMALL") return 12;
    if (exitCode != 3) return 13;
    if (!statRead || !killed || killedCode != 0) return 14;
    return HasNoChildren() ? 0 : 15;
  });
  EXPECT_EQ(rc, 0);
}

TEST(VPopenCmdHygiene, OneObjectReusedForConfirmedOpensKeepsTheDescriptorCountFlat) {
  for (const SpawnPath& path : kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    VPopenCmd cmd(0);
    // One full open and close comes before the count is taken, so a descriptor that the object
    // made once and kept would be part of the baseline. The 50 rounds then measure growth alone.
    ASSERT_TRUE(cmd.OpenCmd("exit 0", "r", true)) << cmd.getErr();
    cmd.Close(false);
    const auto fdsBefore = OpenFds();
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(cmd.OpenCmd("exit 0", i % 2 ? "r" : "rw", true)) << cmd.getErr();
      EXPECT_EQ(cmd.Close(false), 0);
    }
    EXPECT_EQ(OpenFds(), fdsBefore);
  }
}

TEST(VPopenCmdHygiene, ThousandOpensLeaveNoDescriptorsOrChildren) {
  const auto fdsBefore = OpenFds();
  const char* modes[] = {"r", "w", "rw", "re2"};
  for (int i = 0; i < 1000; ++i) {
    // The periods 3 and 4 share no factor, so within 12 rounds each mode runs both with and
    // without kill on close. Confirmation is on for 20 of the 1000 opens, and since multiples of
    // 50 leave 0 or 2 modulo 4, those use "r" and "rw".
    VPopenCmd cmd(i % 3 == 0 ? 1 : 0);
    ASSERT_TRUE(cmd.OpenCmd("exit 0", modes[i % 4], i % 50 == 0)) << cmd.getErr();
    if (i % 3 == 0) testing::internal::CaptureStderr();
    cmd.Close(false);
    if (i % 3 == 0) testing::internal::GetCapturedStderr();
  }
  EXPECT_EQ(OpenFds(), fdsBefore);
  EXPECT_TRUE(HasNoChildren());
}

// Pipe identities ("pipe:[inode]") of the given descriptors of this process.
std::set<std::string> PipeIds(std::initializer_list<int> fds) {
  std::set<std::string> ids;
  const auto open = OpenFds();
  for (int fd : fds) {
    auto it = open.find(fd);
    if (it != open.end()) ids.insert(it->second);
  }
  return ids;
}

// The first command stays open while the second starts, so its pipe ends are there to be inherited
// by mistake. The listing comes from a process one step further down, and only its descriptor 1
// may refer to a pipe of this test.
TEST(VPopenCmdHygiene, GrandchildSeesNoPipeNotMeantForIt) {
  VPopenCmd other(1);
  ASSERT_TRUE(other.OpenCmd("cat", "rw", true));
  VPopenCmd lister(0);
  // "; true" makes the shell fork ls instead of executing it in place.
  ASSERT_TRUE(lister.OpenCmd("ls -l /proc/self/fd/; true", "r", true));
  const std::set<std::string> ours =
      PipeIds({other.GetReadFd(), other.GetWriteFd(), lister.GetReadFd()});
  ASSERT_EQ(ours.size(), 3u);
  const std::set<std::string> listerPipe = PipeIds({lister.GetReadFd()});

  std::istringstream listing(ReadAll(lister.GetReadFp()));
  std::string line;
  int seen = 0;
  while (std::getline(listing, line)) {
    const size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // In "... 12:00 1 -> pipe:[55]" the last space before the arrow stands in front of the
    // descriptor number, so atoi reads 1, and the target starts four characters after the arrow's
    // leading space. The "total" line has no arrow and was skipped above.
    const size_t space = line.rfind(' ', arrow - 1);
    const int fd = std::atoi(line.c_str() + space + 1);
    const std::string target = line.substr(arrow + 4);
    ++seen;
    if (fd == 1) {
      EXPECT_EQ(listerPipe.count(target), 1u) << line;  // its own output pipe
    } else {
      EXPECT_EQ(ours.count(target), 0u) << "leaked: " << line;
    }
  }
  // Without a minimum, an empty listing would pass with nothing compared. At least 0, 1 and 2 must
  // have been seen.
  EXPECT_GE(seen, 3);
  EXPECT_EQ(lister.Close(false), 0);
  testing::internal::CaptureStderr();
  other.Close(false);
  testing::internal::GetCapturedStderr();
}

TEST(DescriptorUtilities, SetFdCloexecAndCloseAllFdFromVec) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A descriptor from pipe() starts without close-on-exec; checking this first shows that the flag
  // seen below was set by SetFdCloexec.
  ASSERT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(SetFdCloexec(fds[0]));
  EXPECT_EQ(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(SetFdCloexec(-1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fcntl F_GETFD error:[9:Bad file descriptor]");

  VPopenCmd cmd(0);
  std::vector<int> vec = {fds[0], fds[1]};
  cmd.CloseAllFdFromVec(vec);
  EXPECT_TRUE(vec.empty());
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
}

TEST(PathAndClock, ConvertToAbsolutePath) {
  const vantix_test::ScratchDir dir("vantix_path");
  // Canonical itself, so that resolved paths below can be predicted.
  char* real = realpath(dir.Root().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string base = real;
  std::free(real);
  ASSERT_EQ(symlink("/tmp", (base + "/link").c_str()), 0);
  // The link is followed before ".." applies: link leads to /tmp, its parent is /, and ./tmp from
  // there is /tmp. Handling the text alone would give the tmp entry under the scratch directory
  // instead.
  EXPECT_EQ(ConvertToAbsolutePath((base + "/link/.././tmp").c_str()), "/tmp");
  EXPECT_EQ(ConvertToAbsolutePath((base + "/missing").c_str()), "");
  EXPECT_EQ(ConvertToAbsolutePath(""), "");

  // Resolved paths of 2047 bytes fit; 2048 and more do not.
  std::string deep = base;
  std::vector<std::string> made;
  // Each level adds 201 bytes, with 200-byte names because a single name may not exceed 255. A
  // base of 30 bytes grows to 2040, leaving 6 letters for the last name to reach exactly 2047; one
  // more letter makes 2048.
  while (deep.size() + 201 < 2047) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    made.push_back(deep);
  }
  const std::string fits = deep + "/" + std::string(2047 - deep.size() - 1, 'f');
  const std::string tooLong = fits + "g";
  for (const std::string& p : {fits, tooLong}) {
    // The kernel accepts both paths, being under its own limit of 4096 bytes, so the refusal of
    // the longer one below comes from ConvertToAbsolutePath and not from a missing directory.
    ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p.size();
    made.push_back(p);
  }
  EXPECT_EQ(ConvertToAbsolutePath(fits.c_str()), fits);
  EXPECT_EQ(ConvertToAbsolutePath(tooLong.c_str()), "");
}

TEST(PathAndClock, MonotonicMilliseconds) {
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  const uint64_t ms = GetClockMonoMSec();
  usleep(20000);
  const uint64_t later = GetClockMonoMSec();
  clock_gettime(CLOCK_MONOTONIC, &b);
  EXPECT_GE(ms, static_cast<uint64_t>(a.tv_sec) * 1000 + a.tv_nsec / 1000000);
  EXPECT_LE(later, static_cast<uint64_t>(b.tv_sec) * 1000 + b.tv_nsec / 1000000);
  // usleep waits at least 20 ms, and rounding both readings down to whole milliseconds cannot
  // shrink the difference below 20.
  EXPECT_GE(later - ms, 20u);
}

// The signals of the calling thread: as they were after the open, whatever
// the open did meanwhile, and the command starts with them.
std::set<int> BlockedSignals() {
  sigset_t now;
  // With a null new set the call changes nothing and only reports the current mask; the first
  // argument is then ignored.
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  std::set<int> blocked;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&now, sig) == 1) blocked.insert(sig);
  }
  return blocked;
}

TEST(VPopenCmdSignals, OpenLeavesTheCallingThreadsMaskAsItWas) {
  sigset_t mask, old;
  sigemptyset(&mask);
  for (int sig : {SIGUSR1, SIGTERM, SIGRTMIN + 2}) sigaddset(&mask, sig);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mask, &old), 0);
  const std::set<int> want = BlockedSignals();
  for (const SpawnPath& path : kSpawnPaths) {
    for (bool waitExec : {false, true}) {
      const SpawnSeams seams(path.forceFork);
      VPopenCmd cmd(0);
      EXPECT_TRUE(cmd.OpenCmd("exit 0", "r", waitExec)) << cmd.getErr();
      EXPECT_EQ(BlockedSignals(), want) << path.name << ", waitExec=" << waitExec;
      cmd.Close(false);
    }
  }
  // The mask belongs to the thread that runs the later tests too. Leaving it in place would keep
  // SIGTERM blocked for them and for every command they start.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// dash unblocks every signal when it starts, which would hide the mask the
// command is given; bash keeps it, so it stands in for /bin/sh here.
TEST(VPopenCmdSignals, CommandStartsWithTheCallingThreadsMask) {
  // A skip cannot be declared from inside the forked process, so this code, distinct from 0, 10
  // and 11, carries the reason back to the parent, which does the skipping.
  constexpr int kCannotMount = 77;
  if (access("/bin/bash", X_OK) != 0)
    GTEST_SKIP() << "needs /bin/bash as a shell that keeps the mask";
  for (const SpawnPath& path : kSpawnPaths) {
    const int rc = RunInChild([&path] {
      const std::string failed = vantix_test::EnterOwnNamespaces();
      if (!failed.empty() || mount("/bin/bash", "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "%s\n", failed.empty() ? std::strerror(errno) : failed.c_str());
        return kCannotMount;
      }
      sigset_t mask;
      sigemptyset(&mask);
      // Classic signals only: an emulator may number real-time ones its own way.
      for (int sig : {SIGUSR1, SIGTERM}) sigaddset(&mask, sig);
      pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      unsigned long long want = 0;
      // Same layout as the SigBlk line, signal n at bit n-1. With SIGUSR1 as 10 and SIGTERM as 15
      // the expected mask is 0x200 | 0x4000 = 0x4200.
      for (int sig : BlockedSignals()) want |= 1ull << (sig - 1);

      const SpawnSeams seams(path.forceFork);
      VPopenCmd cmd(0);
      if (!cmd.OpenCmd("grep SigBlk: /proc/self/status", "r", true)) return 10;
      const std::string line = ReadAll(cmd.GetReadFp());
      cmd.Close(false);
      const unsigned long long got = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 16);
      if (got == want) return 0;
      std::fprintf(stderr, "command started with %llx instead of %llx\n", got, want);
      return 11;
    });
    if (rc == kCannotMount) GTEST_SKIP() << "cannot put bash over /bin/sh in a mount namespace";
    EXPECT_EQ(rc, 0) << path.name;
  }
}

// Process ids whose parent is `parent`, as /proc lists them.
std::vector<int> ChildrenOf(int parent) {
  std::vector<int> children;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return children;
  while (struct dirent* e = readdir(dir)) {
    const int pid = std::atoi(e->d_name);
    // Names such as "self" or "meminfo" convert to 0 and are skipped. A process that ends between
    // the listing and the read makes GetProcStat fail and is simply left out.
    if (pid <= 0) continue;
    VCProcStat stat;
    VPopenCmd reader(0);
    if (reader.GetProcStat(pid, stat) && stat.GetPpid() == parent) children.push_back(pid);
  }
  closedir(dir);
  return children;
}

// The caller's handlers: a signal that reaches the child before its exec
// must take its default action there, never run the handler; and no
// pthread_atfork handler runs for a child that is never a copy needing one.
volatile int* gHandlerRanIn = nullptr;  // shared with the children
volatile pid_t gCaller = 0;
void RecordWhereTheHandlerRuns(int) {
  // The signals also reach the caller, where running the handler is right, so only another process
  // id is recorded. The target is shared memory because a write to an ordinary global in a forked
  // child would stay in the child's copy.
  if (getpid() != gCaller) *gHandlerRanIn = getpid();
}

TEST(VPopenCmdSignals, ChildNeverRunsTheCallersHandlers) {
  for (const SpawnPath& path : kSpawnPaths) {
    const int rc = RunInChild([&path] {
      // A process group of its own, for signals to the whole group.
      if (setpgid(0, 0) != 0) return 10;
      void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      if (shared == MAP_FAILED) return 11;
      gHandlerRanIn = static_cast<volatile int*>(shared);
      gCaller = getpid();
      struct sigaction sa = {};
      sa.sa_handler = RecordWhereTheHandlerRuns;
      // The group signals interrupt this process as well; SA_RESTART lets its system calls that
      // can be restarted carry on after the handler.
      sa.sa_flags = SA_RESTART;
      sigemptyset(&sa.sa_mask);
      for (int sig : {SIGWINCH, SIGUSR2, SIGRTMIN + 1}) sigaction(sig, &sa, nullptr);
      pthread_atfork(nullptr, nullptr, [] { RecordWhereTheHandlerRuns(0); });
      {
        VPopenCmd cmd(0);
        if (!cmd.OpenCmd("exit 0", "r", true) || cmd.Close(false) != 0) return 14;
      }

      const SpawnSeams seams(path.forceFork, /*holdBeforeExec=*/true);
      bool opened = false;
      // The open runs on a second thread because it may block while the child is held, and this
      // thread has to be free to send the signals in that interval.
      std::thread opener([&opened] {
        VPopenCmd cmd(0);
        opened = cmd.OpenCmd("exit 0", "r", true);
        cmd.Close(false);
      });
      // The child now waits just before its exec, its handlers reset (and
      // on the shared-memory path, the opener waits with it).
      const auto t0 = std::chrono::steady_clock::now();
      while (ChildrenOf(getpid()).empty() && SecondsSince(t0) < 5) usleep(1000);
      // The child is visible in /proc as soon as it exists; the extra 20 ms gives it time to get
      // as far as the hold before the first signal.
      usleep(20000);
      // Ignored by default, then fatal by default, in the child.
      kill(0, SIGWINCH);
      kill(0, SIGRTMIN + 1);
      usleep(20000);
      kill(0, SIGUSR2);
      opener.join();
      if (*gHandlerRanIn != 0) {
        std::fprintf(stderr, "a handler ran in process %d\n", *gHandlerRanIn);
        return 12;
      }
      // Ended by the signal before its exec: gone, so nothing to confirm.
      return opened && HasNoChildren() ? 0 : 13;
    });
    EXPECT_EQ(rc, 0) << path.name;
  }
}

TEST(VPopenCmdThreads, OtherThreadsSeeOnlyTheirOwnErrno) {
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> checkers;
  for (int i = 0; i < 3; ++i) {
    checkers.emplace_back([&stop, &mismatches, i] {
      // Each thread uses its own value, above the error numbers Linux assigns, so no system call
      // could store it by chance. Yielding between the write and the check gives an open on
      // another thread the chance to disturb it.
      const int mine = 1000 + i;
      while (!stop) {
        errno = mine;
        std::this_thread::yield();
        if (errno != mine) ++mismatches;
      }
    });
  }
  for (const SpawnPath& path : kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (int i = 0; i < 40; ++i) {
      VPopenCmd cmd(0);
      EXPECT_TRUE(cmd.OpenCmd("exit 0", "r", i % 2 == 0)) << cmd.getErr();
      cmd.Close(false);
    }
  }
  stop = true;
  for (std::thread& t : checkers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Threads that allocate without pause make it likely that a child is started while the heap lock
// is held. A forked copy has no thread left to release it, so a child that allocated before its
// exec would hang.
TEST(VPopenCmdThreads, EightThreadsOpenWithConfirmationWhileOthersAllocate) {
  if (vantix_test::UnderEmulation()) GTEST_SKIP() << vantix_test::kForkBesideIoHangs;
  const auto fdsBefore = OpenFds();
  std::atomic<bool> stop{false};
  std::vector<std::thread> allocators;
  for (int i = 0; i < 2; ++i) {
    allocators.emplace_back([&stop, i] {
      std::vector<std::vector<char>> held(64);
      for (size_t n = 0; !stop; ++n) {
        std::vector<char>& slot = held[(n * 7 + i) % held.size()];
        slot.assign(1 + (n * 4099) % (256 * 1024), static_cast<char>(n));
      }
    });
  }
  std::atomic<int> failures{0};
  for (const SpawnPath& path : kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    std::vector<std::thread> openers;
    for (int i = 0; i < 8; ++i) {
      openers.emplace_back([&failures, &path] {
        for (int n = 0; n < 20; ++n) {
          VPopenCmd cmd(0);
          if (!cmd.OpenCmd("echo ok", "r", true)) {
            std::fprintf(stderr, "%s: open failed: %s\n", path.name, cmd.getErr());
            ++failures;
            continue;
          }
          const std::string out = ReadAll(cmd.GetReadFp());
          const int code = cmd.Close(false);
          if (out != "ok\n" || code != 0) {
            std::fprintf(stderr, "%s: read [%s], exit code %d\n", path.name, out.c_str(), code);
            ++failures;
          }
        }
      });
    }
    // Joining inside the loop ends all openers of one path before seams goes out of scope and the
    // next path is set up. The descriptor and child checks at the end also depend on every opener
    // being finished.
    for (std::thread& t : openers) t.join();
  }
  stop = true;
  for (std::thread& t : allocators) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(OpenFds(), fdsBefore);
  EXPECT_TRUE(HasNoChildren());
}

}  // namespace
}  // namespace vantix
