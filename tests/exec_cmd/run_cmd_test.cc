// RunCommand and RunShellCommand: each option, each error of the start, the
// time limit, both streams and the input at once, threads; on both ways of
// starting a child. Every case also checks that nothing is left behind.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/process.h>
#include <vantix/run_cmd.h>

#include "support/emulation.h"
#include "support/io.h"
#include "support/nothing_left.h"
#include "support/pipe.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"
#include "support/spawn_paths.h"
#include "support/syscall_fault.h"

namespace vantix {
namespace {

using std::chrono::milliseconds;
using vantix_test::HasNoChildren;
using vantix_test::OpenFds;
using vantix_test::RunInChild;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

// The run of each path leaves the descriptors and children as they were.
class RunCmd : public vantix_test::NothingLeftTest {};

RunOptions With(const std::function<void(RunOptions&)>& set) {
  RunOptions o;
  set(o);
  return o;
}

TEST_F(RunCmd, OptionsAndResults) {
  const std::string dir = dir_.Dir("work");
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // empty: the shell line
    const char* shell;
    RunOptions options;
    const char* described;
    std::string out, err;
    bool outCut;
  } cases[] = {
      {"both streams apart",
       {},
       "echo out; echo err >&2; exit 3",
       {},
       "exited with 3",
       "out\n",
       "err\n",
       false},
      {"argv, no shell",
       {"printf", "%s|", "a b", "$HOME"},
       nullptr,
       {},
       "exited with 0",
       "a b|$HOME|",
       "",
       false},
      {"signal", {}, "kill -9 $$", {}, "killed by signal 9 (SIGKILL)", "", "", false},
      {"stderr merged, in order",
       {},
       "echo 1; echo 2 >&2; echo 3",
       With([](RunOptions& o) { o.SetStderr(Output::kMerge); }),
       "exited with 0",
       "1\n2\n3\n",
       "",
       false},
      {"stdout discarded",
       {},
       "echo out; echo err >&2",
       With([](RunOptions& o) { o.SetStdout(Output::kDiscard); }),
       "exited with 0",
       "",
       "err\n",
       false},
      {"both discarded, merged",
       {},
       "echo out; echo err >&2",
       With([](RunOptions& o) {
         o.SetStdout(Output::kDiscard);
         o.SetStderr(Output::kMerge);
       }),
       "exited with 0",
       "",
       "",
       false},
      {"input fed, then closed",
       {"tr", "a-z", "A-Z"},
       nullptr,
       With([](RunOptions& o) { o.SetInputBytes("hello"); }),
       "exited with 0",
       "HELLO",
       "",
       false},
      {"empty input: end of file at once",
       {"cat"},
       nullptr,
       With([](RunOptions& o) { o.SetInputBytes(""); }),
       "exited with 0",
       "",
       "",
       false},
      {"capture cut",
       {},
       "head -c 100000 /dev/zero | tr '\\000' x",
       With([](RunOptions& o) { o.SetMaxCapture(10); }),
       "exited with 0",
       "xxxxxxxxxx",
       "",
       true},
      {"environment added to",
       {},
       "echo \"$VX_A/$VX_B\"; test -n \"$HOME$PATH\"",
       With([](RunOptions& o) {
         o.SetEnv({"VX_A=1", "VX_B=two=2"});
       }),
       "exited with 0",
       "1/two=2\n",
       "",
       false},
      {"environment overridden",
       {"sh", "-c", "echo \"$VX_C\""},
       nullptr,
       With([](RunOptions& o) {
         o.SetEnv({"VX_C=old", "VX_C=new"});
       }),
       "exited with 0",
       "new\n",
       "",
       false},
      {"environment replaced",
       {"/usr/bin/env"},
       nullptr,
       With([](RunOptions& o) {
         o.SetEnv({"ONLY=this"});
         o.SetReplaceEnv(true);
       }),
       "exited with 0",
       "ONLY=this\n",
       "",
       false},
      {"PATH of the command's environment",
       {"vx_tool"},
       nullptr,
       With([&](RunOptions& o) { o.SetEnv({"PATH=/nonexistent::" + dir}); }),
       "exited with 0",
       "tool ran\n",
       "",
       false},
      {"working directory",
       {"pwd"},
       nullptr,
       With([&](RunOptions& o) { o.SetWorkDir(dir); }),
       "exited with 0",
       dir + "\n",
       "",
       false},
      {"relative program in the working directory",
       {"./vx_tool"},
       nullptr,
       With([&](RunOptions& o) { o.SetWorkDir(dir); }),
       "exited with 0",
       "tool ran\n",
       "",
       false},
  };
  const std::string tool = dir_.Write("work/vx_tool", "#!/bin/sh\necho tool ran\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      const RunResult r =
          c.argv.empty() ? RunShellCommand(c.shell, c.options) : RunCommand(c.argv, c.options);
      EXPECT_EQ(r.Describe(), c.described);
      EXPECT_EQ(r.Ok(), std::string(c.described) == "exited with 0");
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.errOut, c.err);
      EXPECT_EQ(r.outTruncated, c.outCut);
      EXPECT_FALSE(r.errOutTruncated);
      EXPECT_FALSE(r.timedOut);
    }
  }
}

// The command's streams left as the caller's own, and none of the caller's
// other descriptors handed on, close-on-exec or not.
TEST_F(RunCmd, InheritedStreamsAndNothingElse) {
  const std::string file = dir_.Path("caller_out");
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const int rc = RunInChild([&] {
      const SpawnSeams seams(path.forceFork);
      const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || dup2(out, 1) != 1 || dup2(out, 2) != 2) return 10;
      // Not close-on-exec, at a number the command would not take itself.
      if (dup2(out, 100) != 100) return 11;
      RunOptions o;
      o.SetStdout(Output::kInherit);
      o.SetStderr(Output::kMerge);
      o.SetInputBytes("");
      const RunResult r =
          RunShellCommand("echo to the caller; ls /proc/self/fd/ | tr '\\n' ' ' >&2", o);
      return r.Ok() && r.out.empty() ? 0 : 12;
    });
    ASSERT_EQ(rc, 0) << path.name;
    const std::string said = vantix_test::ReadFile(file);
    EXPECT_EQ(said.rfind("to the caller\n0 1 2 ", 0), 0u) << path.name << ": " << said;
    EXPECT_EQ(said.find(" 100 "), std::string::npos) << path.name << ": " << said;
  }
}

// A caller with some of 0, 1 and 2 closed: what the command's streams are
// made of (pipes, /dev/null) is moved above them first, so that each of
// the command's own is what the options say, and the caller's stay closed.
TEST_F(RunCmd, CallerWithStandardDescriptorsClosed) {
  // The shell's own standard output and error are /dev/null.
  const char* const kBothDiscarded =
      "test \"$(readlink /proc/$$/fd/1)\" = /dev/null && "
      "test \"$(readlink /proc/$$/fd/2)\" = /dev/null";
  struct Case {
    const char* name;
    std::vector<int> closed;
    Output out, err;
    std::optional<std::string> input;
    const char* shell;
    const char* wantOut;
    const char* wantErr;
  } cases[] = {
      {"0, 1 and 2 closed, both discarded",
       {0, 1, 2},
       Output::kDiscard,
       Output::kMerge,
       std::nullopt,
       kBothDiscarded,
       "",
       ""},
      {"1 and 2 closed, both discarded",
       {1, 2},
       Output::kDiscard,
       Output::kMerge,
       std::nullopt,
       kBothDiscarded,
       "",
       ""},
      {"2 closed, standard error discarded",
       {2},
       Output::kInherit,
       Output::kDiscard,
       std::nullopt,
       "test \"$(readlink /proc/$$/fd/2)\" = /dev/null",
       "",
       ""},
      {"0, 1 and 2 closed, input and both captured",
       {0, 1, 2},
       Output::kCapture,
       Output::kCapture,
       "in",
       "cat; echo err >&2",
       "in",
       "err\n"},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    for (const Case& c : cases) {
      const int rc = RunInChild([&] {
        for (int fd : c.closed) close(fd);
        const SpawnSeams seams(path.forceFork);
        RunOptions o;
        o.SetStdout(c.out);
        o.SetStderr(c.err);
        if (c.input) o.SetInputBytes(*c.input);
        const RunResult r = RunShellCommand(c.shell, o);
        if (!r.Ok()) return 10;
        if (r.out != c.wantOut || r.errOut != c.wantErr) return 11;
        for (int fd : c.closed) {
          if (fcntl(fd, F_GETFD) != -1) return 12 + fd;
        }
        return 0;
      });
      EXPECT_EQ(rc, 0) << path.name << ", " << c.name;
    }
  }
}

// A system call that fails with err in a case's process, or none.
struct Fault {
  long call = -1;
  int err = 0;
};

// The start's part of a result (started, error and errorText) made in a
// child process where `fault` happens. Unset when no filter can be
// installed here.
std::optional<RunResult> StartWithFault(const Fault& fault, const std::function<RunResult()>& run) {
  constexpr int kCannotSetUp = 77;
  vantix_test::Pipe said;
  const int rc = RunInChild([&] {
    if (!vantix_test::FailSystemCall(fault.call, fault.err)) return kCannotSetUp;
    const RunResult r = run();
    const std::string line =
        std::to_string(r.started) + " " + std::to_string(r.error) + " " + r.errorText;
    return write(said.Writer(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                               : 1;
  });
  if (rc == kCannotSetUp) return std::nullopt;
  EXPECT_EQ(rc, 0);
  said.CloseWriter();
  const std::string line = vantix_test::ReadAll(said.Reader());
  RunResult r;
  char* rest = nullptr;
  r.started = std::strtol(line.c_str(), &rest, 10) != 0;
  r.error = static_cast<int>(std::strtol(rest, &rest, 10));
  r.errorText = *rest == ' ' ? rest + 1 : rest;
  return r;
}

// Nothing runs, nothing is left, and the reason is told apart from a
// command that ran and failed.
TEST_F(RunCmd, ErrorsOfTheStart) {
  const std::string plain = dir_.Write("plain", "#!/bin/sh\necho never\n");
  const std::string garbage = dir_.Write("garbage", "not a program\n");
  ASSERT_EQ(chmod(garbage.c_str(), 0755), 0);
  const std::string missingDir = dir_.Path("missing");
  struct Case {
    std::vector<std::string> argv;  // empty: the shell line "true"
    RunOptions options;
    int error;
    std::string text;
    Fault fault = {};  // none for most
  } cases[] = {
      {{"vx_no_such_program"},
       {},
       ENOENT,
       "cannot run 'vx_no_such_program': No such file or directory"},
      {{plain}, {}, EACCES, "cannot run '" + plain + "': Permission denied"},
      {{garbage}, {}, ENOEXEC, "cannot run '" + garbage + "': Exec format error"},
      {{""}, {}, ENOENT, "cannot run '': No such file or directory"},
      {{"true"},
       With([&](RunOptions& o) { o.SetWorkDir(missingDir); }),
       ENOENT,
       "cannot change to directory '" + missingDir + "': No such file or directory"},
      {{},
       With([&](RunOptions& o) { o.SetWorkDir(missingDir); }),
       ENOENT,
       "cannot change to directory '" + missingDir + "': No such file or directory"},
      {{"true", std::string("a\0b", 3)}, {}, EINVAL, "argument 1 has a zero byte at offset 1"},
      {{"true"},
       With([](RunOptions& o) {
         o.SetEnv({"A=1", std::string("B=\0", 3)});
       }),
       EINVAL,
       "environment entry 1 has a zero byte at offset 2"},
      {{"true"},
       With([](RunOptions& o) { o.SetEnv({"NOEQUALS"}); }),
       EINVAL,
       "environment entry 0 is not NAME=value: NOEQUALS"},
      {{"true"},
       With([](RunOptions& o) { o.SetEnv({"=x"}); }),
       EINVAL,
       "environment entry 0 is not NAME=value: =x"},
      {{"true"},
       With([](RunOptions& o) { o.SetWorkDir(std::string("/\0tmp", 5)); }),
       EINVAL,
       "working directory has a zero byte"},
      {{"true"},
       With([](RunOptions& o) { o.SetTimeout(milliseconds(-1)); }),
       EINVAL,
       "negative timeout"},
      {{"true"},
       With([](RunOptions& o) { o.SetKillGrace(milliseconds(-1)); }),
       EINVAL,
       "negative kill grace"},
      {{"true"},
       With([](RunOptions& o) { o.SetStdout(Output::kMerge); }),
       EINVAL,
       "standard output cannot be merged into itself"},
      {{"true"},
       With([](RunOptions& o) { o.SetNice(20); }),
       EINVAL,
       "nice 20 is outside -20 to 19"},
      {{"true"},
       With([](RunOptions& o) { o.SetUmask(01777); }),
       EINVAL,
       "umask 1777 has bits beyond 0777"},
      {{"true"},
       With([](RunOptions& o) { o.SetResourceLimit(RLIMIT_NOFILE, 10, 5); }),
       EINVAL,
       "resource limit RLIMIT_NOFILE: soft 10 above hard 5"},
      {{"true"},
       With([](RunOptions& o) { o.SetResourceLimit(99, 1, 1); }),
       EINVAL,
       "resource limit 99 is not a resource"},
      {{"true"},
       With([](RunOptions& o) { o.SetCpuAffinity({}); }),
       EINVAL,
       "CPU affinity without a CPU"},
      {{"true"},
       With([](RunOptions& o) {
         o.SetCpuAffinity({0, -1});
       }),
       EINVAL,
       "CPU -1 is not a CPU number"},
      {{"true"},
       With([](RunOptions& o) { o.SetNewSession(true).SetProcessGroup(0); }),
       EINVAL,
       "a new session and a process group both asked for"},
      {{"true"},
       With([](RunOptions& o) { o.SetKillProcessGroup(true).SetProcessGroup(1); }),
       EINVAL,
       "a group to kill and a group to join both asked for"},
      {{"true"},
       With([](RunOptions& o) { o.SetProcessGroup(-5); }),
       EINVAL,
       "process group -5 is not a group"},
      {{"true"},
       With([](RunOptions& o) { o.SetUser(static_cast<uid_t>(-1)); }),
       EINVAL,
       "uid -1 is not a user"},
      {{"true"},
       With([](RunOptions& o) {
         o.SetSupplementaryGroups({0, static_cast<gid_t>(-1)});
       }),
       EINVAL,
       "supplementary group -1 is not a group"},
      // As a device cgroup answers for a device it denies.
      {{"true"},
       With([](RunOptions& o) { o.SetStdout(Output::kDiscard); }),
       EPERM,
       "cannot open /dev/null: Operation not permitted",
       {SYS_openat, EPERM}},
      // As a full pids cgroup answers.
      {{"true"},
       {},
       EAGAIN,
       "cannot start a process: Resource temporarily unavailable",
       {SYS_clone, EAGAIN}},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + c.text);
      const auto run = [&c] {
        return c.argv.empty() ? RunShellCommand("true", c.options) : RunCommand(c.argv, c.options);
      };
      const std::optional<RunResult> result =
          c.fault.call < 0 ? std::optional<RunResult>(run()) : StartWithFault(c.fault, run);
      if (!result) continue;  // no filter here: nothing to show
      const RunResult& r = *result;
      EXPECT_FALSE(r.started);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.errorText, c.text);
      EXPECT_EQ(r.Describe(), "not started: " + c.text);
      EXPECT_FALSE(r.Ok());
    }
  }
  const RunResult empty = RunCommand({});
  EXPECT_EQ(empty.error, EINVAL);
  EXPECT_EQ(empty.errorText, "empty argv");
  const RunResult zero = RunShellCommand(std::string("true\0; touch x", 14));
  EXPECT_EQ(zero.errorText, "command line has a zero byte at offset 4");
}

// The time limit: SIGTERM, then SIGKILL after the grace; with the process
// group, to the shell's own children too, which otherwise outlive it.
TEST_F(RunCmd, TimeLimit) {
  struct Case {
    const char* name;
    const char* shell;
    bool group;
    const char* described;
    bool grandchildSurvives;
  } cases[] = {
      {"ends at SIGTERM", "echo $$; exec sleep 30", false,
       "killed by signal 15 (SIGTERM) after the time limit", false},
      {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo $!; wait", false,
       "killed by signal 9 (SIGKILL) after the time limit", true},
      {"ignores SIGTERM, with its group", "trap '' TERM; sleep 30 & echo $!; wait", true,
       "killed by signal 9 (SIGKILL) after the time limit", false},
      {"handles SIGTERM and exits", "trap 'exit 7' TERM; echo $$; while :; do sleep 0.01; done",
       false, "exited with 7 after the time limit", false},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      // The limit leaves the shell time to set its traps and say its
      // child's id even on a loaded machine under a sanitizer, where 300 ms
      // once did not.
      constexpr milliseconds kLimit{1000};
      RunOptions o;
      o.SetTimeout(kLimit);
      o.SetKillGrace(milliseconds(300));
      o.SetKillProcessGroup(c.group);
      const auto t0 = std::chrono::steady_clock::now();
      const RunResult r = RunShellCommand(c.shell, o);
      EXPECT_LT(vantix_test::SecondsSince(t0), 10.0);
      EXPECT_TRUE(r.timedOut);
      EXPECT_EQ(r.Describe(), c.described);
      EXPECT_GE(r.elapsed, kLimit);
      const pid_t other = static_cast<pid_t>(std::atoi(r.out.c_str()));
      ASSERT_GT(other, 0) << r.out;
      // Gone: not even a zombie of ours, nor alive elsewhere.
      const auto t1 = std::chrono::steady_clock::now();
      while (vantix_test::ProcessAlive(other) && !c.grandchildSurvives &&
             vantix_test::SecondsSince(t1) < 5)
        usleep(1000);
      EXPECT_EQ(vantix_test::ProcessAlive(other), c.grandchildSurvives);
      if (c.grandchildSurvives) kill(other, SIGKILL);
    }
  }
}

// Limits as large as a milliseconds can hold: honoured, not overflowed
// into "at once". A time limit past what the clock counts is none; a grace
// past it sends no SIGKILL.
TEST_F(RunCmd, LimitsBeyondTheClock) {
  constexpr milliseconds kMax = milliseconds::max();
  constexpr milliseconds kThirtyDays{30LL * 24 * 3600 * 1000};  // past what an int of ms holds
  struct Case {
    const char* name;
    milliseconds timeout, grace;
    const char* shell;
    const char* described;
  } cases[] = {
      {"no limit at all", kMax, milliseconds(2000), "sleep 0.2", "exited with 0"},
      {"a limit of thirty days", kThirtyDays, milliseconds(2000), "sleep 0.2", "exited with 0"},
      {"a grace without end", milliseconds(200), kMax,
       "trap 'sleep 0.3; exit 7' TERM; while :; do sleep 0.01; done",
       "exited with 7 after the time limit"},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      RunOptions o;
      o.SetTimeout(c.timeout);
      o.SetKillGrace(c.grace);
      EXPECT_EQ(RunShellCommand(c.shell, o).Describe(), c.described);
    }
  }
}

// Captured bytes arrive whole and in order whatever their size, across the
// capture's chunks (a first small one, then huge pages), cut exactly at the
// cap where there is one; a handle's result holds what came so far, and
// what comes after it too.
TEST_F(RunCmd, CapturedBytesArriveWholeAcrossChunksAndCaps) {
  constexpr size_t kNone = SIZE_MAX;
  std::string bytes(size_t{5} << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const std::string file = dir_.Write("bytes", bytes);
  struct Case {
    size_t size, cap;
  } cases[] = {{0, kNone},       {1, kNone},
               {65535, kNone},   {65536, kNone},
               {65537, kNone},   {3 << 20, kNone},
               {5 << 20, kNone}, {200000, 65536},
               {200000, 100000}, {5 << 20, (2 << 20) + 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, cap " + std::to_string(c.cap));
    RunOptions o;
    o.SetMaxCapture(c.cap);
    const RunResult r = RunCommand({"head", "-c", std::to_string(c.size), file}, o);
    const size_t kept = std::min(c.size, c.cap);
    EXPECT_EQ(r.Describe(), "exited with 0");
    EXPECT_EQ(r.out.size(), kept);
    EXPECT_TRUE(r.out == bytes.substr(0, kept));
    EXPECT_EQ(r.outTruncated, kept < c.size);
  }
  Process p =
      Process::StartShell("head -c 100000 " + file + "; sleep 0.3; tail -c +100001 " + file);
  const auto t0 = std::chrono::steady_clock::now();
  while (p.Result().out.size() < 100000 && vantix_test::SecondsSince(t0) < 10)
    p.Wait(milliseconds(10));
  EXPECT_TRUE(p.Result().out == bytes.substr(0, 100000));
  EXPECT_TRUE(p.Serve().out == bytes);
}

// A command that writes a megabyte to each stream while it reads a
// megabyte of input: served in one loop, nothing blocks.
TEST_F(RunCmd, MegabytesBothWaysAtOnce) {
  std::string input(1 << 20, 'i');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = static_cast<char>('a' + i % 26);
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    RunOptions o;
    o.SetInputBytes(input);
    o.SetTimeout(milliseconds(60000));
    const RunResult r =
        RunShellCommand("head -c 1048576 /dev/zero | tr '\\000' e >&2 & cat; wait", o);
    EXPECT_EQ(r.Describe(), "exited with 0");
    EXPECT_TRUE(r.out == input) << r.out.size();
    EXPECT_EQ(r.errOut, std::string(1 << 20, 'e'));
  }
}

// A command that stops reading its input: the rest is dropped, and the
// caller, with SIGPIPE at its default, is not killed; its thread's signal
// mask is as it was (the writes block SIGPIPE around themselves alone).
// (Where the first part of the input is written makes no difference a test
// can see: at the start or one round later costs only time.)
TEST_F(RunCmd, CommandClosingItsInputEarlyCostsTheCallerNoSigpipe) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const int rc = RunInChild([&path] {
      signal(SIGPIPE, SIG_DFL);
      const SpawnSeams seams(path.forceFork);
      sigset_t before, after;
      pthread_sigmask(SIG_SETMASK, nullptr, &before);
      RunOptions o;
      o.SetInputBytes(std::string(8 << 20, 'x'));
      const RunResult r = RunCommand({"head", "-c", "3"}, o);
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) return 11;
      pthread_sigmask(SIG_SETMASK, nullptr, &after);
      if (sigismember(&after, SIGPIPE) != sigismember(&before, SIGPIPE)) return 12;
      return r.Ok() && r.out == "xxx" ? 0 : 10;
    });
    EXPECT_EQ(rc, 0) << path.name;
  }
}

TEST_F(RunCmd, ThreadsRunCommandsAtOnce) {
  if (vantix_test::UnderEmulation()) GTEST_SKIP() << vantix_test::kForkBesideIoHangs;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i) {
        RunOptions o;
        o.SetInputBytes(std::to_string(t) + ":" + std::to_string(i));
        o.SetTimeout(milliseconds(i % 3 == 0 ? 20 : 0));
        const RunResult r =
            RunShellCommand(i % 3 == 0 ? "exec sleep 10" : "cat; echo \" $$\" >&2; exit 4", o);
        const bool right = i % 3 == 0
                               ? r.timedOut && r.signal == SIGTERM
                               : r.exitCode == 4 && r.out == *o.InputBytes() && !r.errOut.empty();
        if (!right) {
          std::fprintf(stderr, "%s: %s [%s]\n", o.InputBytes()->c_str(), r.Describe().c_str(),
                       r.out.c_str());
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vantix
