// The exec confirmation must tell exactly whether the child has executed,
// on every way of starting it (sharing this process's memory, and forked):
// whatever this program is called, whether or not its file is still there,
// and when the command executes this very program again. A forked child
// that never executes is killed after about 11 s and reaped, whatever else
// the kernel refuses to tell or do; so is one that WaitChildToExec(),
// called on its own, watches.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
#include "support/syscall_fault.h"

namespace vantix {
namespace {

using vantix_test::HasNoChildren;
using vantix_test::RunInChild;
using vantix_test::SecondsSince;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

constexpr char kProbeEnv[] = "VANTIX_CONFIRM_PROBE";

std::string SelfPath() {
  const std::string self = vantix_test::SelfExe();
  EXPECT_FALSE(self.empty());
  return self;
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
//   opens        open "exit 0" with confirmation (after reading its own
//                path, whose message it prints)
//   opens-forked the same with a forked child
//   never-execs  remove its own file, then open with confirmation while
//                forked children stop just before their exec
//   sleep        sleep for 30 s (a long-running command)
//   exec-at-eof  read standard input to its end, then execute sleep for 30 s
int RunAsProbeIfAsked() {
  const char* mode = std::getenv(kProbeEnv);
  if (mode == nullptr) return 0;
  const std::string what = mode;
  unsetenv(kProbeEnv);
  if (what == "sleep") {
    sleep(30);
    _exit(0);
  }
  if (what == "exec-at-eof") {
    char byte;
    ssize_t n;
    do {
      n = read(0, &byte, 1);
    } while (n > 0 || (n < 0 && errno == EINTR));
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  VPopenCmd cmd(0);
  if (what == "never-execs") {
    // As after a package upgrade: /proc/self/exe reads "... (deleted)".
    if (unlink(SelfPath().c_str()) != 0) _exit(3);
    // Only a forked child is watched: one that shares this memory holds
    // this thread until it executes, as under posix_spawn.
    spawn_internal::ForceForkForTesting(true);
    spawn_internal::HoldChildrenBeforeExecForTesting(true);
  } else {
    spawn_internal::ForceForkForTesting(what == "opens-forked");
    std::printf("path=[%s] ", cmd.GetCmdPath().c_str());
  }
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

// The kill after about 11 s: "" when the confirmation's time and message
// show it, else what is wrong. Bounds that tell it from one a check early
// or late: no pause of the schedule is shorter than asked, so one late
// check more takes 12 s at least, while a busy machine was seen to add
// 0.1 s.
std::string KilledAfterAbout11s(double secs, const std::string& err, const std::string& bin,
                                int parent) {
  if (secs < 10.5 || secs > 11.9) return "killed after " + std::to_string(secs) + " s";
  const std::string tail = ",bin:" + bin + ",state:S,ppid:" + std::to_string(parent) +
                           " is waiting too long,kill ret:0 \n";
  if (err.rfind("child stat:pid:", 0) != 0 || err.find(tail) == std::string::npos)
    return "message [" + err + "]";
  return "";
}

// Forked children held before their exec, in callers that the kernel tells
// or lets do less: each is still killed after about 11 s and reaped, and
// the open fails. For a non-dumpable caller, whose child /proc will not
// show, the watch must not take "cannot tell" for "executed"; with
// pidfd_send_signal refused, the kill goes by id, the child being ours.
// WaitChildToExec() called on its own, after an open that did not confirm,
// keeps the same schedule by the child's executable alone, and the
// object's close reaps what it killed. Each case in a child process of its
// own, all at once. Also under user-mode emulation, where the filters
// cannot be installed.
TEST(ExecConfirmKill, ForkedChildThatNeverExecutesIsKilledAndReaped) {
  constexpr int kCannotSetUp = 77;
  struct Case {
    const char* name;
    long refused;  // a system call that fails, or -1
    int err;
    bool notDumpable;
    bool onItsOwn;  // an open without confirmation, then WaitChildToExec()
  } cases[] = {
      {"forked", -1, 0, false, false},
      {"caller not dumpable", -1, 0, true, false},
#ifdef SYS_pidfd_send_signal
      {"pidfd_send_signal refused", SYS_pidfd_send_signal, EPERM, false, false},
#endif
      {"WaitChildToExec on its own", -1, 0, false, true},
  };
  std::vector<std::function<int()>> bodies;
  for (const Case& c : cases) {
    bodies.emplace_back([&c] {
      if (c.refused >= 0 && !vantix_test::FailSystemCall(c.refused, c.err)) return kCannotSetUp;
      // Without CAP_SYS_PTRACE, as any user: /proc hides a non-dumpable
      // process's descriptors and executable.
      if (c.notDumpable &&
          (prctl(PR_SET_DUMPABLE, 0) != 0 || !vantix_test::DropCapabilities({CAP_SYS_PTRACE})))
        return kCannotSetUp;
      // Every emulated process runs the emulator's executable: on its own
      // the confirmation has nothing to tell the child by there.
      if (c.onItsOwn && vantix_test::UnderEmulation()) return kCannotSetUp;
      const SpawnSeams seams(/*forceFork=*/true, /*holdBeforeExec=*/true);
      VPopenCmd cmd(0);
      const auto t0 = std::chrono::steady_clock::now();
      const bool opened = cmd.OpenCmd("exit 0", "r", !c.onItsOwn);
      if (opened && c.onItsOwn) cmd.WaitChildToExec();
      const double secs = SecondsSince(t0);
      const std::string err = cmd.getErr();
      // A child left running would hold the close for good.
      if (opened) kill(cmd.GetChildPid(), SIGKILL);
      if (c.onItsOwn) cmd.Close(false);
      if (opened != c.onItsOwn || cmd.GetChildPid() != 0 || cmd.GetReadFp() != nullptr) return 10;
      if (!HasNoChildren()) return 11;
      const std::string wrong = KilledAfterAbout11s(secs, err, CommandName(getpid()), getpid());
      if (wrong.empty()) return 0;
      std::fprintf(stderr, "%s: %s\n", c.name, wrong.c_str());
      return 12;
    });
  }
  const std::vector<int> codes = vantix_test::RunEachInChild(bodies);
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == kCannotSetUp) continue;  // no filter here: nothing to show
    EXPECT_EQ(codes[i], 0) << cases[i].name;
  }
  EXPECT_NE(codes[0], kCannotSetUp);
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
    for (const char* mode : {"opens", "opens-forked"}) {
      const std::string out = RunProbe(Place(name, false), mode);
      EXPECT_NE(out.find("] opened=1 "), std::string::npos) << name << ", " << mode << ": " << out;
      EXPECT_NE(out.find(" secs=0."), std::string::npos) << name << ", " << mode << ": " << out;
      EXPECT_EQ(out.find("waiting too long"), std::string::npos) << out;
    }
  }
}

// A program path of 511 bytes or more does not fit readlink's area: the
// message says so with its own reason, and the open, which needs no path,
// confirms the child as usual.
TEST_F(ExecConfirm, ProgramPathTooLongForTheAreaIsReportedAsSuch) {
  std::string deep = dir_.Path("");
  while (deep.size() < 520) {
    deep += std::string(100, 'd') + "/";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep;
  }
  const std::string program = deep + "probe";
  ASSERT_EQ(std::system(("cp '" + SelfPath() + "' '" + program + "'").c_str()), 0);
  const std::string out = RunProbe(program, "opens");
  EXPECT_EQ(out.rfind("path=[] opened=1 pid=", 0), 0u) << out;
  const std::string tail = " err=readlink error:36,File name too long";
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

// The probe's own file is gone, so its path cannot be resolved, and still
// the confirmation watches its forked child and kills it. Under another
// name than the program's file, too.
TEST_F(ExecConfirm, ChildThatNeverExecutesIsKilledEvenWhenTheProgramFileIsGone) {
  const std::string out = RunProbe(Place("vanishing", false), "never-execs");
  ASSERT_EQ(out.rfind("opened=0 pid=0 children=none secs=", 0), 0u) << out;
  const double secs = std::atof(out.c_str() + out.find("secs=") + 5);
  const size_t err = out.find(" err=");
  ASSERT_NE(err, std::string::npos) << out;
  const size_t ppid = out.find(",ppid:", err);
  ASSERT_NE(ppid, std::string::npos) << out;
  EXPECT_EQ(KilledAfterAbout11s(secs, out.substr(err + 5), "vanishing",
                                std::atoi(out.c_str() + ppid + 6)),
            "");
}

// Whether process pid runs this program's own executable file.
bool RunsThisProgram(int pid) {
  struct stat self, other;
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  return stat("/proc/self/exe", &self) == 0 && stat(exe.c_str(), &other) == 0 &&
         self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

// WaitChildToExec() called on its own returns once the child no longer
// runs this program, and not before, killing and reporting nothing: at
// once for a child that has executed its command; for one that runs this
// very program and executes another only when released, 0.3 s into the
// wait, at the next check of the fast phase, well before the first late
// check a second in.
TEST_F(ExecConfirm, WaitChildToExecOnItsOwnReturnsOnceTheChildNoLongerRunsThisProgram) {
  struct Case {
    const char* name;
    bool runsThisProgram;  // until released: then it executes sleep
  } cases[] = {{"executed at once", false}, {"runs this program until released", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The child waits for the end of this pipe, which it inherits.
    int release[2];
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(release[0], F_SETFD, 0), 0);
    const std::string command = c.runsThisProgram
                                    ? std::string(kProbeEnv) + "=exec-at-eof exec '" + SelfPath() +
                                          "' <&" + std::to_string(release[0])
                                    : "exec sleep 30";
    VPopenCmd cmd(0);
    const bool opened = cmd.OpenCmd(command.c_str(), "r", true);
    close(release[0]);
    EXPECT_TRUE(opened) << cmd.getErr();
    const int pid = cmd.GetChildPid();
    const auto t0 = std::chrono::steady_clock::now();
    while (opened && c.runsThisProgram && !RunsThisProgram(pid) && SecondsSince(t0) < 10)
      usleep(1000);
    EXPECT_EQ(RunsThisProgram(pid), c.runsThisProgram);
    std::thread releaser([&release] {
      usleep(300 * 1000);
      close(release[1]);
    });
    const auto t1 = std::chrono::steady_clock::now();
    if (opened) cmd.WaitChildToExec();
    const double secs = SecondsSince(t1);
    EXPECT_FALSE(RunsThisProgram(pid));
    EXPECT_LT(secs, 0.9);
    EXPECT_STREQ(cmd.getErr(), "");
    releaser.join();
    if (opened) kill(pid, SIGKILL);
    EXPECT_EQ(cmd.Close(false), 0);
  }
  EXPECT_TRUE(HasNoChildren());
}

// The shell may execute this very program as the command: that child has
// executed and is no copy, though it runs the same image. Other threads'
// forks meanwhile copy every descriptor, the fork path's watch channel
// included, and those copies may live on past the confirmation's limit:
// the confirmation must still see the exec at once.
TEST_F(ExecConfirm, CommandRunningThisProgramAgainIsConfirmedWhileOtherThreadsFork) {
  const std::string command = RunThisProgramAgain();
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    for (bool otherForks : {false, true}) {
      const int rc = RunInChild([&] {
        const SpawnSeams seams(path.forceFork);
        std::atomic<bool> stop{false};
        std::vector<pid_t> strangers;
        std::thread forker([&] {
          while (otherForks && !stop) {
            const pid_t pid = fork();
            if (pid == 0) {
              sleep(20);  // longer than the confirmation's limit
              _exit(0);
            }
            if (pid > 0) strangers.push_back(pid);
            usleep(2000);
          }
        });
        int failures = 0;
        for (int i = 0; i < 10; ++i) {
          VPopenCmd cmd(0);
          const auto t0 = std::chrono::steady_clock::now();
          const bool opened = cmd.OpenCmd(command.c_str(), "r", true);
          const double secs = SecondsSince(t0);
          if (!opened || secs > 5.0 || cmd.getErr()[0] != '\0') {
            std::fprintf(stderr, "opened=%d after %.2f s: [%s]\n", opened, secs, cmd.getErr());
            ++failures;
          }
          if (opened) kill(cmd.GetChildPid(), SIGKILL);
          cmd.Close(false);
        }
        stop = true;
        forker.join();
        for (pid_t pid : strangers) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
        if (otherForks && strangers.empty()) return 11;
        return failures == 0 ? 0 : 12;
      });
      EXPECT_EQ(rc, 0) << path.name << (otherForks ? ", other threads forking" : "");
    }
  }
}

// One descriptor fewer than the pipe and the pidfd need: the child is not
// started without a pidfd. The pipe and the pidfd alone: the forked path
// cannot make its watch channel and fails cleanly rather than guess; the
// shared-memory path needs none. Neither ever kills a child that executed.
TEST_F(ExecConfirm, WithoutRoomForTheWatchChannelNoExecutedChildIsKilled) {
  const std::string command = RunThisProgramAgain();
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    for (int spare : {2, 3}) {
      const int rc = RunInChild([&] {
        const SpawnSeams seams(path.forceFork);
        VPopenCmd cmd(0);
        // One use of each class first: the sanitizers' first type check of
        // a class needs a descriptor of its own.
        if (cmd.OpenCmd("true", "", false)) return 9;
        VCProcStat warm;
        if (!cmd.GetProcStat(getpid(), warm)) return 8;
        const std::string earlier = cmd.getErr();
        if (!vantix_test::LeaveFreeDescriptors(spare)) return 10;
        const auto before = vantix_test::OpenFds();
        const auto t0 = std::chrono::steady_clock::now();
        const bool opens = !vantix_test::Forks(path) && spare == 3;
        if (cmd.OpenCmd(command.c_str(), "r", true)) {
          const double secs = SecondsSince(t0);
          kill(cmd.GetChildPid(), SIGKILL);
          cmd.Close(false);
          if (!opens) return 11;
          return secs < 5.0 && cmd.getErr() == earlier ? 0 : 12;
        }
        if (opens) return 13;
        const std::string want = vantix_test::Forks(path) ? "pipe2 error:24,Too many open files"
                                                          : "fork error:24:Too many open files";
        if (cmd.getErr() != want) {
          std::fprintf(stderr, "got [%s]\n", cmd.getErr());
          return 14;
        }
        if (vantix_test::OpenFds() != before) return 15;
        return HasNoChildren() ? 0 : 16;
      });
      EXPECT_EQ(rc, 0) << path.name << ", " << spare << " free";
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
