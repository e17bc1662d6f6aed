// The exec confirmation must match exactly while the child is the forked
// copy of this program, whatever the program is called: these tests run
// copies of this test program under misleading names, and a command that
// executes this very program again. The kill on close must find its child
// whatever the child's command is called.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <vantix/popen_cmd.h>

#include "support/emulation.h"
#include "support/io.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"

namespace vantix {
namespace {

constexpr char kProbeEnv[] = "VANTIX_CONFIRM_PROBE";

// In a forked child, before it can reach exec: never let it get there.
void StayForkedCopy() {
  for (;;) {
    struct timespec ts = {3600, 0};
    nanosleep(&ts, nullptr);
  }
}

// With kProbeEnv set, this program is the subject of a test instead of a
// test runner: it does one thing, prints one line and exits.
//   opens        open "exit 0" with confirmation
//   never-execs  open with confirmation while children stay forked copies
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
  if (what == "never-execs") pthread_atfork(nullptr, nullptr, StayForkedCopy);
  VPopenCmd cmd(0);
  const auto t0 = std::chrono::steady_clock::now();
  const bool opened = cmd.OpenCmd("exit 0", "r", true);
  const double secs = vantix_test::SecondsSince(t0);
  std::printf("opened=%d pid=%d children=%s secs=%.1f err=%s", opened ? 1 : 0,
              cmd.GetChildPid(), vantix_test::HasNoChildren() ? "none" : "some", secs,
              cmd.getErr());
  std::fflush(stdout);
  // A wrongly confirmed copy would never end: do not wait for it forever.
  if (opened && what == "never-execs") kill(cmd.GetChildPid(), SIGKILL);
  cmd.Close(false);
  _exit(0);
}
const int kProbeRan = RunAsProbeIfAsked();

std::string SelfPath() {
  char buf[4096] = {0};
  EXPECT_GT(readlink("/proc/self/exe", buf, sizeof(buf) - 1), 0);
  return buf;
}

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

// Started through a link, the command name differs from the executable's
// file name; a child that never executes must still be recognised as the
// copy and killed after about 11 s, leaving no child and a closed object.
TEST_F(ExecConfirm, ChildThatNeverExecutesIsKilledEvenUnderAnotherName) {
  const std::string out = RunProbe(Place("other-name", true), "never-execs");
  EXPECT_EQ(out.rfind("opened=0 pid=0 children=none secs=", 0), 0u) << out;
  const double secs = std::atof(out.c_str() + out.find("secs=") + 5);
  EXPECT_GT(secs, 10.0) << out;
  EXPECT_LT(secs, 15.0) << out;
  const size_t err = out.find(" err=child stat:pid:");
  ASSERT_NE(err, std::string::npos) << out;
  EXPECT_NE(out.find(",bin:other-name,state:S,ppid:", err), std::string::npos) << out;
  const std::string tail = " is waiting too long,kill ret:0 \n";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

// The shell may execute this very program as the command: that child has
// executed and is no copy, though it runs the same image.
TEST_F(ExecConfirm, CommandRunningThisProgramAgainIsConfirmed) {
  const std::string cmdLine = std::string(kProbeEnv) + "=sleep exec '" + SelfPath() + "'";
  VPopenCmd cmd(1);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(cmd.OpenCmd(cmdLine.c_str(), "r", true)) << cmd.getErr();
  EXPECT_LT(vantix_test::SecondsSince(t0), 5.0);
  EXPECT_STREQ(cmd.getErr(), "");
  testing::internal::CaptureStderr();
  cmd.Close(false);
  testing::internal::GetCapturedStderr();
}

// The command name the kernel shows for `pid` (its comm), without the
// newline.
std::string CommandName(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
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
    while (CommandName(pid) != name && vantix_test::SecondsSince(t0) < 10) usleep(1000);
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
  EXPECT_TRUE(vantix_test::HasNoChildren());
}

}  // namespace
}  // namespace vantix
