// The run engine's parts that start nothing: the plan (what the command
// gets, and which options are refused before anything is made) and the
// kill schedule (when the run acts against its command, and how).
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/internal/kill_schedule.h>
#include <vantix/internal/run_plan.h>

namespace vantix {
namespace run_internal {
namespace {

using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

// Order and repeats both count, since the whole list is compared. An empty PATH entry, whether
// leading, trailing or the only one, means the current directory: ":/b:" splits into "", "/b" and
// "", which gives "./ls" twice. A slash in the name bypasses PATH, and an empty name stays a
// single empty candidate instead of being joined to "/a".
TEST(RunPlan, ProgramsAreLookedForAsExecvpLooksForThem) {
  struct Case {
    const char* program;
    Strings env;
    Strings tried;
  } cases[] = {
      {"ls", {"PATH=/a:/b"}, {"/a/ls", "/b/ls"}},
      {"ls", {"PATH=:/b:"}, {"./ls", "/b/ls", "./ls"}},
      {"ls", {"HOME=/h"}, {"/bin/ls", "/usr/bin/ls"}},  // no PATH: the C library's default
      {"ls", {"PATH="}, {"./ls"}},
      {"./ls", {"PATH=/a"}, {"./ls"}},
      {"/usr/bin/ls", {"PATH=/a"}, {"/usr/bin/ls"}},
      {"", {"PATH=/a"}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " with " + (c.env.empty() ? "" : c.env[0]));
    EXPECT_EQ(Candidates(c.program, c.env), c.tried);
  }
}

// Order is checked too: an overridden name loses its old place and its new entry goes after those
// kept, so B=2 drops out and B=x follows PATH=/p. Removal is applied last, which is why C is gone
// even though the options themselves add C=3.
TEST(RunPlan, TheEnvironmentIsTheCallersWithTheOptionsOverIt) {
  // The null pointer ends the list, as in environ; EnvironmentOf is given no count.
  const char* const base[] = {"A=1", "B=2", "PATH=/p", nullptr};
  struct Case {
    const char* name;
    Strings env, unset;
    bool replace;
    Strings want;
  } cases[] = {
      {"as it is", {}, {}, false, {"A=1", "B=2", "PATH=/p"}},
      {"one replaced, one added", {"B=x", "C=3"}, {}, false, {"A=1", "PATH=/p", "B=x", "C=3"}},
      {"replaced whole", {"C=3"}, {}, true, {"C=3"}},
      {"a name removed after the entries", {"C=3"}, {"PATH", "C"}, false, {"A=1", "B=2"}},
      {"a prefix is not a name", {}, {"PAT"}, false, {"A=1", "B=2", "PATH=/p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.SetEnv(c.env);
    o.SetUnsetEnv(c.unset);
    o.SetReplaceEnv(c.replace);
    EXPECT_EQ(EnvironmentOf(RunOptionsAccess::Of(o), base), c.want);
  }
}

// A plan function returns an empty string when it accepts, or the text of the refusal.
TEST(RunPlan, WhatTheCommandGetsIsPlannedWithoutStartingAnything) {
  RunOptions o;
  o.SetArg0("shown");
  o.SetEnv({"PATH=/x"});
  o.SetReplaceEnv(true);
  RunPlan command;
  EXPECT_EQ(PlanCommand({"tool", "-v"}, o, false, command), "");
  // SetArg0 changes only what the command sees as its own name; the lookup and the shown name
  // still come from "tool".
  EXPECT_EQ(command.args, (Strings{"shown", "-v"}));
  EXPECT_EQ(command.shown, "tool");
  // The search uses the PATH the command will get, here /x, not the one this test runs with.
  EXPECT_EQ(command.programs, (Strings{"/x/tool"}));
  RunPlan shell;
  EXPECT_EQ(PlanShell("echo hi", {}, false, shell), "");
  EXPECT_EQ(shell.args, (Strings{"sh", "-c", "echo hi"}));
  EXPECT_EQ(shell.programs, (Strings{"/bin/sh"}));

  // Fresh options, so that the name and environment set above don't carry over.
  o = RunOptions();
  o.SetStdout(Output::kPipe);
  RunPlan refused;
  EXPECT_EQ(PlanCommand({"tool"}, o, false, refused),
            "standard output is a pipe that no one would read");
  EXPECT_EQ(PlanCommand({"tool"}, o, true, refused), "");  // a Process serves it
}

// The schedule's answers, at the times a loop asks them.
TEST(KillScheduleTest, EachActionComesOnceAndAtItsTime) {
  using Clock = std::chrono::steady_clock;
  // Each time is an offset from this one instant and is handed to the schedule, so nothing sleeps
  // and a slow machine can't change the result.
  const Clock::time_point t0 = Clock::now();
  const auto at = [t0](int ms) { return t0 + milliseconds(ms); };
  struct Step {
    int atMs;
    bool cancel;      // a cancel asked at this time, before the look
    bool term, kill;  // what is due then
    // Read after Take(), so it tells what remains once the due actions have been handed out.
    int nextMs;       // when the next is due, -1 for never
  };
  struct Case {
    const char* name;
    // A timeout of 0 is no limit; a negative grace stands for one without end.
    int timeoutMs, graceMs;
    std::vector<Step> steps;
  } cases[] = {
      {"no limit, no cancel", 0, 100, {{1000, false, false, false, -1}}},
      {"the limit, then the kill a grace later",
       300,
       100,
       {{0, false, false, false, 300},
        {299, false, false, false, 300},
        {300, false, true, false, 400},
        {350, false, false, false, 400},
        {400, false, false, true, -1},
        {900, false, false, false, -1}}},
      {"looked at late: the term, and the kill counted from then",
       300,
       100,
       {{1000, false, true, false, 1100}, {1100, false, false, true, -1}}},
      {"a cancel, its kill a grace after it",
       0,
       100,
       {{50, true, false, false, 150}, {150, false, false, true, -1}}},
      {"a cancel before the limit: the earlier kill holds",
       300,
       100,
       {{50, true, false, false, 150},
        {150, false, false, true, 300},
        {300, false, true, false, -1}}},
      {"a grace without end sends no kill",
       100,
       -1,
       {{100, false, true, false, -1}, {100000, false, false, false, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.SetTimeout(milliseconds(c.timeoutMs));
    // The largest duration means no kill at all. Added to a time point it would overflow, so
    // Next() is expected to be time_point::max() once the term is out.
    o.SetKillGrace(c.graceMs < 0 ? milliseconds::max() : milliseconds(c.graceMs));
    // One schedule serves all steps of a case, so they must be in time order and each relies on
    // what earlier ones consumed. With a limit of 300 and a cancel at 50, the kill falls due at
    // 150; the term still comes at 300, but sets no second kill at 400.
    KillSchedule s;
    s.Arm(t0, RunOptionsAccess::Of(o));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.atMs);
      if (step.cancel) {
        EXPECT_TRUE(s.Cancel(at(step.atMs)));
      }
      // Looked at late, at 1000 for a limit of 300, this gives the term alone: the kill is due at
      // 1000 + 100, not at 400.
      const KillSchedule::Due due = s.Take(at(step.atMs));
      EXPECT_EQ(due.term, step.term);
      EXPECT_EQ(due.kill, step.kill);
      EXPECT_EQ(s.Next(), step.nextMs < 0 ? Clock::time_point::max() : at(step.nextMs));
    }
  }
  RunOptions o;
  o.SetKillGrace(milliseconds(100));
  KillSchedule once;
  once.Arm(t0, RunOptionsAccess::Of(o));
  EXPECT_TRUE(once.Cancel(t0));
  // Were the grace counted again from here, the kill would move from 100 to 150.
  EXPECT_FALSE(once.Cancel(at(50)));  // the first one's kill stands
  EXPECT_EQ(once.Next(), at(100));
}

}  // namespace
}  // namespace run_internal
}  // namespace vantix
