// vantix::Process, the handle to a running command, and what RunCommand
// gained with it: each redirection, passed descriptors, the environment
// and argv[0]; output as it arrives; a cancel from another thread; many
// commands from one loop; the destructor; the kill at the caller's end; and
// resource use. On both ways of starting a child, and leaving nothing.
#include <fcntl.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/process.h>
#include <vantix/run_cmd.h>

#include "support/emulation.h"
#include "support/io.h"
#include "support/nothing_left.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"
#include "support/spawn_paths.h"
#include "support/syscall_fault.h"

namespace vantix {
namespace {

using std::chrono::milliseconds;
using vantix_test::HasNoChildren;
using vantix_test::OpenFds;
using vantix_test::ProcessAlive;
using vantix_test::RunInChild;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

// Every case leaves the descriptors and children as they were.
class ProcessTest : public vantix_test::NothingLeftTest {};

RunOptions With(const std::function<void(RunOptions&)>& set) {
  RunOptions o;
  set(o);
  return o;
}

// One line from fd, without waiting for its end (a writer may live on).
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Waits up to 10 s for pid to be gone (or a zombie no one reaps).
bool GoneSoon(pid_t pid) {
  const auto t0 = std::chrono::steady_clock::now();
  while (ProcessAlive(pid)) {
    if (vantix_test::SecondsSince(t0) > 10) return false;
    usleep(2000);
  }
  return true;
}

// Each stream to a file, a descriptor, /dev/null or the caller's pipe;
// input from a file, a descriptor or /dev/null; descriptors passed at
// chosen numbers; a removed variable; argv[0].
TEST_F(ProcessTest, RedirectionsAndWhatTheCommandGets) {
  const std::string in = dir_.Write("in", "from a file\n");
  const std::string out = dir_.Path("out");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::function<void(RunOptions&, int caller)> set;
    std::string resultOut;
    std::string fileAfter;   // what `out` holds afterwards
    std::string callerGets;  // what the caller's descriptor received
  } cases[] = {
      {"stdout to a new file",
       {"sh", "-c", "echo one"},
       [&](RunOptions& o, int) { o.SetStdout(Output::File(out)); },
       "",
       "one\n",
       ""},
      {"stdout truncates",
       {"sh", "-c", "echo two"},
       [&](RunOptions& o, int) { o.SetStdout(Output::File(out)); },
       "",
       "two\n",
       ""},
      {"stdout appends, stderr merged",
       {"sh", "-c", "echo three; echo four >&2"},
       [&](RunOptions& o, int) {
         o.SetStdout(Output::File(out, true));
         o.SetStderr(Output::kMerge);
       },
       "",
       "two\nthree\nfour\n",
       ""},
      {"stderr to a file, stdout captured",
       {"sh", "-c", "echo five; echo six >&2"},
       [&](RunOptions& o, int) { o.SetStderr(Output::File(out)); },
       "five\n",
       "six\n",
       ""},
      {"stdout to a descriptor of the caller's",
       {"sh", "-c", "echo seven"},
       [](RunOptions& o, int caller) { o.SetStdout(Output::Descriptor(caller)); },
       "",
       "six\n",
       "seven\n"},
      {"input from a file",
       {"cat"},
       [&](RunOptions& o, int) { o.SetStdin(Input::File(in)); },
       "from a file\n",
       "six\n",
       ""},
      {"input from /dev/null",
       {"cat"},
       [](RunOptions& o, int) { o.SetStdin(Input::kNull); },
       "",
       "six\n",
       ""},
      // ls lists its own descriptor of the directory, 3, too.
      {"descriptors passed at 7 and 100",
       {"bash", "-c", "echo a >&7; echo b >&100; ls /proc/$$/fd"},
       [](RunOptions& o, int caller) {
         o.SetPassFds({{caller, 7}, {caller, 100}});
       },
       "0\n1\n100\n2\n3\n7\n",
       "six\n",
       "a\nb\n"},
      {"a variable removed",
       {"sh", "-c", "echo ${HOME-none}${VX_KEEP}"},
       [](RunOptions& o, int) {
         o.SetEnv({"HOME=/h", "VX_KEEP=k"});
         o.SetUnsetEnv({"HOME"});
       },
       "nonek\n",
       "six\n",
       ""},
      {"argv[0] apart from the program",
       {"sh", "-c", "tr '\\0' ' ' </proc/$$/cmdline"},
       [](RunOptions& o, int) { o.SetArg0("renamed"); },
       "renamed -c tr '\\0' ' ' </proc/$$/cmdline ",
       "six\n",
       ""},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    unlink(out.c_str());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      int caller[2];
      ASSERT_EQ(pipe2(caller, O_CLOEXEC), 0);
      RunOptions o;
      c.set(o, caller[1]);
      const RunResult r = RunCommand(c.argv, o);
      close(caller[1]);
      EXPECT_EQ(r.Describe(), "exited with 0");
      EXPECT_EQ(r.out, c.resultOut);
      EXPECT_EQ(vantix_test::ReadFile(out), c.fileAfter);
      EXPECT_EQ(vantix_test::ReadAll(caller[0]), c.callerGets);
      close(caller[0]);
    }
  }
}

// Bad input: a clear error with its errno, nothing started, nothing left.
TEST_F(ProcessTest, BadRedirectionsStartNothing) {
  const std::string missing = dir_.Path("no/such/dir/file");
  struct Case {
    RunOptions options;
    int error;
    std::string text;
  } cases[] = {
      {With([](RunOptions& o) { o.SetStdout(Output::Descriptor(999)); }), EBADF,
       "cannot use descriptor 999: Bad file descriptor"},
      {With([](RunOptions& o) { o.SetStdin(Input::Descriptor(998)); }), EBADF,
       "cannot use descriptor 998: Bad file descriptor"},
      {With([](RunOptions& o) {
         o.SetPassFds({{2, 997}, {997, 5}});
       }),
       EBADF, "cannot pass descriptor 997: Bad file descriptor"},
      {With([](RunOptions& o) {
         o.SetPassFds({{2, 1}});
       }),
       EINVAL, "descriptor 2 cannot be passed as 1: below 3"},
      {With([](RunOptions& o) {
         o.SetPassFds({{2, 5}, {1, 5}});
       }),
       EINVAL, "descriptor number 5 given twice"},
      {With([](RunOptions& o) { o.SetStdout(Output::File(std::string("a\0b", 3))); }), EINVAL,
       "standard output file has a zero byte"},
      {With([&](RunOptions& o) { o.SetStderr(Output::File(missing)); }), ENOENT,
       "cannot open '" + missing + "': No such file or directory"},
      {With([&](RunOptions& o) { o.SetStdin(Input::File(missing)); }), ENOENT,
       "cannot open '" + missing + "': No such file or directory"},
      {With([](RunOptions& o) {
         o.SetInputBytes("x");
         o.SetStdin(Input::kNull);
       }),
       EINVAL, "input given as bytes and as stdinMode"},
      {With([](RunOptions& o) { o.SetStdout(Output::kPipe); }), EINVAL,
       "standard output is a pipe that no one would read"},
      {With([](RunOptions& o) { o.SetUnsetEnv({"A=B"}); }), EINVAL,
       "name to remove from the environment is not a name: A=B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RunResult r = RunShellCommand("touch ran", c.options);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.errorText, c.text);
  }
  EXPECT_NE(access("ran", F_OK), 0);
}

// Output handed over as it arrives, the cap and the time limit holding over
// the whole run, and a consumer that stops the run.
TEST_F(ProcessTest, OutputAsItArrives) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    std::string got[3];
    int chunks = 0;
    RunOptions o;
    o.SetOnOutput([&](StdStream s, std::string_view chunk) {
      got[static_cast<int>(s)].append(chunk);
      ++chunks;
      return true;
    });
    // Two lines a while apart: handed over before the command ends.
    Process p = Process::StartShell("echo first; echo err >&2; sleep 1; echo second", o);
    const auto t0 = std::chrono::steady_clock::now();
    while (got[1].empty() && vantix_test::SecondsSince(t0) < 10) p.Wait(milliseconds(10));
    EXPECT_EQ(got[1], "first\n");
    EXPECT_FALSE(p.Poll()) << "ended before its second line";
    const RunResult& r = p.Serve();
    EXPECT_EQ(r.Describe(), "exited with 0");
    EXPECT_EQ(got[1], "first\nsecond\n");
    EXPECT_EQ(got[2], "err\n");
    EXPECT_EQ(r.out, "");  // handed over, not kept
    EXPECT_GE(chunks, 3);

    // The cap over everything handed over, and the time limit.
    size_t handed = 0;
    o.SetOnOutput([&](StdStream, std::string_view chunk) {
      handed += chunk.size();
      return true;
    });
    o.SetMaxCapture(10);
    o.SetTimeout(milliseconds(300));
    const RunResult capped = RunCommand({"yes"}, o);
    EXPECT_EQ(handed, 10u);
    EXPECT_TRUE(capped.outTruncated);
    EXPECT_EQ(capped.Describe(), "killed by signal 15 (SIGTERM) after the time limit");

    // A consumer that has seen enough ends the run as the time limit does.
    int calls = 0;
    o = RunOptions();
    o.SetOnOutput([&](StdStream, std::string_view) { return ++calls < 3; });
    const RunResult stopped = RunShellCommand("while :; do echo x; sleep 0.01; done", o);
    EXPECT_TRUE(stopped.cancelled);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(stopped.Describe(), "killed by signal 15 (SIGTERM) when cancelled");
  }
}

// Terminate() from another thread while one waits in the handle: SIGTERM,
// and SIGKILL after the grace for a command that ignores it; with no one
// waiting, the next wait sees to the SIGKILL. Each command says "ready"
// once its trap is set.
TEST_F(ProcessTest, CancelFromAnotherThread) {
  struct Case {
    const char* name;
    const char* shell;
    bool waiting;  // a thread waits in Serve() when Terminate() comes
    const char* described;
  } cases[] = {
      {"ends at SIGTERM", "echo ready; exec sleep 30", true,
       "killed by signal 15 (SIGTERM) when cancelled"},
      {"ignores SIGTERM", "trap '' TERM; echo ready; sleep 30 & wait; wait", true,
       "killed by signal 9 (SIGKILL) when cancelled"},
      {"ignores SIGTERM, no one waiting", "trap '' TERM; echo ready; sleep 30 & wait; wait", false,
       "killed by signal 9 (SIGKILL) when cancelled"},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      std::atomic<bool> ready{false};
      RunOptions o;
      o.SetKillGrace(milliseconds(200));
      o.SetKillProcessGroup(true);  // the background sleep too
      o.SetOnOutput([&ready](StdStream, std::string_view) {
        ready.store(true);
        return true;
      });
      Process p = Process::StartShell(c.shell, o);
      ASSERT_GT(p.Pid(), 0);
      const auto t0 = std::chrono::steady_clock::now();
      std::thread canceller;
      if (c.waiting) {
        canceller = std::thread([&p, &ready] {
          while (!ready.load()) std::this_thread::sleep_for(milliseconds(5));
          p.Terminate();
        });
      } else {
        while (!ready.load() && !p.Poll()) std::this_thread::sleep_for(milliseconds(5));
        p.Terminate();
      }
      const RunResult& r = p.Serve();
      if (canceller.joinable()) canceller.join();
      EXPECT_EQ(r.Describe(), c.described);
      EXPECT_TRUE(r.cancelled);
      EXPECT_LT(vantix_test::SecondsSince(t0), 10.0);
      EXPECT_EQ(p.Signal(SIGTERM), ESRCH);  // reaped: nothing left to signal
    }
  }
}

// 64 commands from one thread and one poll loop, each with its own time
// limit: every result right, nothing left.
TEST_F(ProcessTest, ManyAtOnceFromOneLoop) {
  constexpr int kCommands = 64;
  std::vector<Process> running;
  for (int i = 0; i < kCommands; ++i) {
    RunOptions o;
    const bool slow = i % 4 == 0;
    o.SetTimeout(milliseconds(slow ? 200 : 20000));
    running.push_back(slow ? Process::Start({"sleep", "30"}, o)
                           : Process::StartShell("sleep 0.05; echo " + std::to_string(i), o));
    ASSERT_GT(running.back().Pid(), 0) << running.back().Result().Describe();
  }
  std::vector<bool> over(kCommands, false);
  int left = kCommands;
  const auto t0 = std::chrono::steady_clock::now();
  while (left > 0 && vantix_test::SecondsSince(t0) < 30) {
    std::vector<struct pollfd> fds;
    auto deadline = std::chrono::steady_clock::time_point::max();
    for (int i = 0; i < kCommands; ++i) {
      if (over[i]) continue;
      const Process::Waits w = running[i].WaitingFor();
      fds.insert(fds.end(), w.fds, w.fds + w.count);
      deadline = std::min(deadline, w.deadline);
    }
    const auto now = std::chrono::steady_clock::now();
    const int waitMs =
        deadline == std::chrono::steady_clock::time_point::max()
            ? 1000
            : static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - now).count() +
                               1);
    poll(fds.data(), fds.size(), std::max(0, std::min(waitMs, 1000)));
    for (int i = 0; i < kCommands; ++i) {
      if (!over[i] && running[i].Poll()) {
        over[i] = true;
        --left;
      }
    }
  }
  ASSERT_EQ(left, 0);
  for (int i = 0; i < kCommands; ++i) {
    const RunResult& r = running[i].Result();
    if (i % 4 == 0) {
      EXPECT_EQ(r.Describe(), "killed by signal 15 (SIGTERM) after the time limit") << i;
    } else {
      EXPECT_EQ(r.Describe(), "exited with 0") << i;
      EXPECT_EQ(r.out, std::to_string(i) + "\n");
    }
  }
  running.clear();
}

// The handle's own parts: the pidfd readable at the end, a wait with a
// limit, a look that never blocks, a caller's pipes, moves, and the
// destructor, which leaves no process and no zombie.
TEST_F(ProcessTest, HandleWaitsMovesAndEndsItsCommand) {
  RunOptions o;
  o.SetStdin(Input::kPipe);
  o.SetStdout(Output::kPipe);
  Process p = Process::Start({"tr", "a-z", "A-Z"}, o);
  ASSERT_GT(p.Pid(), 0);
  ASSERT_GE(p.PidFd(), 0);
  EXPECT_FALSE(p.Poll());
  EXPECT_FALSE(p.Wait(milliseconds(50)));
  EXPECT_EQ(p.Write("abc", 3), 3);
  p.Close(StdStream::kInput);
  EXPECT_EQ(p.Fd(StdStream::kInput), -1);
  std::string read;
  char chunk[64];
  for (;;) {
    struct pollfd out = {p.Fd(StdStream::kOutput), POLLIN, 0};
    poll(&out, 1, 10000);
    const ssize_t n = p.Read(StdStream::kOutput, chunk, sizeof(chunk));
    if (n <= 0 && n != -EAGAIN) break;
    if (n > 0) read.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(read, "ABC");
  EXPECT_TRUE(p.Wait(milliseconds(10000)));
  struct pollfd end = {p.PidFd(), POLLIN, 0};
  EXPECT_EQ(poll(&end, 1, 0), 1);
  EXPECT_EQ(p.Result().Describe(), "exited with 0");
  EXPECT_EQ(p.Read(StdStream::kError, chunk, 1), -EBADF);

  // Moved: the new handle has the command, the old one nothing.
  Process running = Process::Start({"sleep", "30"});
  const pid_t pid = running.Pid();
  Process moved = std::move(running);
  EXPECT_EQ(running.Pid(), 0);  // NOLINT(bugprone-use-after-move): what a moved-from handle shows
  EXPECT_EQ(moved.Pid(), pid);
  // Assigned over: the command it held is ended first.
  moved = Process::Start({"sleep", "30"});
  EXPECT_FALSE(ProcessAlive(pid));
  const pid_t second = moved.Pid();
  { const Process gone = std::move(moved); }
  EXPECT_FALSE(ProcessAlive(second));
  // A handle that never started: answers, and holds nothing.
  const Process none;
  EXPECT_EQ(none.Pid(), 0);
  EXPECT_FALSE(none.Result().started);
}

// What the command used, as the kernel counts it.
TEST_F(ProcessTest, ResourceUse) {
  const RunResult r = RunShellCommand(
      "i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done; head -c 8000000 /dev/zero "
      ">/dev/null");
  EXPECT_TRUE(r.Ok()) << r.Describe();
  EXPECT_GT(r.userTime + r.systemTime, std::chrono::microseconds(0));
  EXPECT_GT(r.peakMemory, 0u);
}

// The command ends with the calling process, however it ends, and not with
// the thread that started it; also when the caller executes another
// program, which ends every thread but the caller's, the one the kill is
// tied to among them (as the header says). Each case in a process of its
// own, which starts `sleep 30` (its pid written to a pipe) and then ends
// or executes as the case says; the command must be gone soon after.
TEST(ProcessCallerExit, CommandEndsWithTheCallerNotWithTheStartingThread) {
  enum class Then { kExits, kIsKilled, kExecutes };
  struct Case {
    const char* name;
    Then then;
  } cases[] = {{"caller exits", Then::kExits},
               {"caller killed", Then::kIsKilled},
               {"caller executes a program", Then::kExecutes}};
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      int report[2];
      ASSERT_EQ(pipe(report), 0);
      std::fflush(nullptr);
      const pid_t caller = fork();
      if (caller == 0) {
        close(report[0]);
        const SpawnSeams seams(path.forceFork);
        RunOptions o;
        o.SetKillOnCallerExit(true);
        Process p;
        // Started from a thread that ends at once.
        std::thread([&p, &o] { p = Process::Start({"sleep", "30"}, o); }).join();
        std::this_thread::sleep_for(milliseconds(200));
        const std::string line =
            std::to_string(p.Pid()) + " " + (ProcessAlive(p.Pid()) ? "alive" : "gone") + "\n";
        vantix_test::WriteAll(report[1], line);
        close(report[1]);
        if (c.then == Then::kIsKilled) pause();
        if (c.then == Then::kExecutes) execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(0);  // no destructor runs: only the kernel can end the command
      }
      close(report[1]);
      const std::string line = ReadLine(report[0]);
      close(report[0]);
      if (c.then == Then::kIsKilled) kill(caller, SIGKILL);
      if (c.then != Then::kExecutes) waitpid(caller, nullptr, 0);
      const pid_t command = static_cast<pid_t>(std::atoi(line.c_str()));
      ASSERT_GT(command, 0) << line;
      EXPECT_NE(line.find("alive"), std::string::npos) << "ended with its thread: " << line;
      EXPECT_TRUE(GoneSoon(command)) << "outlived its caller";
      if (c.then == Then::kExecutes) {
        EXPECT_TRUE(ProcessAlive(caller)) << "the caller's program ended too soon to tell";
        kill(caller, SIGKILL);
        waitpid(caller, nullptr, 0);
      }
    }
  }
}

// The caller dies just as the command's child arms the kill (its prctl
// held until then): the child must not run its program.
TEST(ProcessCallerExit, CallerGoneBeforeTheChildArmedTheKill) {
  const vantix_test::ScratchDir dir("vantix_orphan");
  const std::string marker = dir.Path("ran");
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::fflush(nullptr);
    const pid_t caller = fork();
    if (caller == 0) {
      close(report[0]);
      const SpawnSeams seams(path.forceFork);
      const int listener = vantix_test::HoldSystemCall(SYS_prctl);
      if (listener < 0) _exit(77);
      // The answerer: a process of its own, which kills the caller when the
      // child's prctl arrives, and only then lets the prctl go on.
      const pid_t self = getpid();
      if (fork() == 0) {
        struct pollfd held = {listener, POLLIN, 0};
        struct seccomp_notif call = {};
        if (poll(&held, 1, 10000) != 1 || ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
          kill(self, SIGKILL);
          _exit(1);
        }
        vantix_test::WriteAll(report[1], std::to_string(call.pid) + "\n");
        kill(self, SIGKILL);
        while (ProcessAlive(self)) usleep(1000);
        struct seccomp_notif_resp answer = {};
        answer.id = call.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
        _exit(0);
      }
      close(report[1]);
      RunOptions o;
      o.SetKillOnCallerExit(true);
      Process p = Process::Start({"touch", marker}, o);
      sleep(20);  // killed meanwhile
      _exit(0);
    }
    close(report[1]);
    const std::string line = ReadLine(report[0]);
    close(report[0]);
    const int status = vantix_test::ExitCodeOf(caller);
    if (status == 77) GTEST_SKIP() << "no seccomp listener here";
    const pid_t child = static_cast<pid_t>(std::atoi(line.c_str()));
    ASSERT_GT(child, 0) << line;
    EXPECT_TRUE(GoneSoon(child));
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the program ran after its caller was gone";
  }
}

// The thread the library keeps for the kill at the caller's end blocks
// every signal: a signal sent to the process never runs the caller's
// handler there, but waits for a thread of the caller's own.
TEST(ProcessCallerExit, TheLibrarysOwnThreadNeverRunsTheCallersHandlers) {
  static std::atomic<pid_t> gHandledOn{0};
  const int rc = RunInChild([] {
    struct sigaction sa = {};
    sa.sa_handler = [](int) { gHandledOn.store(static_cast<pid_t>(syscall(SYS_gettid))); };
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    RunOptions o;
    o.SetKillOnCallerExit(true);  // started from the library's own thread
    Process p = Process::Start({"sleep", "30"}, o);
    if (p.Pid() <= 0) return 10;
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    kill(getpid(), SIGUSR1);
    std::this_thread::sleep_for(milliseconds(100));
    if (gHandledOn.load() != 0) return 11;  // ran on a thread that does not block it
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    return gHandledOn.load() == static_cast<pid_t>(syscall(SYS_gettid)) ? 0 : 12;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vantix
