// The exec confirmation must tell exactly whether the child has executed,
// on both ways of starting it (sharing this process's memory, or forked):
// whatever this program is called, whether or not its file is still there,
// and when the command executes this very program again. A child that never
// executes is killed after about 11 s and reaped.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/popen_cmd.h>

#include "support/emulation.h"
#include "support/io.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"
#include "support/spawn_paths.h"

namespace vantix {
namespace {

using vantix_test::HasNoChildren;
using vantix_test::RunInChild;
using vantix_test::SecondsSince;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

constexpr char kProbeEnv[] = "VANTIX_CONFIRM_PROBE";

std::string SelfPath() {
  char buf[4096] = {0};
  EXPECT_GT(readlink("/proc/self/exe", buf, sizeof(buf) - 1), 0);
  return buf;
}

// The command name the kernel shows for `pid` (its comm), without the
// newline.
std::string CommandName(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// With kProbeEnv set, this program is the subject of a test instead of a
// test runner: it does one thing, prints one line and exits.
//   opens        open "exit 0" with confirmation
//   never-execs  remove its own file, then open with confirmation while
//                children stop just before their exec
//   sleep        sleep for 30 s (a long-running command)
int RunAsProbeIfAsked() {
  const char* mode = std::getenv(kProbeEnv);
  if (mode == nullptr) return 0;
  const std::string what = mode;
  unsetenv(kProbeEnv);
  if (what == "sleep") {
    sleep(30);
    _exit(0);
  }
  if (what == "never-execs") {
    // As after a package upgrade: /proc/self/exe reads "... (deleted)".
    if (unlink(SelfPath().c_str()) != 0) _exit(3);
    popen_internal::HoldChildrenBeforeExecForTesting(true);
  }
  VPopenCmd cmd(0);
  const auto t0 = std::chrono::steady_clock::now();
  const bool opened = cmd.OpenCmd("exit 0", "r", true);
  const double secs = SecondsSince(t0);
  std::printf("opened=%d pid=%d children=%s secs=%.2f err=%s", opened ? 1 : 0, cmd.GetChildPid(),
              HasNoChildren() ? "none" : "some", secs, cmd.getErr());
  std::fflush(stdout);
  // A wrongly confirmed child would never end: do not wait for it forever.
  if (opened && what == "never-execs") kill(cmd.GetChildPid(), SIGKILL);
  cmd.Close(false);
  _exit(0);
}
const int kProbeRan = RunAsProbeIfAsked();

// Runs `program` with kProbeEnv=mode through the C library's popen (not the
// code under test) and returns what it printed.
std::string RunProbe(const std::string& program, const char* mode) {
  const std::string line = std::string(kProbeEnv) + "=" + mode + " '" + program + "'";
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return "popen failed";
  const std::string out = vantix_test::ReadAll(p);
  pclose(p);
  return out;
}

// The kill after about 11 s: bounds that tell it from one a second early.
void ExpectKilledAfterAbout11s(double secs, const std::string& err, const std::string& bin,
                               int parent) {
  EXPECT_GT(secs, 10.5);
  EXPECT_LT(secs, 13.0);
  EXPECT_EQ(err.rfind("child stat:pid:", 0), 0u) << err;
  EXPECT_NE(err.find(",bin:" + bin + ",state:S,ppid:" + std::to_string(parent) +
                     " is waiting too long,kill ret:0 \n"),
            std::string::npos)
      << err;
}

// Runs in this process, so also under user-mode emulation, where children
// are always forked.
TEST(ExecConfirmKill, ForkedChildThatNeverExecutesIsKilledAndReaped) {
  const SpawnSeams seams(/*forceFork=*/true, /*holdBeforeExec=*/true);
  VPopenCmd cmd(0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cmd.OpenCmd("exit 0", "r", true));
  const double secs = SecondsSince(t0);
  EXPECT_EQ(cmd.GetChildPid(), 0);
  EXPECT_EQ(cmd.GetReadFp(), nullptr);
  EXPECT_TRUE(HasNoChildren());
  ExpectKilledAfterAbout11s(secs, cmd.getErr(), CommandName(getpid()), getpid());
}

class ExecConfirm : public vantix_test::ScratchDirTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(kProbeRan, 0);
    // Without binfmt_misc a program run under qemu cannot execute another
    // program of its own architecture, and these run copies of this one.
    if (vantix_test::UnderEmulation())
      GTEST_SKIP() << "runs copies of this program: not under user-mode emulation";
  }
  std::string Place(const std::string& name, bool asLink) {
    const std::string path = dir_.Path(name);
    const std::string self = SelfPath();
    if (asLink) {
      EXPECT_EQ(symlink(self.c_str(), path.c_str()), 0);
    } else {
      const std::string cp = "cp '" + self + "' '" + path + "'";
      EXPECT_EQ(std::system(cp.c_str()), 0);
    }
    return path;
  }
  // A command that executes this very program, which then sleeps.
  static std::string RunThisProgramAgain() {
    return std::string(kProbeEnv) + "=sleep exec '" + SelfPath() + "'";
  }
};

// Named like the shell, the child's command name is "sh" before and after
// the exec: a name-based rule would kill the healthy child after 11 s.
TEST_F(ExecConfirm, ProgramNamedLikeTheShellIsConfirmedAtOnce) {
  for (const char* name : {"sh", "shell_name_that_is_long"}) {
    const std::string out = RunProbe(Place(name, false), "opens");
    EXPECT_EQ(out.rfind("opened=1 ", 0), 0u) << name << ": " << out;
    EXPECT_NE(out.find(" secs=0."), std::string::npos) << name << ": " << out;
    EXPECT_EQ(out.find("waiting too long"), std::string::npos) << out;
  }
}

// A program path of 511 bytes or more does not fit readlink's area: the
// message says so with its own reason, and the child is confirmed anyway.
TEST_F(ExecConfirm, ProgramPathTooLongForTheAreaIsReportedAsSuch) {
  std::string deep = dir_.Path("");
  while (deep.size() < 520) {
    deep += std::string(100, 'd') + "/";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep;
  }
  const std::string program = deep + "probe";
  ASSERT_EQ(std::system(("cp '" + SelfPath() + "' '" + program + "'").c_str()), 0);
  const std::string out = RunProbe(program, "opens");
  EXPECT_EQ(out.rfind("opened=1 pid=", 0), 0u) << out;
  const std::string tail = " err=readlink error:36,File name too long";
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

// The child shares the probe's memory; the probe's own file is gone, so its
// path cannot be resolved, and still the confirmation watches the child and
// kills it. Under another name than the program's file, too.
TEST_F(ExecConfirm, ChildThatNeverExecutesIsKilledEvenWhenTheProgramFileIsGone) {
  const std::string out = RunProbe(Place("vanishing", false), "never-execs");
  ASSERT_EQ(out.rfind("opened=0 pid=0 children=none secs=", 0), 0u) << out;
  const double secs = std::atof(out.c_str() + out.find("secs=") + 5);
  const size_t err = out.find(" err=");
  ASSERT_NE(err, std::string::npos) << out;
  const size_t ppid = out.find(",ppid:", err);
  ASSERT_NE(ppid, std::string::npos) << out;
  ExpectKilledAfterAbout11s(secs, out.substr(err + 5), "vanishing",
                            std::atoi(out.c_str() + ppid + 6));
}

// The shell may execute this very program as the command: that child has
// executed and is no copy, though it runs the same image.
TEST_F(ExecConfirm, CommandRunningThisProgramAgainIsConfirmed) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    VPopenCmd cmd(0);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(cmd.OpenCmd(RunThisProgramAgain().c_str(), "r", true)) << cmd.getErr();
    EXPECT_LT(SecondsSince(t0), 5.0);
    EXPECT_STREQ(cmd.getErr(), "");
    kill(cmd.GetChildPid(), SIGKILL);
    cmd.Close(false);
  }
}

// Two descriptors short of the limit after the main pipe: the forked path
// cannot make its watch pipe and fails cleanly rather than guess; the
// shared-memory path needs none. Neither ever kills a child that executed.
TEST_F(ExecConfirm, WithoutRoomForTheWatchPipeNoExecutedChildIsKilled) {
  const std::string command = RunThisProgramAgain();
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const int rc = RunInChild([&] {
      const SpawnSeams seams(path.forceFork);
      VPopenCmd cmd(0);
      // One use of each class first: the sanitizers' first type check of a
      // class needs a descriptor of its own.
      if (cmd.OpenCmd("true", "", false)) return 9;
      VCProcStat warm;
      if (!cmd.GetProcStat(getpid(), warm)) return 8;
      const std::string earlier = cmd.getErr();
      if (!vantix_test::LeaveFreeDescriptors(2)) return 10;
      const auto before = vantix_test::OpenFds();
      const auto t0 = std::chrono::steady_clock::now();
      if (cmd.OpenCmd(command.c_str(), "r", true)) {
        const double secs = SecondsSince(t0);
        kill(cmd.GetChildPid(), SIGKILL);
        cmd.Close(false);
        if (path.forceFork) return 11;
        return secs < 5.0 && cmd.getErr() == earlier ? 0 : 12;
      }
      if (!path.forceFork) return 13;
      if (std::string(cmd.getErr()) != "pipe2 error:24,Too many open files") return 14;
      if (vantix_test::OpenFds() != before) return 15;
      return HasNoChildren() ? 0 : 16;
    });
    EXPECT_EQ(rc, 0) << path.name;
  }
}

// Other threads' forks copy every descriptor, any watch pipe's write end
// included, and those copies may live on: the confirmation must still see
// the exec at once.
TEST_F(ExecConfirm, OtherThreadsForksDoNotDelayOrDefeatTheConfirmation) {
  const std::string command = RunThisProgramAgain();
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    std::atomic<bool> stop{false};
    std::vector<pid_t> strangers;
    std::thread forker([&] {
      while (!stop) {
        const pid_t pid = fork();
        if (pid == 0) {
          sleep(20);  // longer than the confirmation's limit
          _exit(0);
        }
        if (pid > 0) strangers.push_back(pid);
        usleep(2000);
      }
    });
    for (int i = 0; i < 20; ++i) {
      VPopenCmd cmd(0);
      const auto t0 = std::chrono::steady_clock::now();
      const bool opened = cmd.OpenCmd(command.c_str(), "r", true);
      EXPECT_TRUE(opened) << cmd.getErr();
      EXPECT_LT(SecondsSince(t0), 5.0);
      if (opened) kill(cmd.GetChildPid(), SIGKILL);
      cmd.Close(false);
    }
    stop = true;
    forker.join();
    EXPECT_FALSE(strangers.empty());
    for (pid_t pid : strangers) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}

// A command name is free text: blanks and parentheses in it must not hide
// from the check before the kill that the child is ours, or Close() would
// refuse to kill and wait for the command's whole life.
TEST_F(ExecConfirm, KillOnCloseKillsAChildWhoseNameHasBlanksOrParentheses) {
  for (const char* name : {"my sleep", "x) R 1 (y"}) {
    SCOPED_TRACE(name);
    const std::string cmdLine = std::string(kProbeEnv) + "=sleep exec '" + Place(name, true) + "'";
    VPopenCmd cmd(1);
    ASSERT_TRUE(cmd.OpenCmd(cmdLine.c_str(), "r", true)) << cmd.getErr();
    const int pid = cmd.GetChildPid();
    // The confirmation saw the shell; its exec of the named program follows.
    const auto t0 = std::chrono::steady_clock::now();
    while (CommandName(pid) != name && SecondsSince(t0) < 10) usleep(1000);
    ASSERT_EQ(CommandName(pid), name);

    VCProcStat stat;
    ASSERT_TRUE(cmd.GetProcStat(pid, stat));
    EXPECT_EQ(stat.GetbinName(), name);
    EXPECT_EQ(stat.GetPpid(), getpid());
    testing::internal::CaptureStderr();
    EXPECT_EQ(cmd.Close(false), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kill sub pid:" + std::to_string(pid) + " success\n");
  }
  EXPECT_TRUE(HasNoChildren());
}

}  // namespace
}  // namespace vantix
