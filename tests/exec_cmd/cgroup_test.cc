// The cgroup of a command: where it is made, the parents it refuses, the
// kill of a whole tree on both of its paths, usage, limits and removal.
// Every cgroup is made below one parent of the test's own
// (support/cgroup_parent.h), which each test leaves empty.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/internal/cgroup.h>

#include "support/cgroup_parent.h"
#include "support/io.h"
#include "support/namespaces.h"
#include "support/pipe.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"

namespace vantix {
namespace run_internal {
namespace {

using std::chrono::milliseconds;
using vantix_test::CgroupProcs;
using vantix_test::CgroupValue;
using vantix_test::ExitCodeOf;
using vantix_test::ProcessAlive;
using vantix_test::SubDirs;

// 128 + 9 = 137, which tells a killed child from one that ended by itself with 0, 126 or 127.
constexpr int kKilled = 128 + SIGKILL;  // an exit code as ExitCodeOf gives it

// A false result can also mean that a directory on the way may not be searched, so on its own it
// proves removal only where the path was reachable before.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Points the search for this process's own cgroup at fixture files for as
// long as it lives.
class ProcSelfSeam {
 public:
  // The search path is a setting outside this object. The destructor puts back a fixed value, not
  // the one the constructor found, so two of these must not be alive at once.
  explicit ProcSelfSeam(const std::string& dir) { SetProcSelfForTesting(dir); }
  ~ProcSelfSeam() { SetProcSelfForTesting(""); }
  // The destructor of a copy would take the fixture away while the first object still relies on
  // it.
  ProcSelfSeam(const ProcSelfSeam&) = delete;
  ProcSelfSeam& operator=(const ProcSelfSeam&) = delete;
};

// In these lines the fourth and fifth fields are the mounted part of the filesystem and the mount
// point. Optional fields such as shared:12 may follow the options, and a lone "-" ends them, so
// the filesystem type has to be looked for after the "-", not at a fixed position.
constexpr char kProcMount[] =
    "22 1 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n";
constexpr char kV1Pids[] =
    "39 31 0:36 / /sys/fs/cgroup/pids rw,relatime shared:17 - cgroup cgroup rw,pids\n";
// The mount id 29 is used again below: the tmpfs line that covers this mount names 29 as its
// parent and has the same mount point.
constexpr char kV2[] =
    "29 22 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate,memory_recursiveprot\n";

// The directory wanted is the mount point plus what is left of the 0:: path once the mounted part
// is taken off. With 0::/docker/abc/sub and a mount of /docker/abc on /sys/fs/cgroup, /sub is
// left, which gives /sys/fs/cgroup/sub. The match must end at a path component: /docker/abcd
// begins with /docker/abc but does not lie below it.
TEST(CgroupDiscovery, TheOwnCgroupIsFoundBelowTheCgroup2MountThatHoldsIt) {
  // It has no 0:: line, so used alone it stands for cgroup v1, and with "0::/\n" appended for a
  // hybrid system.
  const std::string v1Lines = "9:name=systemd:/\n8:pids:/\n4:memory:/some/where\n";
  struct Case {
    const char* name;
    // In mountinfo, blanks, tabs and backslashes of a path are written in octal, so \040 has to
    // come back as a blank. The cgroup file of that same case has a plain blank in "/a b".
    std::string cgroup, mountinfo;  // "-": no such file
    int error;
    std::string dirOrText;  // the directory, or a piece of the reason
  } cases[] = {
      {"pure v2", "0::/user.slice/user-0.slice/session-1.scope\n", std::string(kProcMount) + kV2, 0,
       "/sys/fs/cgroup/user.slice/user-0.slice/session-1.scope"},
      {"hybrid, at the root, 0:: last", v1Lines + "0::/\n",
       std::string(kProcMount) +
           "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n" + kV1Pids +
           "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n",
       0, "/sys/fs/cgroup/unified"},
      {"escaped blanks, tab and backslash in the mount point", "0::/a b\n",
       "41 31 0:38 / /mnt/c\\040g\\011x\\134y rw - cgroup2 none rw\n", 0, "/mnt/c g\tx\\y/a b"},
      {"no optional fields; the second cgroup2 mount holds it", "0::/svc/a\n",
       "50 22 0:40 /other /mnt/other rw - cgroup2 cgroup2 rw\n"
       "51 22 0:40 / /run/cg rw - cgroup2 cgroup2 rw\n",
       0, "/run/cg/svc/a"},
      {"a mount covered by a later one at the same point is passed over", "0::/svc\n",
       std::string(kV2) + "60 29 0:50 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n" +
           "61 22 0:26 / /run/cg rw - cgroup2 cgroup2 rw\n",
       0, "/run/cg/svc"},
      {"a mount of a part of the hierarchy", "0::/docker/abc/sub\n",
       "70 22 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n", 0, "/sys/fs/cgroup/sub"},
      {"exactly the mounted part", "0::/docker/abc\n",
       "70 22 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n", 0, "/sys/fs/cgroup"},
      {"a sibling of the mounted part, by its name's start only", "0::/docker/abcd\n",
       "70 22 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n", ENOENT,
       "not below any cgroup2 mount"},
      {"outside this cgroup namespace", "0::/../../system.slice\n", std::string(kV2), ENOENT,
       "outside its cgroup namespace"},
      {"no cgroup2 mount", "0::/\n", std::string(kProcMount) + kV1Pids, EOPNOTSUPP, "no cgroup2"},
      {"cgroup v1 alone", v1Lines, std::string(kProcMount) + kV1Pids, EOPNOTSUPP, "no 0:: line"},
      {"no 0:: line, though cgroup2 is mounted", v1Lines, kV2, EOPNOTSUPP, "no 0:: line"},
      {"no cgroup file", "-", kV2, ENOENT, "cannot read"},
      {"no mountinfo file", "0::/\n", "-", ENOENT, "cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vantix_test::ScratchDir proc;
    // A file that is not written stays absent from the fresh directory, which is how the two
    // "cannot read" cases get their ENOENT.
    if (c.cgroup != "-") proc.Write("cgroup", c.cgroup);
    if (c.mountinfo != "-") proc.Write("mountinfo", c.mountinfo);
    const FoundCgroup found = FindOwnCgroup2(proc.Root());
    EXPECT_EQ(found.error, c.error) << found.errorText;
    if (c.error == 0) {
      EXPECT_EQ(found.dir, c.dirOrText);
      continue;
    }
    EXPECT_EQ(found.dir, "");
    // Just a piece of the reason is compared, as the full text may name the scratch directory,
    // which the table cannot know.
    EXPECT_NE(found.errorText.find(c.dirOrText), std::string::npos) << found.errorText;
    // Without a parent, Create meets the same and makes nothing.
    const ProcSelfSeam seam(proc.Root());
    CommandCgroup cgroup;
    EXPECT_EQ(cgroup.Create(""), c.error);
    // The same text from Create shows that it passes the reason of the search on instead of
    // wording one of its own.
    EXPECT_EQ(cgroup.ErrorText(), found.errorText);
    EXPECT_FALSE(cgroup.Valid());
  }
}

TEST(CgroupParentRefused, ParentsThatAreNotCgroupsMakeNothing) {
  const vantix_test::ScratchDir dir;
  const std::string plain = dir.Dir("plain");
  // Taken once the fixture directory stands, so that a difference at the end can come only from
  // the cases below. It catches a parent that was opened, found unfit and not closed.
  const std::map<int, std::string> fdsBefore = vantix_test::OpenFds();
  struct Case {
    const char* name;
    std::string parent;
    int error;
    const char* text;
  } cases[] = {
      {"a plain directory", plain, EINVAL, "not a cgroup v2 directory: "},
      {"a plain directory, trailing slashes", plain + "//", EINVAL, "not a cgroup v2 directory: "},
      {"gone", dir.Path("gone/deeper"), ENOENT, "cannot open cgroup parent "},
      {"a file", dir.Write("file", ""), ENOTDIR, "cannot open cgroup parent "},
      {"a relative path", "sys/fs/cgroup", EINVAL, "not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandCgroup cgroup;
    EXPECT_EQ(cgroup.Create(c.parent), c.error) << cgroup.ErrorText();
    EXPECT_NE(cgroup.ErrorText().find(c.text), std::string::npos) << cgroup.ErrorText();
    EXPECT_FALSE(cgroup.Valid());
    // A refused Create must leave the object as empty as a new one, with no descriptor and no path
    // for a caller to use by mistake.
    EXPECT_EQ(cgroup.DirFd(), -1);
    EXPECT_EQ(cgroup.Path(), "");
  }
  EXPECT_TRUE(SubDirs(plain).empty());
  EXPECT_EQ(vantix_test::OpenFds(), fdsBefore);
}

// Tests on real cgroups, below parent_: they skip where none can be made.
// Each leaves descriptors and children as they were.
class Cgroup : public vantix_test::CgroupParentTest {
 protected:
  void SetUp() override {
    // The base goes first, so that whatever it holds open is part of the list taken next and is
    // not reported as a leak.
    CgroupParentTest::SetUp();
    fdsBefore_ = vantix_test::OpenFds();
  }
  void TearDown() override {
    // The switch outlives the test object. It is put back before the skip check, so that a test
    // which chose the freeze path does not pass it on to the next one.
    ForceFreezeKillForTesting(false);
    if (IsSkipped()) return;
    // The locals of the test body are destroyed by now, so a descriptor still open here was left
    // behind by one of them or by the test itself.
    EXPECT_EQ(vantix_test::OpenFds(), fdsBefore_);
    EXPECT_TRUE(vantix_test::HasNoChildren());
    CgroupParentTest::TearDown();
  }

  // A cgroup below parent_, made or the test fails.
  CommandCgroup Make(const CgroupLimits& limits = {}) {
    CommandCgroup cgroup;
    // An ASSERT cannot be used in a function that returns a value. After a failure the caller gets
    // a cgroup that is not Valid(), and has to check that before putting a process in it.
    EXPECT_EQ(cgroup.Create(parent_.Path(), limits), 0) << cgroup.ErrorText();
    return cgroup;
  }

  std::map<int, std::string> fdsBefore_;
};

// A child that runs body in the cgroup: forked, held until MoveIn has put
// it there, then let go. It ends with body's result (127 when it was
// never let go).
template <typename Body>
pid_t StartIn(CommandCgroup& cgroup, Body body) {
  // The child blocks on this pipe, so that body's first step, and whatever it starts or allocates,
  // already happens inside the cgroup. Without the hold, a quick body could fork or end before
  // MoveIn.
  int hold[2];
  if (pipe2(hold, O_CLOEXEC) != 0) return -1;
  // Output still buffered here would otherwise be copied into the child and could appear twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // While the child holds a writing end itself, its read would not see the end of the pipe, and
    // a child that is never let go would hang.
    close(hold[1]);
    char c = 0;
    const bool released = read(hold[0], &c, 1) == 1;
    close(hold[0]);
    // _exit runs no destructors. The child has a copy of the caller's CommandCgroup, and the
    // destructor of that copy would end the cgroup under test.
    _exit(released ? body() : 127);
  }
  close(hold[0]);
  const int err = cgroup.MoveIn(pid);
  EXPECT_EQ(err, 0) << cgroup.ErrorText();
  // After a failed move no byte is written. Closing the pipe then ends the child with 127, and the
  // caller can still wait for the pid it gets.
  if (err == 0) {
    EXPECT_EQ(write(hold[1], "x", 1), 1);
  }
  close(hold[1]);
  return pid;
}

// A child of this process that waits in the cgroup until it is killed.
pid_t StartPaused(CommandCgroup& cgroup) {
  return StartIn(cgroup, [] {
    // pause returns after a handled signal, hence the loop. The return below it is not reached; it
    // gives the body the int that StartIn passes to _exit.
    for (;;) pause();
    return 0;
  });
}

// Reads fd until a line "ready" came (true), or its end or 30 s (false).
bool ReadyLine(int fd) {
  std::string seen;
  const auto t0 = std::chrono::steady_clock::now();
  // The search covers everything read so far, because "ready\n" may arrive in two pieces, such as
  // "rea" and "dy\n".
  while (seen.find("ready\n") == std::string::npos && vantix_test::SecondsSince(t0) < 30) {
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop condition, so the 30 s limit is
    // looked at about once a second even when nothing arrives.
    if (poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return seen.find("ready\n") != std::string::npos;
}

// Every process in the cgroup at path and below it.
std::vector<pid_t> TreeProcs(const std::string& path) {
  // cgroup.procs names the members of one cgroup and not of those below it, hence the recursion.
  // The result is no snapshot: processes may start or end while the directories are read.
  std::vector<pid_t> pids = CgroupProcs(path);
  for (const std::string& sub : SubDirs(path)) {
    const std::vector<pid_t> more = TreeProcs(path + "/" + sub);
    pids.insert(pids.end(), more.begin(), more.end());
  }
  return pids;
}

// Fields of /proc/<pid>/stat after the name: 0 state, 1 ppid, 2 pgrp, 3
// session.
long StatField(pid_t pid, int index) {
  const std::string stat = vantix_test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name stands in parentheses and may itself hold blanks and ")", so the last ")" is the one
  // that ends it. From "42 (a) b) S 1 42 40" the rest is "S 1 42 40", and index 3 gives 40. Index
  // 0 is a letter, for which atol gives 0.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::string f;
  for (std::istringstream in(stat.substr(close + 2)); in >> f;) fields.push_back(f);
  return index < static_cast<int>(fields.size()) ? std::atol(fields[index].c_str()) : -1;
}

// The freeze path is taken here through its seam. Its own fallbacks are
// for kernels this suite does not run on (no cgroup.freeze before 5.2, no
// pidfd before 5.3): a fault planted in them is equivalent here, and shows
// only on such a kernel.
TEST_F(Cgroup, KillEndsTheWholeTreeOnBothPathsAndReturnsOnceItIsEmpty) {
  struct Case {
    const char* name;
    const char* script;  // writes "ready" once its tree stands; $CG is the cgroup
    // In the first case the waiting shell, its sleep and the process that setsid turns into a
    // sleep make 3. It is a lower bound because the forking script has more by the time the tree
    // is read.
    size_t atLeast;      // processes in the tree then
    bool leftSession;    // one of them is in a session of its own
    bool orphaned;       // one of them has a parent outside the tree
  } cases[] = {
      {"a setsid grandchild", "sleep 30 & setsid sh -c 'echo ready; exec sleep 30' & wait", 3, true,
       false},
      // setsid -w: the daemon's first process has ended once the subshell has.
      {"a double-forked daemon", "(setsid -w sh -c 'sleep 30 &'); echo ready; exec sleep 30", 2,
       true, true},
      {"ignores SIGTERM", "trap '' TERM HUP INT; echo ready; while :; do sleep 1; done", 1, false,
       false},
      {"keeps forking", "echo ready; while :; do sleep 30 & done", 1, false, false},
      {"moved into a cgroup of its own below",
       "mkdir \"$CG/inner\" && "
       "sh -c 'echo $$ >\"$CG/inner/cgroup.procs\" && echo ready && exec sleep 30' & exec sleep 30",
       2, false, false},
  };
  // Both ways of killing must pass the same cases, so each case gets a fresh cgroup per path.
  for (const bool freeze : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (freeze ? ", freeze path" : ", cgroup.kill"));
      ForceFreezeKillForTesting(freeze);
      CommandCgroup cgroup = Make();
      ASSERT_TRUE(cgroup.Valid());
      vantix_test::Pipe ready;
      // A copy, because the checks after Remove still need the name of the directory.
      const std::string path = cgroup.Path();
      const pid_t pid = StartIn(cgroup, [&] {
        // The script's echo must reach the pipe. The duplicate on descriptor 1 lacks the
        // close-on-exec flag and so survives the execl.
        dup2(ready.Writer(), 1);
        setenv("CG", path.c_str(), 1);
        execl("/bin/sh", "sh", "-c", c.script, nullptr);
        // Reached only when execl fails. It differs from the 127 of a child that was never let go.
        return 126;
      });
      // With this writing end closed, a script that dies early brings ReadyLine the end of the
      // pipe instead of a wait of 30 s.
      ready.CloseWriter();
      const bool stands = ReadyLine(ready.Reader());
      EXPECT_TRUE(stands);

      const std::vector<pid_t> tree = TreeProcs(path);
      // A tree that did not come up has failed the test above already; the bound of 0 keeps it
      // from being reported twice.
      EXPECT_GE(tree.size(), stands ? c.atLeast : 0);
      const std::set<pid_t> members(tree.begin(), tree.end());
      // The child never calls setsid itself, so its session is the one that a process which left
      // must differ from.
      const long session = StatField(pid, 3);
      if (c.leftSession) {
        EXPECT_TRUE(std::any_of(tree.begin(), tree.end(),
                                [&](pid_t p) { return StatField(p, 3) != session; }));
      }
      if (c.orphaned) {
        // The first process of the tree also has a parent outside it, namely this test, so
        // getpid() is ruled out. What remains is a process handed over to another parent when its
        // own ended.
        EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [&](pid_t p) {
          const pid_t parent = static_cast<pid_t>(StatField(p, 1));
          return parent != getpid() && members.count(parent) == 0;
        }));
      }

      EXPECT_EQ(cgroup.Kill(), 0) << cgroup.ErrorText();
      EXPECT_EQ(CgroupValue(path + "/cgroup.events", "populated"), 0);
      EXPECT_EQ(vantix_test::ReadFile(path + "/cgroup.freeze"), "0\n");  // thawed
      // The first child is not waited for until the next line, so it is still a zombie here, and
      // the loop needs ProcessAlive to count that as ended.
      for (const pid_t p : tree) EXPECT_FALSE(ProcessAlive(p)) << "process " << p;
      EXPECT_EQ(ExitCodeOf(pid), kKilled);
      EXPECT_EQ(cgroup.Remove(), 0) << cgroup.ErrorText();
      EXPECT_FALSE(Exists(path));
    }
  }
}

TEST_F(Cgroup, UsageCountsTheTreesCpuTimeAndPeakMemoryOnlyWhereMeasured) {
  CommandCgroup cgroup = Make();
  ASSERT_TRUE(cgroup.Valid());
  // 4 << 20 = 4194304 bytes. Filling the vector with ones writes to its pages, which is what gets
  // them charged; the spin loop reads no further than the first million bytes.
  constexpr size_t kTouched = size_t{4} << 20;
  const pid_t pid = StartIn(cgroup, [] {
    // Memory charged to the cgroup, then user time until some is counted.
    std::vector<char> block(kTouched, 1);
    struct rusage ru = {};
    // Seconds are tested too because tv_usec starts again at each full second: at 1.005 s it is
    // 5000, which alone would keep the loop going. The volatile counter keeps the work from being
    // optimised away.
    for (volatile unsigned spin = 0; ru.ru_utime.tv_sec == 0 && ru.ru_utime.tv_usec < 20000;) {
      for (int i = 0; i < 1000000; ++i) spin = spin + block[static_cast<size_t>(i) % kTouched];
      getrusage(RUSAGE_SELF, &ru);
    }
    return 0;
  });
  // The counters belong to the cgroup and outlast its processes, so reading them after the child
  // has ended gives final values.
  EXPECT_EQ(ExitCodeOf(pid), 0);

  CgroupUsage usage;
  EXPECT_EQ(cgroup.ReadUsage(usage), 0) << cgroup.ErrorText();
  EXPECT_GT(usage.user.count(), 0);
  // The total also contains system time, so it may exceed the user time but not fall below it.
  EXPECT_GE(usage.cpu, usage.user);
  // A kernel without memory.peak must give no value rather than a zero, which could be taken for a
  // measurement.
  EXPECT_EQ(usage.memoryPeak.has_value(), Exists(cgroup.Path() + "/memory.peak"));
  if (usage.memoryPeak) {
    EXPECT_GE(*usage.memoryPeak, kTouched);
  }
  EXPECT_EQ(cgroup.Remove(), 0) << cgroup.ErrorText();
}

TEST_F(Cgroup, PidsMaxHoldsAForkBombUntilTheKillEndsIt) {
  if (!parent_.Enables("pids")) {
    GTEST_SKIP() << "the pids controller is not available to cgroups below " << parent_.Path()
                 << " (not in its cgroup.controllers)";
  }
  for (const bool freeze : {false, true}) {
    SCOPED_TRACE(freeze ? "freeze path" : "cgroup.kill");
    ForceFreezeKillForTesting(freeze);
    CgroupLimits limits;
    limits.pidsMax = 8;
    CommandCgroup cgroup = Make(limits);
    ASSERT_TRUE(cgroup.Valid());
    const std::string path = cgroup.Path();
    EXPECT_EQ(vantix_test::ReadFile(path + "/pids.max"), "8\n");
    const pid_t pid = StartIn(cgroup, [] {
      // Parent and child both stay in the loop, so the number of processes doubles until the limit
      // is met. After a refused fork each one sleeps 1 ms, which keeps the attempts going without
      // using up the processor.
      for (;;) {
        if (fork() < 0) usleep(1000);
      }
      return 0;
    });
    // Until the limit has refused a fork, the tree stays within it.
    const auto t0 = std::chrono::steady_clock::now();
    // The "max" entry of pids.events counts refused forks. With <= 0 the loop also goes on when no
    // usable value could be read.
    while (CgroupValue(path + "/pids.events", "max") <= 0 && vantix_test::SecondsSince(t0) < 30) {
      EXPECT_LE(TreeProcs(path).size(), 8u);
      usleep(10 * 1000);
    }
    EXPECT_GT(CgroupValue(path + "/pids.events", "max"), 0);
    EXPECT_LE(TreeProcs(path).size(), 8u);

    // The kill has to win against processes that try to fork again the moment a place becomes
    // free.
    EXPECT_EQ(cgroup.Kill(), 0) << cgroup.ErrorText();
    EXPECT_EQ(CgroupValue(path + "/cgroup.events", "populated"), 0);
    EXPECT_EQ(ExitCodeOf(pid), kKilled);
    EXPECT_EQ(cgroup.Remove(), 0) << cgroup.ErrorText();
  }
}

TEST_F(Cgroup, MemoryMaxIsWrittenWhereTheControllerIsEnabled) {
  if (!parent_.Enables("memory")) {
    GTEST_SKIP() << "the memory controller is not available to cgroups below " << parent_.Path()
                 << " (not in its cgroup.controllers)";
  }
  CgroupLimits limits;
  limits.memoryMax = uint64_t{64} << 20;
  CommandCgroup cgroup = Make(limits);
  // 64 << 20 = 67108864 is a whole number of pages, so the kernel's rounding to pages leaves it as
  // written.
  EXPECT_EQ(vantix_test::ReadFile(cgroup.Path() + "/memory.max"), "67108864\n");
  EXPECT_EQ(cgroup.Remove(), 0) << cgroup.ErrorText();
}

TEST_F(Cgroup, ALimitWhoseControllerIsNotEnabledFailsAndLeavesNothing) {
  // A cgroup that enables no controller for the ones below it.
  const std::string plain = parent_.Path() + "/plain";
  // A new cgroup starts with nothing in its cgroup.subtree_control, so one made below this has
  // neither memory.max nor pids.max.
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0) << std::strerror(errno);
  CgroupLimits memory, pids;
  memory.memoryMax = uint64_t{64} << 20;
  pids.pidsMax = 8;
  const struct {
    CgroupLimits limits;
    const char* text;
  } cases[] = {{memory, "the memory controller is not enabled"},
               {pids, "the pids controller is not enabled"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CommandCgroup cgroup;
    EXPECT_EQ(cgroup.Create(plain, c.limits), EOPNOTSUPP);
    EXPECT_NE(cgroup.ErrorText().find(c.text), std::string::npos) << cgroup.ErrorText();
    EXPECT_FALSE(cgroup.Valid());
    // However far Create got before the limit failed, no directory may remain. The rmdir below
    // would also fail if one did.
    EXPECT_TRUE(SubDirs(plain).empty());
  }
  EXPECT_EQ(rmdir(plain.c_str()), 0) << std::strerror(errno);
}

TEST_F(Cgroup, AParentThisProcessMayNotWriteToMakesNothing) {
  // Exit codes of the child beyond any errno value.
  constexpr int kCannotEnter = 250, kHeld = 251, kUnclear = 252;
  const std::string parent = parent_.Path();
  struct Case {
    const char* name;
    std::function<std::string()> enter;  // "" or why the child could not enter the case
    int error;
  } cases[] = {
      {"as the user nobody",
       [] {
         // Groups and group ids are given up before the user id, since a process that is no longer
         // root may not change them.
         return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
                        setresuid(65534, 65534, 65534) == 0
                    ? ""
                    : std::string("cannot become nobody: ") + std::strerror(errno);
       },
       EACCES},
      {"on a read-only mount",
       [&] {
         // The mounts that follow must stay out of the view of the rest of the system, so the
         // child gets namespaces of its own first.
         std::string why = vantix_test::EnterOwnNamespaces();
         // Two calls are needed because the one that makes a bind mount ignores the read-only
         // flag; the remount then applies it to this mount alone.
         if (why.empty() &&
             (mount(parent.c_str(), parent.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
              mount(nullptr, parent.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                  0)) {
           why = std::string("cannot mount the parent read-only: ") + std::strerror(errno);
         }
         return why;
       },
       EROFS},
  };
  std::string notEntered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither the change of user nor that of namespaces can be undone, so each case has a child of
    // its own. Its exit code carries the errno back.
    const int code = vantix_test::RunInChild([&] {
      const std::string why = c.enter();
      if (!why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return kCannotEnter;
      }
      CommandCgroup cgroup;
      const int err = cgroup.Create(parent);
      if (cgroup.Valid()) return kHeld;
      // The text must begin with this, which places the failure at making the directory and not at
      // opening the parent.
      const bool clear = cgroup.ErrorText().find("cannot make cgroup " + parent + "/vantix-") == 0;
      return clear ? err : kUnclear;
    });
    if (code == kCannotEnter) {
      notEntered += std::string(" ") + c.name + ";";
      continue;
    }
    EXPECT_EQ(code, c.error);
  }
  // Skipping waits until the end so that a case which could be entered is still checked. A failure
  // recorded before it stands.
  if (!notEntered.empty()) GTEST_SKIP() << "cases not entered here:" << notEntered;
}

TEST_F(Cgroup, TheDescriptorIsTheCgroupsDirectoryAboveTheStandardOnes) {
  const std::string parent = parent_.Path();
  // With 0, 1 and 2 closed, each open gets one of them first.
  EXPECT_EQ(vantix_test::RunInChild([&] {
              // Done in a child, because the test program needs its own standard descriptors. The
              // return values 1 to 5 tell which step failed.
              close(0);
              close(1);
              close(2);
              CommandCgroup cgroup;
              if (cgroup.Create(parent) != 0) return 1;
              const int fd = cgroup.DirFd();
              // A descriptor at 0, 1 or 2 would be replaced as soon as a command's standard
              // streams are put there.
              if (fd <= 2) return 2;
              if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return 3;
              struct stat held = {}, named = {};
              if (fstat(fd, &held) != 0 || stat(cgroup.Path().c_str(), &named) != 0 ||
                  !S_ISDIR(held.st_mode) || held.st_ino != named.st_ino ||
                  held.st_dev != named.st_dev) {
                return 4;
              }
              return cgroup.Remove() == 0 && cgroup.DirFd() == -1 ? 0 : 5;
            }),
            0);
}

TEST_F(Cgroup, WithoutAParentItIsMadeBelowThisProcesssOwnCgroup) {
  // This process's own cgroup, as fixture files tell it, is parent_.
  const vantix_test::ScratchDir proc;
  // Taking the mount point off the front leaves the path as a 0:: line shows it:
  // /sys/fs/cgroup/a/b with the mount /sys/fs/cgroup gives /a/b.
  proc.Write("cgroup", "1:name=systemd:/elsewhere\n0::" +
                           parent_.Path().substr(parent_.Mount().size()) + "\n");
  proc.Write("mountinfo", std::string(kProcMount) + "41 31 0:38 / " + parent_.Mount() +
                              " rw,relatime shared:9 - cgroup2 cgroup2 rw\n");
  const ProcSelfSeam seam(proc.Root());
  CommandCgroup cgroup;
  ASSERT_EQ(cgroup.Create(""), 0) << cgroup.ErrorText();
  // rfind with position 0 tests for a prefix. What follows the process id in the name is left
  // open.
  EXPECT_EQ(cgroup.Path().rfind(parent_.Path() + "/vantix-" + std::to_string(getpid()) + "-", 0),
            0u)
      << cgroup.Path();
  EXPECT_EQ(SubDirs(parent_.Path()).size(), 1u);
  EXPECT_EQ(cgroup.Remove(), 0) << cgroup.ErrorText();

  // The real files name the cgroup that parent_ was made in.
  const FoundCgroup own = FindOwnCgroup2("/proc/self");
  EXPECT_EQ(own.error, 0) << own.errorText;
  EXPECT_EQ(own.dir + "/" + parent_.Path().substr(parent_.Path().rfind('/') + 1), parent_.Path());
}

TEST_F(Cgroup, RemoveWaitsForTheKillAndTheWaitForTheEndIsBounded) {
  CommandCgroup cgroup = Make();
  ASSERT_TRUE(cgroup.Valid());
  const std::string path = cgroup.Path();
  // INT_MAX lies above the highest process id Linux hands out, so no process can have it.
  EXPECT_EQ(cgroup.MoveIn(INT_MAX), ESRCH);
  EXPECT_NE(cgroup.ErrorText().find(path), std::string::npos) << cgroup.ErrorText();
  const pid_t pid = StartPaused(cgroup);

  // A refused Remove must keep the object Valid(), or the later Kill would have nothing to work
  // on.
  EXPECT_EQ(cgroup.Remove(), EBUSY);
  EXPECT_TRUE(cgroup.Valid());
  EXPECT_TRUE(Exists(path));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cgroup.WaitUntilEmpty(milliseconds(100)), ETIMEDOUT);
  EXPECT_GE(vantix_test::SecondsSince(t0), 0.1);
  EXPECT_TRUE(ProcessAlive(pid));  // waiting ends nothing

  EXPECT_EQ(cgroup.Kill(), 0) << cgroup.ErrorText();
  EXPECT_EQ(ExitCodeOf(pid), kKilled);
  EXPECT_EQ(cgroup.Kill(), 0) << cgroup.ErrorText();  // nothing left to end
  EXPECT_EQ(cgroup.Remove(), 0) << cgroup.ErrorText();
  EXPECT_FALSE(cgroup.Valid());
  EXPECT_EQ(cgroup.DirFd(), -1);
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(cgroup.Remove(), 0);
  EXPECT_EQ(cgroup.MoveIn(getpid()), EBADF);
}

TEST_F(Cgroup, TheWaitForTheEndWakesWhenTheLastProcessLeaves) {
  CommandCgroup cgroup = Make();
  ASSERT_TRUE(cgroup.Valid());
  const pid_t pid = StartIn(cgroup, [] {
    usleep(100 * 1000);
    return 0;
  });
  const auto t0 = std::chrono::steady_clock::now();
  // The child is not waited for yet, so this also shows that a zombie does not keep the cgroup
  // populated.
  EXPECT_EQ(cgroup.WaitUntilEmpty(milliseconds(60 * 1000)), 0) << cgroup.ErrorText();
  // Woken by the change, not by the end of the wait.
  EXPECT_LT(vantix_test::SecondsSince(t0), 30);
  EXPECT_EQ(ExitCodeOf(pid), 0);
  EXPECT_EQ(cgroup.Remove(), 0) << cgroup.ErrorText();
}

TEST_F(Cgroup, TheLastOwnerEndsTheCgroupAndMovedFromOnesHoldNone) {
  std::string kept, replaced;
  pid_t inKept = 0, inReplaced = 0;
  {
    // The inner block sets the moment at which the owners are destroyed, so that its effect can be
    // checked after it.
    CommandCgroup first = Make();
    ASSERT_TRUE(first.Valid());
    kept = first.Path();
    inKept = StartPaused(first);
    CommandCgroup second(std::move(first));
    // What a move leaves.
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(first.Path(), "");
    EXPECT_EQ(second.Path(), kept);

    CommandCgroup third = Make();
    ASSERT_TRUE(third.Valid());
    replaced = third.Path();
    inReplaced = StartPaused(third);
    // The assignment has to kill and remove the cgroup third holds before taking over the other;
    // otherwise nothing would own the old one and its process would run on.
    third = std::move(second);  // ends the one it held first
    EXPECT_EQ(ExitCodeOf(inReplaced), kKilled);
    EXPECT_FALSE(Exists(replaced));
    EXPECT_TRUE(ProcessAlive(inKept));
    EXPECT_EQ(third.Path(), kept);
  }
  // Of the three objects just destroyed, third alone held a cgroup. The two that were moved from
  // must not touch it, and its end kills the paused child and removes the directory.
  EXPECT_EQ(ExitCodeOf(inKept), kKilled);
  EXPECT_FALSE(Exists(kept));
}

}  // namespace
}  // namespace run_internal
}  // namespace vantix
