// The attributes a command starts with (session, process group, umask,
// resource limits, nice, CPU affinity, user and groups, no_new_privs), each
// seen from inside the command, on both ways of starting it; a start that
// cannot set one; and FindProgram. Run as root and as an unprivileged
// user: each case says what holds for whoever runs it.
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/run_cmd.h>
#include <vantix/str_utils.h>

#include "support/nothing_left.h"
#include "support/process_util.h"
#include "support/spawn_paths.h"

namespace {

using vantix::RunCommand;
using vantix::RunOptions;
using vantix::RunResult;
using vantix::RunShellCommand;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

class RunAttributes : public vantix_test::NothingLeftTest {};

bool Root() { return geteuid() == 0; }
// Root as a container may leave it: able to change its ids or not.
bool MayChangeIds() {
  return vantix_test::HasCapability(CAP_SETUID) && vantix_test::HasCapability(CAP_SETGID);
}

// The first CPU this process may run on.
int FirstAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

uint64_t HardLimit(int resource) {
  struct rlimit l;
  getrlimit(resource, &l);
  return l.rlim_max;
}

// A process group of this session that is not the test's own: a child
// that leads one and waits to be killed.
class OtherGroup {
 public:
  OtherGroup() {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      pause();
      _exit(0);
    }
    setpgid(pid_, pid_);  // whichever of the two runs first
  }
  ~OtherGroup() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t Id() const { return pid_; }

 private:
  pid_t pid_;
};

// As root, this process's supplementary groups for one scope.
class CallersGroups {
 public:
  explicit CallersGroups(std::vector<gid_t> groups) {
    if (!MayChangeIds()) return;
    saved_.resize(static_cast<size_t>(getgroups(0, nullptr)));
    getgroups(static_cast<int>(saved_.size()), saved_.data());
    set_ = setgroups(groups.size(), groups.data()) == 0;
  }
  ~CallersGroups() {
    if (set_) setgroups(saved_.size(), saved_.data());
  }

 private:
  std::vector<gid_t> saved_;
  bool set_ = false;
};

// Each attribute as the command sees it: what a line of sh prints with the
// attribute set, and (where the caller's own differs) without it.
TEST_F(RunAttributes, EachIsSeenFromInsideTheCommand) {
  const OtherGroup group;
  const int cpu = FirstAllowedCpu();
  const uint64_t files = std::min<uint64_t>(HardLimit(RLIMIT_NOFILE), 128);
  const int nice = std::min(getpriority(PRIO_PROCESS, 0) + 3, 19);
  // Fields of /proc/<sh>/stat: 5 the process group, 6 the session, 19 nice.
  // Root holds a supplementary group for the while, so that one dropped
  // shows; another user cannot, and has none to drop.
  const CallersGroups held({4242});
  const std::string groupsLine = "sed -n 's/^Groups:\\t//p' /proc/$$/status";
  const RunResult callersGroups = RunShellCommand(groupsLine);
  ASSERT_TRUE(callersGroups.Ok()) << callersGroups.Describe();
  const std::string leads =
      "[ $(cut -d' ' -f5 /proc/$$/stat) = $$ ] && echo group;"
      "[ $(cut -d' ' -f6 /proc/$$/stat) = $$ ] && echo session; :";
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(RunOptions&)> set;
    std::string line;
    std::string withIt;
    std::string without;
  };
  const Case cases[] = {
      {"a new session", false, [](RunOptions& o) { o.SetNewSession(true); }, leads,
       "group\nsession\n", ""},
      {"a group of its own", false, [](RunOptions& o) { o.SetProcessGroup(0); }, leads, "group\n",
       ""},
      {"an existing group", false, [&](RunOptions& o) { o.SetProcessGroup(group.Id()); },
       "cut -d' ' -f5 /proc/$$/stat", std::to_string(group.Id()) + "\n",
       std::to_string(getpgrp()) + "\n"},
      {"umask", false, [](RunOptions& o) { o.SetUmask(027); }, "umask", "0027\n", ""},
      {"resource limits", false,
       [&](RunOptions& o) {
         o.SetResourceLimit(RLIMIT_NOFILE, files / 2, files).SetResourceLimit(RLIMIT_CORE, 0, 0);
       },
       "ulimit -Sn; ulimit -Hn; ulimit -Hc",
       std::to_string(files / 2) + "\n" + std::to_string(files) + "\n0\n", ""},
      {"nice", false, [&](RunOptions& o) { o.SetNice(nice); }, "cut -d' ' -f19 /proc/$$/stat",
       std::to_string(nice) + "\n", std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n"},
      {"CPU affinity", false, [&](RunOptions& o) { o.SetCpuAffinity({cpu}); },
       "sed -n 's/^Cpus_allowed_list:\\t//p' /proc/$$/status", std::to_string(cpu) + "\n", ""},
      {"no_new_privs", false, [](RunOptions& o) { o.SetNoNewPrivileges(true); },
       "sed -n 's/^NoNewPrivs:\\t//p' /proc/$$/status", "1\n", "0\n"},
      {"a user, whose groups go", true, [](RunOptions& o) { o.SetUser(65534).SetGroup(65534); },
       "id -u; id -g; id -G", "65534\n65534\n65534\n", ""},
      {"a user and groups", true,
       [](RunOptions& o) {
         o.SetUser(65534).SetGroup(65534).SetSupplementaryGroups({100, 4242});
       },
       "id -u; " + groupsLine, "65534\n100 4242 \n", ""},
      {"the caller's own user keeps its groups", false,
       [](RunOptions& o) { o.SetUser(geteuid()).SetGroup(getegid()); }, groupsLine,
       callersGroups.out, ""},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      if (c.needsRoot && !MayChangeIds()) continue;
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      RunOptions o;
      c.set(o);
      const RunResult with = RunShellCommand(c.line, o);
      EXPECT_TRUE(with.Ok()) << with.Describe() << with.errOut;
      EXPECT_EQ(with.out, c.withIt);
      if (!c.without.empty()) {
        EXPECT_EQ(RunShellCommand(c.line).out, c.without);
      }
    }
  }
}

// One that cannot be set stops the start before the program runs (it would
// make a file), with the step named and its errno.
TEST_F(RunAttributes, OneThatCannotBeSetStopsTheStartNamingIt) {
  uint64_t nrOpen = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> nrOpen;
  ASSERT_GT(nrOpen, 0u);
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);  // its id now names no group
  // A hard limit this user may not raise: the core size's, or where that
  // has none, the descriptors'.
  const std::string closed = dir_.Path("closed");
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  const bool coreCapped = HardLimit(RLIMIT_CORE) != RLIM_INFINITY;
  const int raised = coreCapped ? RLIMIT_CORE : RLIMIT_NOFILE;
  enum Who { kAnyone, kRoot, kOthers };
  struct Case {
    const char* name;
    Who who;
    std::function<void(RunOptions&)> set;
    int err;
    std::string text;
  };
  const Case cases[] = {
      {"a group that is not there", kAnyone, [&](RunOptions& o) { o.SetProcessGroup(gone); }, EPERM,
       "cannot join process group " + std::to_string(gone) + ": Operation not permitted"},
      {"a limit above the kernel's", kAnyone,
       [&](RunOptions& o) { o.SetResourceLimit(RLIMIT_NOFILE, nrOpen + 1, nrOpen + 1); }, EPERM,
       "cannot set resource limit RLIMIT_NOFILE: Operation not permitted"},
      {"a CPU that is not there", kAnyone, [](RunOptions& o) { o.SetCpuAffinity({65535}); }, EINVAL,
       "cannot set the CPU affinity: Invalid argument"},
      {"root's user", kOthers, [](RunOptions& o) { o.SetUser(0); }, EPERM,
       "cannot set uid 0: Operation not permitted"},
      {"root's group", kOthers, [](RunOptions& o) { o.SetGroup(0); }, EPERM,
       "cannot set gid 0: Operation not permitted"},
      {"supplementary groups", kOthers, [](RunOptions& o) { o.SetSupplementaryGroups({0}); }, EPERM,
       "cannot set the supplementary groups: Operation not permitted"},
      {"a raised hard limit", kOthers,
       [&](RunOptions& o) {
         const uint64_t hard = HardLimit(raised);
         o.SetResourceLimit(raised, coreCapped ? hard + 1 : hard, coreCapped ? hard + 1 : hard);
         if (!coreCapped) o.SetResourceLimit(raised, hard, RLIM_INFINITY);
       },
       EPERM,
       std::string("cannot set resource limit ") + (coreCapped ? "RLIMIT_CORE" : "RLIMIT_NOFILE") +
           ": Operation not permitted"},
      {"a nice below the caller's", kOthers, [](RunOptions& o) { o.SetNice(-20); }, EACCES,
       "cannot set nice -20: Permission denied"},
      // Root may do each of the others'. The working directory is entered
      // as the new user.
      {"a user, then a directory it may not enter", kRoot,
       [&](RunOptions& o) { o.SetUser(65534).SetWorkDir(closed); }, EACCES,
       "cannot change to directory '" + closed + "': Permission denied"},
  };
  const std::string marker = dir_.Path("ran");
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      if ((c.who == kRoot && !MayChangeIds()) || (c.who == kOthers && Root())) continue;
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      RunOptions o;
      c.set(o);
      const RunResult r = RunCommand({"touch", marker}, o);
      EXPECT_FALSE(r.started);
      EXPECT_EQ(r.error, c.err) << r.Describe();
      EXPECT_EQ(r.ErrorCode(), std::error_code(c.err, std::generic_category()));
      EXPECT_EQ(r.errorText, c.text);
      EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program ran";
    }
  }
}

// The search a run makes for a program, on its own.
TEST_F(RunAttributes, FindProgramLooksAsTheRunDoes) {
  const std::string a = dir_.Path("a"), b = dir_.Path("b");
  dir_.Write("a/tool", "#!/bin/sh\n");  // not executable
  dir_.Write("b/tool", "#!/bin/sh\n");
  dir_.Write("b/other", "#!/bin/sh\n");
  ASSERT_EQ(chmod((b + "/tool").c_str(), 0755), 0);
  ASSERT_EQ(chmod((b + "/other").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((a + "/other").c_str(), 0755), 0);  // a directory is no program
  struct Case {
    std::string name;
    std::string path;
    std::string found;
  };
  const Case cases[] = {
      {"tool", a + ":" + b, b + "/tool"},    // the first that may be executed
      {"other", a + ":" + b, b + "/other"},  // a directory of the name passed over
      {"tool", a, ""},                       // only one that may not
      {"missing", a + ":" + b, ""},
      {b + "/tool", "", b + "/tool"},  // a path is taken as it is
      {a + "/tool", b, ""},
      {"", b, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path);
    EXPECT_EQ(vantix::FindProgram(c.name, c.path), c.found);
  }
  // An empty entry is the working directory, as the run takes it.
  ASSERT_EQ(chdir(b.c_str()), 0);
  EXPECT_EQ(vantix::FindProgram("tool", a + "::"), "./tool");
  RunOptions o;
  o.SetEnv({"PATH=" + a + "::"});
  EXPECT_EQ(RunCommand({"tool"}, o).Describe(), "exited with 0");
  ASSERT_EQ(chdir("/"), 0);
  // Without a PATH given, the caller's.
  const std::string callers = getenv("PATH") != nullptr ? getenv("PATH") : "";
  ASSERT_EQ(setenv("PATH", (a + ":" + b).c_str(), 1), 0);
  EXPECT_EQ(vantix::FindProgram("tool"), b + "/tool");
  ASSERT_EQ(setenv("PATH", callers.c_str(), 1), 0);
}

}  // namespace
