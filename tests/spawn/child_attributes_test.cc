// The attributes a plan gives its child (session, process group, umask,
// resource limits, nice, CPU affinity, groups and ids, no_new_privs), as
// the started program sees them; each refusal reported with its step before
// the program runs; the caller's own attributes untouched; and the
// parent-death signal still armed after a change of ids. On both ways of
// starting a child, as root and as any user, each asserting what holds at
// its privilege.
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/internal/spawn.h>

#include "support/io.h"
#include "support/process_util.h"
#include "support/spawn_paths.h"

namespace vantix {
namespace {

using spawn_internal::ChildFailure;
using spawn_internal::ChildStep;
using spawn_internal::ExecState;
using spawn_internal::ResourceLimit;
using spawn_internal::SpawnedChild;
using spawn_internal::SpawnPlan;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

// Which cases hold here: what a process may set depends on its
// capabilities (root's, or a container root's fewer), not on its uid.
using vantix_test::HasCapability;
bool Anyone() { return true; }

// The ids a child is given: nobody's where this process may change to
// them, else its own, which any process may "change" to.
uid_t TargetUid() { return HasCapability(CAP_SETUID) ? 65534 : geteuid(); }
gid_t TargetGid() { return HasCapability(CAP_SETGID) ? 65534 : getegid(); }

// Whether 0 is one of this process's real, effective and saved uids (or
// gids): an id it may set again without privilege.
bool HoldsRootUid() {
  uid_t ids[3] = {1, 1, 1};
  getresuid(&ids[0], &ids[1], &ids[2]);
  return ids[0] == 0 || ids[1] == 0 || ids[2] == 0;
}
bool HoldsRootGid() {
  gid_t ids[3] = {1, 1, 1};
  getresgid(&ids[0], &ids[1], &ids[2]);
  return ids[0] == 0 || ids[1] == 0 || ids[2] == 0;
}

// "n n n n": the real, effective, saved and file-system id, as
// /proc/<pid>/status shows them once the child set all of them to n.
std::string AllFour(unsigned id) {
  const std::string n = std::to_string(id);
  return n + " " + n + " " + n + " " + n;
}

// What became of a start of `sh -c <command>`.
struct Outcome {
  bool started = false;
  ExecState state = ExecState::kPending;
  ChildFailure failure;
  pid_t pid = -1;
  std::string out;  // the command's standard output
};

// Starts the command with the plan, its standard output into a pipe, and
// waits for it to end.
Outcome StartAndWait(SpawnPlan plan, const std::string& command) {
  static const char* const kShell[] = {"/bin/sh", nullptr};
  std::string text = command;
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), &text[0], nullptr};
  Outcome o;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return o;
  }
  plan.programs = kShell;
  plan.argv = argv;
  plan.stdFds[1] = out[1];
  SpawnedChild child;
  o.started = child.Start(plan);
  close(out[1]);
  if (o.started) {
    o.pid = child.Pid();
    o.state = child.AwaitExec(30000);
    o.failure = child.Failure();
    o.out = vantix_test::ReadAll(out[0]);
    waitpid(o.pid, nullptr, __WALL);
  }
  close(out[0]);
  return o;
}

// A command that shows its own process as the kernel sees it.
constexpr char kShowSelf[] = "exec cat /proc/self/status /proc/self/stat /proc/self/limits";

// The fields of kShowSelf's output: those of /proc/self/status ("Uid",
// "Groups", ...: the value with its tabs as spaces), of /proc/self/stat
// ("pgrp", "session", "nice") and of /proc/self/limits ("Max open files":
// "soft hard").
std::map<std::string, std::string> SeenFields(const std::string& out) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(":\t");
    const size_t close = line.rfind(") ");
    const size_t gap = line.find("  ");
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 2);
      std::replace(value.begin(), value.end(), '\t', ' ');
      value.erase(value.find_last_not_of(' ') + 1);
      fields[line.substr(0, colon)] = value;
    } else if (close != std::string::npos) {
      // After the name: state ppid pgrp session ..., nice the 17th.
      std::istringstream stat(line.substr(close + 2));
      std::vector<std::string> f;
      for (std::string word; stat >> word;) f.push_back(word);
      if (f.size() < 17) continue;
      fields["pgrp"] = f[2];
      fields["session"] = f[3];
      fields["nice"] = f[16];
    } else if (line.rfind("Max ", 0) == 0 && gap != std::string::npos) {
      std::istringstream values(line.substr(gap));
      std::string soft, hard;
      values >> soft >> hard;
      fields[line.substr(0, gap)] = soft + " " + hard;
    }
  }
  return fields;
}

// A process that pauses as the leader of a process group of its own: in
// this session, or in a session of its own. Killed and reaped with the
// object.
class GroupLeader {
 public:
  explicit GroupLeader(bool ownSession) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const char ok = (ownSession ? setsid() > 0 : setpgid(0, 0) == 0) ? 1 : 0;
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char ok = 0;
    EXPECT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 1) << "the leader could not make its group";
    close(ready[0]);
  }
  ~GroupLeader() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  GroupLeader(const GroupLeader&) = delete;
  GroupLeader& operator=(const GroupLeader&) = delete;

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One CPU this process may run on, and its mask.
int FirstAllowedCpu(cpu_set_t& mask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  EXPECT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed)) ++cpu;
  CPU_ZERO(&mask);
  CPU_SET(cpu, &mask);
  return cpu;
}

// Runs body for each case that holds here, on each way of starting a
// child, with the plan the case sets.
template <typename Case, size_t N, typename Body>
void ForEachPlan(const Case (&cases)[N], Body body) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      if (!c.holds()) continue;
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      SpawnPlan plan;
      c.set(plan);
      body(c, plan);
    }
  }
}

// Each attribute as the program sees it ("$pid": the child's own id), and
// with the privilege, groups, a raised hard limit and a lower nice beside
// a change of ids, which drops the capabilities they need: only the order
// of the steps allows them together.
TEST(ChildAttributes, TheProgramSeesEachAttribute) {
  const GroupLeader leader(/*ownSession=*/false);
  cpu_set_t oneCpu;
  const int cpu = FirstAllowedCpu(oneCpu);
  const ResourceLimit lowered[] = {{RLIMIT_NOFILE, 77, 99}, {RLIMIT_CORE, 0, 0}};
  const ResourceLimit raised[] = {{RLIMIT_CORE, 0, 0}, {RLIMIT_CORE, 1024, 4096}};
  const gid_t groups[] = {4, 27};
  const std::string ids = AllFour(TargetUid());
  const std::string gids = AllFour(TargetGid());
  struct Case {
    const char* name;
    bool (*holds)();
    std::function<void(SpawnPlan&)> set;
    std::vector<std::pair<std::string, std::string>> seen;
  } cases[] = {
      {"a new session, which makes a new group moot",
       Anyone,
       [](SpawnPlan& p) {
         p.newSession = true;
         p.newProcessGroup = true;
       },
       {{"session", "$pid"}, {"pgrp", "$pid"}}},
      {"a process group of this session joined",
       Anyone,
       [&](SpawnPlan& p) {
         p.joinProcessGroup = leader.Pid();
         p.newProcessGroup = true;
       },
       {{"pgrp", std::to_string(leader.Pid())}, {"session", std::to_string(getsid(0))}}},
      {"umask", Anyone, [](SpawnPlan& p) { p.umask = 027; }, {{"Umask", "0027"}}},
      {"lowered limits",
       Anyone,
       [&](SpawnPlan& p) {
         p.resourceLimits = lowered;
         p.resourceLimitCount = 2;
       },
       {{"Max open files", "77 99"}, {"Max core file size", "0 0"}}},
      {"nice",
       Anyone,
       [](SpawnPlan& p) {
         p.setNice = true;
         p.nice = 19;
       },
       {{"nice", "19"}}},
      {"CPU affinity",
       Anyone,
       [&](SpawnPlan& p) {
         p.cpuMask = &oneCpu;
         p.cpuMaskSize = sizeof(oneCpu);
       },
       {{"Cpus_allowed_list", std::to_string(cpu)}}},
      {"no_new_privs", Anyone, [](SpawnPlan& p) { p.noNewPrivs = true; }, {{"NoNewPrivs", "1"}}},
      {"gid and uid",
       Anyone,
       [](SpawnPlan& p) {
         p.gid = TargetGid();
         p.uid = TargetUid();
       },
       {{"Uid", ids}, {"Gid", gids}}},
      {"no groups",
       [] { return HasCapability(CAP_SETGID); },
       [](SpawnPlan& p) { p.setGroups = true; },
       {{"Groups", ""}}},
      {"groups and ids with a lower nice",
       [] {
         return HasCapability(CAP_SETGID) && HasCapability(CAP_SETUID) &&
                HasCapability(CAP_SYS_NICE);
       },
       [&](SpawnPlan& p) {
         p.setGroups = true;
         p.groups = groups;
         p.groupCount = 2;
         p.gid = TargetGid();
         p.uid = TargetUid();
         p.setNice = true;
         p.nice = -5;
       },
       {{"Groups", "4 27"}, {"Uid", ids}, {"Gid", gids}, {"nice", "-5"}}},
      {"a uid with a raised hard limit",
       [] { return HasCapability(CAP_SETUID) && HasCapability(CAP_SYS_RESOURCE); },
       [&](SpawnPlan& p) {
         p.uid = TargetUid();
         p.resourceLimits = raised;
         p.resourceLimitCount = 2;
       },
       {{"Uid", ids}, {"Max core file size", "1024 4096"}}},
  };
  ForEachPlan(cases, [](const Case& c, const SpawnPlan& plan) {
    const Outcome o = StartAndWait(plan, kShowSelf);
    EXPECT_EQ(o.state, ExecState::kExecuted)
        << "step " << static_cast<int>(o.failure.step) << ": " << std::strerror(o.failure.err);
    if (o.state != ExecState::kExecuted) return;
    const std::map<std::string, std::string> fields = SeenFields(o.out);
    for (const auto& [key, value] : c.seen) {
      const auto it = fields.find(key);
      EXPECT_EQ(it == fields.end() ? "(not shown)" : it->second,
                value == "$pid" ? std::to_string(o.pid) : value)
          << key;
    }
  });
}

// A step the kernel refuses stops the child before its program runs, which
// would say so on its output: the start reports the step and the error,
// and for a limit which resource. The first case, refused nothing, shows
// the program's word.
TEST(ChildAttributes, ARefusedStepIsReportedAndTheProgramNeverRuns) {
  const GroupLeader thisSession(/*ownSession=*/false);
  const GroupLeader otherSession(/*ownSession=*/true);
  cpu_set_t noCpu;
  CPU_ZERO(&noCpu);
  const ResourceLimit unknown[] = {{RLIMIT_CORE, 0, 0}, {4096, 0, 0}};
  const ResourceLimit softAboveHard[] = {{RLIMIT_NOFILE, 100, 50}};
  const ResourceLimit raised[] = {{RLIMIT_CORE, 0, 0}, {RLIMIT_CORE, 0, 1}};
  const ResourceLimit noNiceRaise[] = {{RLIMIT_NICE, 0, 0}};
  // A descriptor that is no terminal, and a terminal's slave.
  const int notATerminal = open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(notATerminal, 0);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  char slaveName[128];
  ASSERT_EQ(unlockpt(master), 0);
  ASSERT_EQ(ptsname_r(master, slaveName, sizeof(slaveName)), 0);
  const int slave = open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  struct Case {
    const char* name;
    bool (*holds)();
    std::function<void(SpawnPlan&)> set;
    ChildStep step;
    int err;
    int detail;
  } cases[] = {
      {"nothing refused", Anyone,
       [](SpawnPlan& p) {
         p.gid = TargetGid();
         p.uid = TargetUid();
       },
       ChildStep::kNone, 0, 0},
      {"a process group of another session", Anyone,
       [&](SpawnPlan& p) { p.joinProcessGroup = otherSession.Pid(); }, ChildStep::kJoinProcessGroup,
       EPERM, 0},
      {"a group joined by a new session's leader", Anyone,
       [&](SpawnPlan& p) {
         p.newSession = true;
         p.joinProcessGroup = thisSession.Pid();
       },
       ChildStep::kJoinProcessGroup, EPERM, 0},
      {"an empty CPU mask", Anyone,
       [&](SpawnPlan& p) {
         p.cpuMask = &noCpu;
         p.cpuMaskSize = sizeof(noCpu);
       },
       ChildStep::kCpuAffinity, EINVAL, 0},
      {"an unknown resource after a known one", Anyone,
       [&](SpawnPlan& p) {
         p.resourceLimits = unknown;
         p.resourceLimitCount = 2;
       },
       ChildStep::kResourceLimit, EINVAL, 4096},
      {"a soft limit above the hard one", Anyone,
       [&](SpawnPlan& p) {
         p.resourceLimits = softAboveHard;
         p.resourceLimitCount = 1;
       },
       ChildStep::kResourceLimit, EINVAL, RLIMIT_NOFILE},
      {"a raised hard limit", [] { return !HasCapability(CAP_SYS_RESOURCE); },
       [&](SpawnPlan& p) {
         p.resourceLimits = raised;
         p.resourceLimitCount = 2;
       },
       ChildStep::kResourceLimit, EPERM, RLIMIT_CORE},
      {"a nice below the caller's", [] { return !HasCapability(CAP_SYS_NICE); },
       [&](SpawnPlan& p) {
         p.resourceLimits = noNiceRaise;
         p.resourceLimitCount = 1;
         p.setNice = true;
         p.nice = -20;
       },
       ChildStep::kNice, EACCES, 0},
      {"no groups", [] { return !HasCapability(CAP_SETGID); },
       [](SpawnPlan& p) { p.setGroups = true; }, ChildStep::kGroups, EPERM, 0},
      {"gid 0", [] { return !HasCapability(CAP_SETGID) && !HoldsRootGid(); },
       [](SpawnPlan& p) { p.gid = 0; }, ChildStep::kGid, EPERM, 0},
      {"uid 0", [] { return !HasCapability(CAP_SETUID) && !HoldsRootUid(); },
       [](SpawnPlan& p) { p.uid = 0; }, ChildStep::kUid, EPERM, 0},
      {"a controlling terminal that is no terminal", Anyone,
       [&](SpawnPlan& p) {
         p.newSession = true;
         p.controllingTerminal = notATerminal;
       },
       ChildStep::kControllingTerminal, ENOTTY, 0},
      {"a controlling terminal without a session of its own", Anyone,
       [&](SpawnPlan& p) { p.controllingTerminal = slave; }, ChildStep::kControllingTerminal, EPERM,
       0},
  };
  // Its output, not a file: a user a case changes to may reach no
  // directory of the caller's.
  ForEachPlan(cases, [](const Case& c, const SpawnPlan& plan) {
    const Outcome o = StartAndWait(plan, "echo ran");
    ASSERT_TRUE(o.started);
    const bool ran = o.out == "ran\n";
    EXPECT_EQ(o.failure.step, c.step) << std::strerror(o.failure.err);
    EXPECT_EQ(o.failure.err, c.err) << std::strerror(o.failure.err);
    EXPECT_EQ(o.failure.detail, c.detail);
    EXPECT_EQ(o.state, c.step == ChildStep::kNone ? ExecState::kExecuted : ExecState::kFailed);
    EXPECT_EQ(ran, c.step == ChildStep::kNone);
  });
  close(slave);
  close(master);
  close(notATerminal);
}

// What a start must leave as it was in its caller: each thread's ids,
// groups, umask, affinity, no_new_privs, process group, session and nice;
// the process's limits, and whether it is dumpable.
std::string CallerState() {
  std::string state = "dumpable " + std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0)) + "\n" +
                      vantix_test::ReadFile("/proc/self/limits");
  std::vector<std::string> tasks;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const struct dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') tasks.emplace_back(e->d_name);
    }
    closedir(dir);
  }
  std::sort(tasks.begin(), tasks.end());
  for (const std::string& task : tasks) {
    const std::string base = "/proc/self/task/" + task;
    state += "task " + task + "\n";
    std::map<std::string, std::string> fields =
        SeenFields(vantix_test::ReadFile(base + "/status") + vantix_test::ReadFile(base + "/stat"));
    for (const char* key : {"Uid", "Gid", "Groups", "Umask", "NoNewPrivs", "Cpus_allowed_list",
                            "pgrp", "session", "nice"}) {
      state += std::string(key) + ": " + fields[key] + "\n";
    }
  }
  return state;
}

// A start with every attribute set, from a caller with threads of its
// own, leaves every thread of the caller as it was. The kernel applies
// each attribute to the task that sets it alone, save one mark on the
// memory: a change of ids makes it non-dumpable, so a child that changes
// them must not share the caller's memory. From a child that does share
// it, the C library's set*id and setgroups would signal the caller's
// threads (and hang there): the case without the ids, with groups where
// they may be set, shares it. Each case in a process of its own, so that
// a fault reaches no other test, and bounded, so that a hang fails it.
TEST(ChildAttributes, TheCallerKeepsItsOwn) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    for (const bool ids : {true, false}) {
      SCOPED_TRACE(std::string(path.name) + (ids ? ", with ids" : ", without ids"));
      const int rc = vantix_test::RunInChild([&path, ids] {
        const SpawnSeams seams(path.forceFork);
        // Dumpable, whatever an earlier fault left this program, so that
        // losing it shows.
        if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return 2;
        alarm(60);
        int hold[2];
        if (pipe2(hold, O_CLOEXEC) != 0) return 2;
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
          threads.emplace_back([fd = hold[0]] {
            char byte;
            while (read(fd, &byte, 1) < 0 && errno == EINTR) {
            }
          });
        }
        cpu_set_t oneCpu;
        FirstAllowedCpu(oneCpu);
        const ResourceLimit limits[] = {{RLIMIT_NOFILE, 64, 64}, {RLIMIT_CORE, 0, 0}};
        const gid_t groups[] = {4, 27};
        SpawnPlan plan;
        plan.newSession = true;
        plan.umask = 077;
        plan.resourceLimits = limits;
        plan.resourceLimitCount = 2;
        plan.setNice = true;
        plan.nice = 19;
        plan.cpuMask = &oneCpu;
        plan.cpuMaskSize = sizeof(oneCpu);
        plan.setGroups = HasCapability(CAP_SETGID);
        plan.groups = groups;
        plan.groupCount = 2;
        if (ids) {
          plan.gid = TargetGid();
          plan.uid = TargetUid();
        }
        plan.noNewPrivs = true;
        const std::string before = CallerState();
        const Outcome o = StartAndWait(plan, "exit 0");
        const std::string after = CallerState();
        close(hold[1]);
        for (std::thread& t : threads) t.join();
        if (!o.started || o.state != ExecState::kExecuted) {
          std::fprintf(stderr, "not started: step %d, %s\n", static_cast<int>(o.failure.step),
                       std::strerror(o.failure.err));
          return 3;
        }
        if (before == after) return 0;
        std::fprintf(stderr, "before:\n%s\nafter:\n%s\n", before.c_str(), after.c_str());
        return 1;
      });
      EXPECT_EQ(rc, 0);
    }
  }
}

bool GoneSoon(pid_t pid) {
  const auto t0 = std::chrono::steady_clock::now();
  while (vantix_test::ProcessAlive(pid)) {
    if (vantix_test::SecondsSince(t0) > 10) return false;
    usleep(2000);
  }
  return true;
}

// The kernel clears the parent-death signal when a process's ids change:
// armed after the change (as root, to nobody's ids), it still ends the
// program with its caller.
TEST(ChildAttributes, ParentDeathSignalOutlastsAChangeOfIds) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    // Close-on-exec, so that only the caller holds them, not its program.
    int report[2];
    int go[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    std::fflush(nullptr);
    const pid_t caller = fork();
    if (caller == 0) {
      close(report[0]);
      close(go[1]);
      const SpawnSeams seams(path.forceFork);
      static const char* const kSleep[] = {"/bin/sh", nullptr};
      char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                      const_cast<char*>("exec sleep 30"), nullptr};
      SpawnPlan plan;
      plan.programs = kSleep;
      plan.argv = argv;
      plan.gid = TargetGid();
      plan.uid = TargetUid();
      plan.parentDeathSignal = SIGKILL;
      SpawnedChild child;
      const bool executed = child.Start(plan) && child.AwaitExec(30000) == ExecState::kExecuted;
      vantix_test::WriteAll(report[1], std::to_string(executed ? child.Pid() : 0) + "\n");
      close(report[1]);
      char byte;
      while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);  // no destructor runs: only the kernel can end the program
    }
    close(report[1]);
    close(go[0]);
    const std::string line = vantix_test::ReadAll(report[0]);
    close(report[0]);
    const pid_t program = static_cast<pid_t>(std::atoi(line.c_str()));
    std::string uids;
    if (program > 0) {
      uids =
          SeenFields(vantix_test::ReadFile("/proc/" + std::to_string(program) + "/status"))["Uid"];
    }
    close(go[1]);
    waitpid(caller, nullptr, 0);
    ASSERT_GT(program, 0) << "the program did not start";
    EXPECT_EQ(uids, AllFour(TargetUid()));
    EXPECT_TRUE(GoneSoon(program)) << "outlived its caller";
    kill(program, SIGKILL);
  }
}

}  // namespace
}  // namespace vantix
