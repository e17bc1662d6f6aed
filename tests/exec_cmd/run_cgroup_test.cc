// A command in a cgroup v2 of its own: nothing it starts outlives the run
// that ends it (a setsid grandchild, a double-forked daemon, a command that
// ignores SIGTERM, a fork bomb held by pids.max), on both ways of starting
// a child and where clone3 is refused; the tree's use in the result; bad
// parents refused with nothing started; no cgroup left behind on any path.
// Every cgroup is made below the tests' own parent (support/cgroup_parent.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/internal/cgroup.h>
#include <vantix/internal/spawn_seams.h>
#include <vantix/process.h>
#include <vantix/run_cmd.h>

#include "support/cgroup_parent.h"
#include "support/io.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"
#include "support/spawn_paths.h"
#include "support/stuck_process.h"
#include "support/syscall_fault.h"

namespace vantix {
namespace {

using std::chrono::milliseconds;
using vantix_test::ProcessAlive;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

#ifndef SYS_clone3
constexpr long kSysClone3 = 435;
#else
constexpr long kSysClone3 = SYS_clone3;
#endif

// Waits until the pid file exists and holds a pid; 0 when it never does.
pid_t PidFrom(const std::string& file) {
  for (int i = 0; i < 5000; ++i) {
    const pid_t pid = static_cast<pid_t>(std::atoi(vantix_test::ReadFile(file).c_str()));
    if (pid > 0) return pid;
    usleep(1000);
  }
  return 0;
}

class RunCgroup : public vantix_test::CgroupParentTest {
 protected:
  RunOptions InCgroup() const {
    RunOptions o;
    o.UseCgroup();
    o.UseCgroup(parent_.Path());
    return o;
  }
  const vantix_test::ScratchDir dir_;
};

// Each command leaves a process behind that a process group would not
// hold (its pid in a file, written before the command goes on); the run
// that ends ends it too, and removes the cgroup.
TEST_F(RunCgroup, NothingOutlivesTheRun) {
  struct Case {
    const char* name;
    const char* shell;  // $F: where the process left behind writes its pid
    bool timed;         // ended by a time limit of 300 ms, else on its own
    const char* described;
  } cases[] = {
      {"setsid grandchild at the time limit",
       "setsid sh -c 'echo $$ >$F.t; mv $F.t $F; exec sleep 30' & exec sleep 30", true,
       "killed by signal 15 (SIGTERM) after the time limit"},
      {"double-forked daemon at the time limit",
       "(setsid sh -c 'echo $$ >$F.t; mv $F.t $F; exec sleep 30' &); sleep 30", true,
       "killed by signal 15 (SIGTERM) after the time limit"},
      {"SIGTERM ignored by all",
       "trap '' TERM; sh -c 'echo $$ >$F.t; mv $F.t $F; exec sleep 30' & wait; wait", true,
       "killed by signal 9 (SIGKILL) after the time limit"},
      {"a tree still running when the command ends",
       "setsid sh -c 'echo $$ >$F.t; mv $F.t $F; exec sleep 30' & "
       "while [ ! -s $F ]; do sleep 0.01; done",
       false, "exited with 0"},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      const std::string file = dir_.Path("pid");
      unlink(file.c_str());
      RunOptions o = InCgroup();
      o.SetEnv({"F=" + file});
      o.SetStdout(Output::kDiscard);
      o.SetStderr(Output::kDiscard);
      o.SetKillGrace(milliseconds(300));
      if (c.timed) o.SetTimeout(milliseconds(300));
      const auto t0 = std::chrono::steady_clock::now();
      const RunResult r = RunShellCommand(c.shell, o);
      EXPECT_LT(vantix_test::SecondsSince(t0), 10.0);
      EXPECT_EQ(r.Describe(), c.described);
      const pid_t left = PidFrom(file);
      ASSERT_GT(left, 0) << "the process left behind never started";
      EXPECT_FALSE(ProcessAlive(left)) << "outlived the run";
      if (ProcessAlive(left)) kill(left, SIGKILL);
      EXPECT_EQ(parent_.Children(), std::vector<std::string>()) << "cgroup left behind";
    }
  }
}

// Asked to, what the command leaves running is left alone: moved out of
// its cgroup (which is removed), or, where the parent may hold no
// processes, ended after all, and the result says so.
TEST_F(RunCgroup, LeftoversLeftAloneWhenAsked) {
  const std::string file = dir_.Path("pid");
  RunOptions o = InCgroup();
  o.SetCgroupEndLeftovers(false);
  o.SetEnv({"F=" + file});
  o.SetStdout(Output::kDiscard);
  const RunResult r = RunShellCommand(
      "setsid sh -c 'echo $$ >$F.t; mv $F.t $F; exec sleep 30' & "
      "while [ ! -s $F ]; do sleep 0.01; done",
      o);
  const pid_t left = PidFrom(file);
  ASSERT_GT(left, 0);
  const bool parentHoldsNone = parent_.Enables("memory") || parent_.Enables("pids");
  EXPECT_EQ(ProcessAlive(left), !parentHoldsNone);
  EXPECT_EQ(r.error, parentHoldsNone ? EBUSY : 0) << r.Describe();
  kill(left, SIGKILL);
  while (ProcessAlive(left)) usleep(1000);
  EXPECT_EQ(parent_.Children(), std::vector<std::string>());
}

// Where clone3 or its cgroup field is refused, the child moves itself in
// before anything of its program runs: the same containment.
TEST_F(RunCgroup, Clone3RefusedStillContainsTheTree) {
  const std::string file = dir_.Path("pid");
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    unlink(file.c_str());
    const int rc = vantix_test::RunInChild([&] {
      const SpawnSeams seams(path.forceFork);
      spawn_internal::ForgetHowChildrenStartForTesting();
      if (!vantix_test::FailSystemCall(kSysClone3, ENOSYS)) return 77;
      RunOptions o = InCgroup();
      o.SetEnv({"F=" + file});
      o.SetStdout(Output::kDiscard);
      o.SetTimeout(milliseconds(300));
      const RunResult r = RunShellCommand(
          "setsid sh -c 'echo $$ >$F.t; mv $F.t $F; exec sleep 30' & exec sleep 30", o);
      return r.timedOut && r.signal == SIGTERM ? 0 : 10;
    });
    if (rc == 77) GTEST_SKIP() << "no seccomp filter can be installed here";
    EXPECT_EQ(rc, 0);
    const pid_t left = PidFrom(file);
    ASSERT_GT(left, 0);
    EXPECT_FALSE(ProcessAlive(left));
    if (ProcessAlive(left)) kill(left, SIGKILL);
  }
}

// A fork bomb in a cgroup with pids.max 8 stays within it, and is ended.
TEST_F(RunCgroup, PidsMaxHoldsAForkBomb) {
  if (!parent_.Enables("pids")) GTEST_SKIP() << "the pids controller is not delegated here";
  RunOptions o = InCgroup();
  o.SetCgroupPidsMax(8);
  o.SetTimeout(milliseconds(500));
  const RunResult r =
      RunShellCommand("i=0; while [ $i -lt 50 ]; do sleep 30 & i=$((i+1)); done; wait", o);
  EXPECT_TRUE(r.timedOut) << r.Describe();
  EXPECT_NE(r.errOut.find("fork"), std::string::npos) << r.errOut;
}

// The handle, cancelled or destroyed with the tree running: ended all the
// same, and its use measured.
TEST_F(RunCgroup, HandleCancelledOrDestroyedEndsTheTree) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "destroyed");
    const std::string file = dir_.Path(cancelled ? "pid1" : "pid2");
    RunOptions o = InCgroup();
    o.SetEnv({"F=" + file});
    o.SetStdout(Output::kDiscard);
    o.SetKillGrace(milliseconds(200));
    pid_t left = 0;
    {
      Process p = Process::StartShell(
          "setsid sh -c 'i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done; echo $$ >$F.t; "
          "mv $F.t $F; exec sleep 30' & exec sleep 30",
          o);
      left = PidFrom(file);
      if (cancelled) {
        p.Terminate();
        const RunResult& r = p.Serve();
        EXPECT_EQ(r.Describe(), "killed by signal 15 (SIGTERM) when cancelled");
        EXPECT_GT(r.treeUserTime + r.treeSystemTime, std::chrono::microseconds(0));
        EXPECT_EQ(r.treePeakMemory.has_value(), parent_.Enables("memory"));
      }
    }
    ASSERT_GT(left, 0);
    EXPECT_FALSE(ProcessAlive(left));
    if (ProcessAlive(left)) kill(left, SIGKILL);
    EXPECT_EQ(parent_.Children(), std::vector<std::string>());
  }
}

// Bad parents: refused with the errno, nothing started, nothing made; a
// program that cannot run leaves no cgroup either.
TEST_F(RunCgroup, BadParentsStartNothingAndLeaveNothing) {
  const std::string plain = dir_.Path("plain");
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string parent;
    int error;
  } cases[] = {
      {"not a cgroup", plain, EINVAL},
      {"gone", parent_.Path() + "/gone", ENOENT},
      {"a relative path", "relative", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = InCgroup();
    o.UseCgroup(c.parent);
    const RunResult r = RunShellCommand("touch " + dir_.Path("ran"), o);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, c.error) << r.errorText;
    EXPECT_NE(r.errorText, "");
  }
  EXPECT_NE(access(dir_.Path("ran").c_str(), F_OK), 0);

  // Not writable: an unprivileged user in a parent of root's.
  const int rc = vantix_test::RunInChild([&] {
    if (setresuid(65534, 65534, 65534) != 0) return 77;
    const RunResult r = RunShellCommand("true", InCgroup());
    return !r.started && (r.error == EACCES || r.error == EPERM) ? 0 : 10;
  });
  EXPECT_EQ(rc, 0);

  const RunResult missing = RunCommand({"vx_no_such_program"}, InCgroup());
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(parent_.Children(), std::vector<std::string>());
}

// What the command leaves in cgroups it made below its own is moved out
// as well when asked: it goes on in the parent, and every cgroup is gone.
TEST_F(RunCgroup, NestedLeftoversMovedOutWhenAsked) {
  if (parent_.Enables("memory") || parent_.Enables("pids"))
    GTEST_SKIP() << "the parent may hold no processes here";
  const std::string file = dir_.Path("pid");
  RunOptions o = InCgroup();
  o.SetCgroupEndLeftovers(false);
  o.SetEnv({"F=" + file, "M=" + parent_.Mount()});
  o.SetStdout(Output::kDiscard);
  const RunResult r = RunShellCommand(
      "cg=$M$(sed -n 's/^0:://p' /proc/self/cgroup); mkdir $cg/inner && "
      "setsid sh -c \"echo \\$\\$ >$cg/inner/cgroup.procs; echo \\$\\$ >$F.t; mv $F.t $F; "
      "exec sleep 30\" & while [ ! -s $F ]; do sleep 0.01; done",
      o);
  const pid_t left = PidFrom(file);
  ASSERT_GT(left, 0);
  EXPECT_EQ(r.Describe(), "exited with 0");
  EXPECT_TRUE(ProcessAlive(left)) << "ended, though asked to be left alone";
  const std::vector<pid_t> inParent = vantix_test::CgroupProcs(parent_.Path());
  EXPECT_NE(std::find(inParent.begin(), inParent.end(), left), inParent.end());
  EXPECT_EQ(parent_.Children(), std::vector<std::string>());
  kill(left, SIGKILL);
  while (ProcessAlive(left)) usleep(1000);
}

// At the time limit and at a cancel, every process of the cgroup gets
// SIGTERM first, one in a session of its own too, and so may end cleanly
// before the grace runs out. The command waits for the other's word, the
// whole line of it (the file is there before its line is).
TEST_F(RunCgroup, TheTimeLimitAndACancelAskTheWholeTreeToEnd) {
  struct Case {
    const char* name;
    bool cancel;
    const char* described;
  } cases[] = {{"time limit", false, "exited with 0 after the time limit"},
               {"cancel", true, "exited with 0 when cancelled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_.Path(c.cancel ? "pid-cancel" : "pid-limit");
    RunOptions o = InCgroup();
    o.SetEnv({"F=" + file});
    o.SetStdout(Output::kDiscard);
    o.SetKillGrace(milliseconds(5000));
    if (!c.cancel) o.SetTimeout(milliseconds(300));
    Process p = Process::StartShell(
        "setsid sh -c 'trap \"echo term >$F.term; exit 0\" TERM; echo $$ >$F.t; mv $F.t $F; "
        "while :; do sleep 0.01; done' & "
        "trap 'until read -r t <$F.term && [ \"$t\" = term ]; do sleep 0.01; done 2>/dev/null; "
        "exit 0' TERM; "
        "while :; do sleep 0.01; done",
        o);
    ASSERT_GT(PidFrom(file), 0);
    if (c.cancel) p.Terminate();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.Serve().Describe(), c.described);
    EXPECT_LT(vantix_test::SecondsSince(t0), 5.0) << "ended by the grace's SIGKILL";
    EXPECT_EQ(vantix_test::ReadFile(file + ".term"), "term\n");
    EXPECT_EQ(parent_.Children(), std::vector<std::string>());
  }
}

// A forked child's copy of a handle in a cgroup ends nothing and removes
// nothing: the command and its cgroup are the parent's.
TEST_F(RunCgroup, AForkedChildsCopyOfAHandleLeavesTheCgroupAlone) {
  RunOptions o = InCgroup();
  auto p = std::make_unique<Process>(Process::Start({"sleep", "30"}, o));
  const pid_t command = p->Pid();
  ASSERT_GT(command, 0);
  const std::vector<std::string> cgroups = parent_.Children();
  ASSERT_EQ(cgroups.size(), 1u);
  EXPECT_EQ(vantix_test::RunInChild([&p] {
              p.reset();
              return 0;
            }),
            0);
  EXPECT_TRUE(ProcessAlive(command));
  EXPECT_EQ(parent_.Children(), cgroups);
  p->Terminate();
  EXPECT_EQ(p->Serve().Describe(), "killed by signal 15 (SIGTERM) when cancelled");
  EXPECT_EQ(parent_.Children(), std::vector<std::string>());
}

// Removes the cgroups left in dir once their processes are gone, 10 s at
// most: those a run left in place when its processes outlived its wait.
void RemoveLeftCgroups(const std::string& dir) {
  for (const std::string& name : vantix_test::SubDirs(dir)) {
    const std::string cgroup = dir + "/" + name;
    const auto t0 = std::chrono::steady_clock::now();
    while (vantix_test::CgroupValue(cgroup + "/cgroup.events", "populated") != 0 &&
           vantix_test::SecondsSince(t0) < 10)
      usleep(1000);
    RemoveLeftCgroups(cgroup);
    rmdir(cgroup.c_str());
  }
}

// A process that sleeps through SIGKILL (a hung NFS server, a stuck
// device: here a file that holds its opener) holds the caller for one
// bound at most, whatever ends the run: left behind by a command that
// ended, or the command itself when its handle goes, in a cgroup or not.
// The cgroup is then left in place, and the result says so.
TEST_F(RunCgroup, OneBoundForWhatSleepsThroughSigkill) {
  if (const std::string why = vantix_test::UninterruptibleFile::Unavailable(); !why.empty())
    GTEST_SKIP() << why;
  constexpr milliseconds kBound{3000};
  const std::string gate = dir_.Path("gate");
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool handle;  // a handle that goes with its command held, else a run that ends
    bool cgroup;
  } cases[] = {{"left behind by a command that ended", false, true},
               {"the command, its handle gone, in a cgroup", true, true},
               {"the command, its handle gone", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int rc = vantix_test::RunInChild([&] {
      alarm(60);  // a wait without end ends the child, and with it the hold
      run_internal::SetEmptyWaitForTesting(kBound);
      vantix_test::UninterruptibleFile file;
      if (!file.Why().empty()) return 77;
      RunOptions o = c.cgroup ? InCgroup() : RunOptions();
      o.SetStdout(Output::kDiscard);
      o.SetStderr(Output::kDiscard);
      o.SetEnv({"P=" + file.Path(), "G=" + gate});
      double held = 0;
      if (c.handle) {
        std::optional<Process> p(Process::StartShell("exec cat $P", o));
        if (!file.WaitUntilHeld(milliseconds(10000))) return 10;
        const auto t0 = std::chrono::steady_clock::now();
        p.reset();
        held = vantix_test::SecondsSince(t0);
      } else {
        // The command ends once its leftover is held.
        std::thread opener([&file, &gate] {
          file.WaitUntilHeld(milliseconds(10000));
          const int g = open(gate.c_str(), O_WRONLY | O_CLOEXEC);
          vantix_test::WriteAll(g, "go\n");
          close(g);
        });
        const auto t0 = std::chrono::steady_clock::now();
        const RunResult r = RunShellCommand("cat $P & read x <$G", o);
        held = vantix_test::SecondsSince(t0);
        opener.join();
        const std::string tail = " left in place";
        if (r.error != ETIMEDOUT || r.errorText.size() < tail.size() ||
            r.errorText.compare(r.errorText.size() - tail.size(), tail.size(), tail) != 0) {
          std::fprintf(stderr, "%s\n", r.Describe().c_str());
          return 11;
        }
      }
      file.Release();
      RemoveLeftCgroups(parent_.Path());
      if (held > 1.7 * kBound.count() / 1000.0) {
        std::fprintf(stderr, "held the caller %.1f s\n", held);
        return 12;
      }
      return 0;
    });
    if (rc == 77) GTEST_SKIP() << "no FUSE mount here";
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
}  // namespace vantix
