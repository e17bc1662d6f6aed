// The run engine and the process handle at their edges, as a hostile or
// careless caller meets them: a start that fails, a caller that ignores
// SIGCHLD or reaps in its handler, a command collected long after its end,
// a slow consumer, a full descriptor table, a FIFO, a terminal, a fork,
// memory that runs out, and a pipeline built from two handles. On
// both ways of starting a child, and leaving nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/exec_cmd.h>
#include <vantix/process.h>
#include <vantix/run_cmd.h>

#include "support/emulation.h"
#include "support/io.h"
#include "support/nothing_left.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"
#include "support/spawn_paths.h"

namespace vantix {
namespace {

using std::chrono::milliseconds;
using vantix_test::HasNoChildren;
using vantix_test::OpenFds;
using vantix_test::ProcessAlive;
using vantix_test::RunInChild;
using vantix_test::SecondsSince;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

class ProcessEdges : public vantix_test::NothingLeftTest {};

// A body run in a child that must not hang the suite when the fault it
// shows is there: it ends with SIGALRM (128 + 14) instead.
constexpr unsigned kHangAlarmSeconds = 30;
constexpr int kHung = 128 + SIGALRM;

// The lowest descriptor number not open now.
int LowestFree() {
  const int fd = dup(0);
  close(fd);
  return fd;
}

// What the caller does with SIGCHLD.
enum class Sigchld { kDefault, kIgnored, kNoZombies, kReapingHandler };

void ReapEverything(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

void SetSigchld(Sigchld how) {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  switch (how) {
    case Sigchld::kDefault: sa.sa_handler = SIG_DFL; break;
    case Sigchld::kIgnored: sa.sa_handler = SIG_IGN; break;
    case Sigchld::kNoZombies:
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = SA_NOCLDWAIT;
      break;
    case Sigchld::kReapingHandler:
      sa.sa_handler = ReapEverything;
      sa.sa_flags = SA_RESTART;
      break;
  }
  sigaction(SIGCHLD, &sa, nullptr);
}

// The pipes this process has open.
std::vector<std::string> OpenPipes() {
  std::vector<std::string> pipes;
  for (const auto& fd : OpenFds()) {
    if (fd.second.rfind("pipe:", 0) == 0) pipes.push_back(fd.second);
  }
  return pipes;
}

// A start that cannot run its program is told by Start itself, whatever
// the caller does with SIGCHLD: no process id, no descriptor, nothing to
// wait for, and the reason with its errno. (A regression once gave a
// caller that ignores SIGCHLD "started, ECHILD" for a missing program.)
TEST_F(ProcessEdges, AFailedStartIsToldByStartItself) {
  const std::string missingDir = dir_.Path("missing");
  const struct {
    const char* name;
    std::vector<std::string> argv;
    RunOptions options;
    int error;
    std::string text;
  } starts[] = {
      {"missing program",
       {"vx_no_such_program"},
       {},
       ENOENT,
       "cannot run 'vx_no_such_program': No such file or directory"},
      {"missing working directory",
       {"true"},
       [&] {
         RunOptions o;
         o.SetWorkDir(missingDir);
         return o;
       }(),
       ENOENT,
       "cannot change to directory '" + missingDir + "': No such file or directory"},
      {"refused options",
       {"true"},
       [] {
         RunOptions o;
         o.SetTimeout(milliseconds(-1));
         return o;
       }(),
       EINVAL,
       "negative timeout"},
  };
  const struct {
    const char* name;
    Sigchld how;
  } dispositions[] = {{"SIGCHLD at its default", Sigchld::kDefault},
                      {"SIGCHLD ignored", Sigchld::kIgnored},
                      {"SA_NOCLDWAIT", Sigchld::kNoZombies},
                      {"a handler that reaps every child", Sigchld::kReapingHandler}};
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    for (const auto& d : dispositions) {
      for (const auto& s : starts) {
        SCOPED_TRACE(std::string(path.name) + ", " + d.name + ", " + s.name);
        const int rc = RunInChild([&] {
          SetSigchld(d.how);
          const SpawnSeams seams(path.forceFork);
          const auto before = OpenFds();
          {
            Process p = Process::Start(s.argv, s.options);
            if (p.Pid() != 0 || p.PidFd() != -1) return 10;
            if (p.WaitingFor().count != 0 || p.Fd(StdStream::kOutput) != -1) return 11;
            if (p.Signal(0) != ESRCH) return 12;
            if (OpenFds() != before) return 13;
            const RunResult& r = p.Result();
            if (r.started || r.error != s.error || r.errorText != s.text) {
              std::fprintf(stderr, "handle: %d %s\n", r.error, r.Describe().c_str());
              return 14;
            }
            if (!p.Poll() || p.Result().errorText != s.text) return 15;
          }
          const RunResult r = RunCommand(s.argv, s.options);
          if (r.started || r.error != s.error || r.errorText != s.text) {
            std::fprintf(stderr, "RunCommand: %d %s\n", r.error, r.Describe().c_str());
            return 16;
          }
          return OpenFds() == before && HasNoChildren() ? 0 : 17;
        });
        EXPECT_EQ(rc, 0);
      }
    }
  }
  const Process none;
  EXPECT_EQ(none.Result().Describe(), "not started: no command");
}

// A command that runs says so, and once its run is over the handle holds
// none of the pipes it served, though a process the command left behind
// still holds their other ends.
TEST_F(ProcessEdges, ARunningCommandSaysSoAndItsPipesGoAtItsEnd) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    const std::vector<std::string> pipesBefore = OpenPipes();
    RunOptions o;
    o.SetInputBytes("in");
    Process p = Process::StartShell("cat; sleep 0.2; echo err >&2; sleep 30 & echo \" $!\"", o);
    EXPECT_TRUE(p.Result().started);
    EXPECT_EQ(p.Result().Describe(), "running");
    const RunResult& r = p.Serve();
    EXPECT_EQ(r.Describe(), "exited with 0");
    EXPECT_EQ(r.errOut, "err\n");
    EXPECT_EQ(r.out.rfind("in ", 0), 0u) << r.out;
    EXPECT_EQ(OpenPipes(), pipesBefore);
    EXPECT_EQ(p.Fd(StdStream::kOutput), -1);
    const pid_t leftBehind = static_cast<pid_t>(std::atoi(r.out.c_str() + 3));
    ASSERT_GT(leftBehind, 0);
    kill(leftBehind, SIGKILL);
  }
}

// The time limit and a cancel apply to what the command did, not to when
// the caller looked: one that ended within its limit, collected long
// after, ended on its own (and its background processes live on), as
// does one cancelled after its own end.
TEST_F(ProcessEdges, ACommandCollectedLateEndedOnItsOwn) {
  struct Case {
    const char* name;
    bool cancelAfterItsEnd;
  } cases[] = {{"collected after its time limit", false}, {"cancelled after its own end", true}};
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      RunOptions o;
      o.SetTimeout(milliseconds(300));
      o.SetKillProcessGroup(true);
      Process p = Process::StartShell("sleep 30 >/dev/null 2>&1 & echo $!", o);
      ASSERT_GT(p.Pid(), 0);
      // It ends on its own; the caller looks only well past its limit.
      const std::string stat = "/proc/" + std::to_string(p.Pid()) + "/stat";
      const auto t0 = std::chrono::steady_clock::now();
      while (vantix_test::TaskState(stat) != 'Z' && SecondsSince(t0) < 10) usleep(1000);
      std::this_thread::sleep_for(milliseconds(600));
      if (c.cancelAfterItsEnd) p.Terminate();
      const RunResult& r = p.Serve();
      EXPECT_EQ(r.Describe(), "exited with 0");
      EXPECT_TRUE(r.Ok());
      const pid_t background = static_cast<pid_t>(std::atoi(r.out.c_str()));
      ASSERT_GT(background, 0) << r.out;
      EXPECT_TRUE(ProcessAlive(background)) << "its background process was killed";
      kill(background, SIGKILL);
    }
  }
}

// A consumer slower than its producer: the time limit and a cancel's
// SIGKILL still come (a run once read on for as long as the command kept
// the pipe full). Each chunk takes the callback 10 ms; the command writes
// far faster.
TEST_F(ProcessEdges, TheLimitAndTheCancelHoldAgainstASlowConsumer) {
  struct Case {
    const char* name;
    const char* shell;
    bool cancel;
    const char* described;
  } cases[] = {
      {"time limit", "exec yes", false, "killed by signal 15 (SIGTERM) after the time limit"},
      {"cancel of a command that ignores SIGTERM", "trap '' TERM; yes", true,
       "killed by signal 9 (SIGKILL) when cancelled"},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      const auto t0 = std::chrono::steady_clock::now();
      std::atomic<bool> gotOutput{false};
      RunOptions o;
      if (!c.cancel) o.SetTimeout(milliseconds(300));
      o.SetKillGrace(milliseconds(200));
      o.SetOnOutput([&](StdStream, std::string_view) {
        gotOutput.store(true);
        std::this_thread::sleep_for(milliseconds(10));
        return SecondsSince(t0) < 20;  // a stop of its own where the fault is there
      });
      Process p = Process::StartShell(c.shell, o);
      std::thread canceller;
      if (c.cancel) {
        canceller = std::thread([&] {
          while (!gotOutput.load()) std::this_thread::sleep_for(milliseconds(5));
          p.Terminate();
        });
      }
      const RunResult& r = p.Serve();
      if (canceller.joinable()) canceller.join();
      EXPECT_EQ(r.Describe(), c.described);
      EXPECT_LT(SecondsSince(t0), 15.0);
    }
  }
}

// Terminate() from another thread wakes a wait even where no descriptor
// was left for the wakeup: the cancel's SIGKILL comes after the grace.
TEST_F(ProcessEdges, ACancelWithoutADescriptorForTheWakeup) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const int rc = RunInChild([&path] {
      const SpawnSeams seams(path.forceFork);
      std::atomic<bool> ready{false};
      RunOptions o;
      o.SetKillGrace(milliseconds(200));
      o.SetKillProcessGroup(true);
      o.SetOnOutput([&ready](StdStream, std::string_view) {
        ready.store(true);
        return true;
      });
      Process p = Process::StartShell("trap '' TERM; echo ready; sleep 30 & wait; wait", o);
      if (p.Pid() <= 0) return 10;
      // The other thread runs before the table is full: a sanitizer's own
      // checks at a thread's start need descriptors too.
      std::atomic<bool> running{false}, full{false};
      std::thread canceller([&] {
        running.store(true);
        while (!full.load() || !ready.load()) std::this_thread::sleep_for(milliseconds(5));
        p.Terminate();
      });
      while (!running.load()) std::this_thread::sleep_for(milliseconds(1));
      const bool filled = vantix_test::LeaveFreeDescriptors(0);
      full.store(true);
      if (!filled) {
        ready.store(true);
        canceller.join();
        return 11;
      }
      const bool over = p.Wait(milliseconds(20000));
      canceller.join();
      if (!over) return 12;
      return p.Result().Describe() == "killed by signal 9 (SIGKILL) when cancelled" ? 0 : 13;
    });
    EXPECT_EQ(rc, 0);
  }
}

// Limits below zero, down to the least a milliseconds holds, only look.
TEST_F(ProcessEdges, AWaitWithANegativeLimitOnlyLooks) {
  Process p = Process::Start({"sleep", "30"});
  ASSERT_GT(p.Pid(), 0);
  for (const milliseconds limit :
       {milliseconds::min(), milliseconds(-10000000000000LL), milliseconds(-1)}) {
    SCOPED_TRACE(limit.count());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.Wait(limit));
    EXPECT_LT(SecondsSince(t0), 5.0);
  }
}

// Nothing a caller can pass makes the start block, overflow, or take a
// controlling terminal. Each case in a child with an alarm of its own.
TEST_F(ProcessEdges, TheStartNeverBlocksOverflowsOrTakesATerminal) {
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct rlimit files;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::function<void(RunOptions&)> set;
    std::string described;
  } cases[] = {
      {"output to a FIFO without a reader",
       {"true"},
       [&](RunOptions& o) { o.SetStdout(Output::File(fifo)); },
       "not started: cannot open '" + fifo + "': No such device or address"},
      {"input from a FIFO without a writer",
       {"cat"},
       [&](RunOptions& o) { o.SetStdin(Input::File(fifo)); },
       "exited with 0"},
      {"a descriptor passed at the largest number",
       {"true"},
       [](RunOptions& o) {
         o.SetPassFds({{2, INT_MAX}});
       },
       "not started: descriptor 2 cannot be passed as 2147483647: not below the descriptor "
       "limit (" +
           std::to_string(files.rlim_cur) + ")"},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      const int rc = RunInChild([&] {
        alarm(kHangAlarmSeconds);
        const SpawnSeams seams(path.forceFork);
        RunOptions o;
        c.set(o);
        const RunResult r = RunCommand(c.argv, o);
        if (r.Describe() != c.described) {
          std::fprintf(stderr, "%s\n", r.Describe().c_str());
          return 10;
        }
        return 0;
      });
      EXPECT_EQ(rc, 0) << (rc == kHung ? "the start blocked" : "");
    }
  }

  // A session leader without a terminal (a daemon) that gives a command a
  // terminal as its input keeps having none.
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const int rc = RunInChild([&path] {
      if (setsid() < 0) return 10;
      const int master = posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 77;
      const SpawnSeams seams(path.forceFork);
      RunOptions o;
      o.SetStdin(Input::File(ptsname(master)));
      if (!RunCommand({"true"}, o).Ok()) return 11;
      const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
      if (tty >= 0) return 12;  // the caller took the terminal as its own
      return errno == ENXIO ? 0 : 13;
    });
    if (rc == 77) GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(rc, 0);
  }
}

// Descriptors passed at the very numbers the start would use for its own
// channel to the child: the child's report of a failed exec still reaches
// the caller, and nothing reaches the passed descriptor.
TEST_F(ProcessEdges, APassedDescriptorNeverTakesTheStartsOwnChannel) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    int sock[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock), 0);
    RunOptions o;
    const int first = LowestFree();
    for (int n = first; n < first + 8; ++n) o.PassFd(sock[1], n);
    const RunResult r = RunCommand({"vx_no_such_program"}, o);
    EXPECT_EQ(r.Describe(),
              "not started: cannot run 'vx_no_such_program': No such file or "
              "directory");
    char byte;
    EXPECT_EQ(recv(sock[0], &byte, 1, MSG_DONTWAIT), -1) << "the report reached the descriptor";
    close(sock[0]);
    close(sock[1]);
  }
}

// Two descriptors passed at numbers that their own copies would take:
// each reaches the command at its number, none in the other's place.
TEST_F(ProcessEdges, PassedDescriptorsThatTradeNumbers) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    int a[2], b[2];
    ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
    // Every stream inherited, so that the start opens nothing before it
    // copies the passed descriptors to the lowest free numbers.
    const int n = LowestFree();
    RunOptions o;
    o.SetStdout(Output::kInherit);
    o.SetStderr(Output::kInherit);
    o.SetPassFds({{a[1], n + 1}, {b[1], n}});
    const std::string shell =
        "echo A >&" + std::to_string(n + 1) + "; echo B >&" + std::to_string(n);
    EXPECT_TRUE(RunShellCommand(shell, o).Ok());
    close(a[1]);
    close(b[1]);
    EXPECT_EQ(vantix_test::ReadAll(a[0]), "A\n");
    EXPECT_EQ(vantix_test::ReadAll(b[0]), "B\n");
    close(a[0]);
    close(b[0]);
  }
}

// A handle copied into a forked child of the caller: whatever the child
// does with its copy (signals, waits, cancels, destroys it, or exits with
// it in a static owner), the parent's command runs on, the parent's to end.
TEST_F(ProcessEdges, AHandleInAForkedChildLeavesTheCommandAlone) {
  static std::unique_ptr<Process> gOwned;
  struct Case {
    const char* name;
    bool exitWithStaticOwner;
  } cases[] = {{"the copy destroyed", false}, {"exit() with the copy in a static owner", true}};
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      RunOptions o;
      o.SetKillProcessGroup(true);
      gOwned = std::make_unique<Process>(Process::Start({"sleep", "30"}, o));
      const pid_t command = gOwned->Pid();
      ASSERT_GT(command, 0);
      const int rc = RunInChild([&c] {
        if (gOwned->Signal(SIGKILL) != ESRCH) return 10;
        gOwned->Terminate();
        if (!gOwned->Wait(milliseconds(100))) return 11;
        if (gOwned->Result().error != ECHILD) return 12;
        if (c.exitWithStaticOwner) std::exit(0);
        gOwned.reset();
        return 0;
      });
      EXPECT_EQ(rc, 0);
      std::this_thread::sleep_for(milliseconds(100));
      EXPECT_TRUE(ProcessAlive(command)) << "the child's copy ended the command";
      gOwned->Terminate();
      EXPECT_EQ(gOwned->Serve().Describe(), "killed by signal 15 (SIGTERM) when cancelled");
      gOwned.reset();
    }
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Leaves this process's heap without an area of 64 KiB or more and no way
// to grow, and `room` bytes free in pieces of 4 KiB: an allocation of 64
// KiB fails, small ones succeed. For a body run in a child (see
// RunInChild). False when it cannot be set.
bool ExhaustHeapLeaving(size_t room) {
  constexpr size_t kPiece = 4096;  // too large for the allocator's per-size caches
  if (!vantix_test::LimitAddressSpace(4 << 20)) return false;
  static std::vector<void*> taken;  // kept for the child's life
  taken.reserve(1 << 14);
  // The pieces to give back, taken first, one after another; then every
  // area of 64 KiB, then every piece left.
  const size_t given = room / kPiece;
  for (size_t i = 0; i < 2 * given + 1; ++i) {
    void* b = std::malloc(kPiece);
    if (b == nullptr) return false;
    taken.push_back(b);
  }
  for (const size_t block : {size_t{64} << 10, kPiece}) {
    while (taken.size() < taken.capacity()) {
      void* b = std::malloc(block);
      if (b == nullptr) break;
      taken.push_back(b);
    }
  }
  if (taken.size() == taken.capacity()) return false;
  // Every other one of the first pieces: no two freed ones touch, so none
  // merge into a larger area.
  for (size_t i = 0; i < given; ++i) {
    std::free(taken[2 * i + 1]);
    taken[2 * i + 1] = nullptr;
  }
  return true;
}

// Memory that runs out is a result, never an exception: a capture larger
// than memory allows is cut and says so while the command is still waited
// for; ExecuteCmd runs its command, and keeps its short output, where no
// 64 KiB area can be had; a handle starts, and a command without output
// is not cut, or the handle says why not.
TEST_F(ProcessEdges, MemoryThatRunsOutIsAResult) {
  if (kAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer ends the program at an allocation past the limit";
  if (vantix_test::UnderEmulation())
    GTEST_SKIP() << "the emulator's own memory counts against the limit";
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    int rc = RunInChild([&path] {
      const SpawnSeams seams(path.forceFork);
      if (!RunShellCommand("true").Ok()) return 10;  // what a run allocates once, first
      const auto before = OpenFds();
      // Room for a few MiB of the output, not for all 256 MiB of it.
      if (!vantix_test::LimitAddressSpace(64 << 20)) return 11;
      try {
        const RunResult r = RunShellCommand("head -c 268435456 /dev/zero");
        if (r.Describe() != "exited with 0; standard output cut: out of memory") {
          std::fprintf(stderr, "%s\n", r.Describe().c_str());
          return 12;
        }
        if (!r.outTruncated || r.error != ENOMEM || r.out.empty()) return 13;
      } catch (const std::bad_alloc&) {
        return 14;
      }
      return HasNoChildren() && OpenFds() == before ? 0 : 15;
    });
    EXPECT_EQ(rc, 0);

    rc = RunInChild([&path] {
      const SpawnSeams seams(path.forceFork);
      std::string text;
      if (ExecuteCmd("exit 0", text)) return 10;  // what a run allocates once, first
      if (!ExhaustHeapLeaving(48 << 10)) return 77;
      if (void* probe = std::malloc(64 << 10)) {
        std::free(probe);
        return 77;  // a 64 KiB area can still be had: nothing to show
      }
      try {
        const bool failed = ExecuteCmd("echo kept; exit 3", text);
        if (!failed || text != "execute cmd failed: [3],kept\n") {
          std::fprintf(stderr, "%s\n", text.c_str());
          return 11;
        }
        Process p = Process::Start({"true"});
        if (p.Result().started ? !p.Serve().Ok() : p.Result().error != ENOMEM) {
          std::fprintf(stderr, "%s\n", p.Result().Describe().c_str());
          return 12;
        }
      } catch (const std::bad_alloc&) {
        return 13;
      }
      return HasNoChildren() ? 0 : 14;
    });
    if (rc == 77) GTEST_SKIP() << "the heap could not be brought to its limit here";
    EXPECT_EQ(rc, 0);
  }
}

// What onOutput throws leaves the call that served the run: RunCommand's
// command is killed and reaped first; a handle's run goes on at the next
// call.
TEST_F(ProcessEdges, AnOnOutputThatThrows) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    int calls = 0;
    std::string got;
    RunOptions o;
    o.SetOnOutput([&](StdStream, std::string_view chunk) -> bool {
      got.append(chunk);
      if (++calls == 1) throw std::runtime_error("consumer failed");
      return true;
    });
    EXPECT_THROW((void)RunShellCommand("echo one; exec sleep 30", o), std::runtime_error);
    EXPECT_EQ(got, "one\n");

    calls = 0;
    got.clear();
    Process p = Process::StartShell("echo one; sleep 0.2; echo two", o);
    EXPECT_THROW(p.Serve(), std::runtime_error);
    EXPECT_EQ(p.Serve().Describe(), "exited with 0");
    EXPECT_EQ(got, "one\ntwo\n");
  }
}

// A pipeline built by hand from handles: one command's kPipe output given
// to the next as its input. The next command gets a standard input it can
// read as any program expects (blocking), whatever the caller does with
// its own end; every byte arrives, every time.
TEST_F(ProcessEdges, HandlesChainedIntoAPipeline) {
  const bool slow = vantix_test::UnderEmulation();
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    RunOptions piped;
    piped.SetStdout(Output::kPipe);
    for (int i = 0; i < (slow ? 20 : 200); ++i) {
      Process a = Process::Start({"printf", "abc"}, piped);
      RunOptions o;
      o.SetStdin(Input::Descriptor(a.Fd(StdStream::kOutput)));
      Process b = Process::Start({"tr", "a-z", "A-Z"}, o);
      a.Close(StdStream::kOutput);
      const RunResult& r = b.Serve();
      ASSERT_EQ(r.Describe() + " " + r.out + r.errOut, "exited with 0 ABC") << "run " << i;
      ASSERT_TRUE(a.Serve().Ok());
    }
    for (int i = 0; i < (slow ? 3 : 20); ++i) {
      Process head = Process::Start({"head", "-c", "16777216", "/dev/zero"}, piped);
      RunOptions middle = piped;
      middle.SetStdin(Input::Descriptor(head.Fd(StdStream::kOutput)));
      Process cat = Process::Start({"cat"}, middle);
      head.Close(StdStream::kOutput);
      RunOptions last;
      last.SetStdin(Input::Descriptor(cat.Fd(StdStream::kOutput)));
      Process wc = Process::Start({"wc", "-c"}, last);
      cat.Close(StdStream::kOutput);
      const RunResult& r = wc.Serve();
      ASSERT_EQ(r.Describe() + " " + r.out + r.errOut, "exited with 0 16777216\n") << "run " << i;
      ASSERT_TRUE(cat.Serve().Ok()) << cat.Result().Describe() << cat.Result().errOut;
      ASSERT_TRUE(head.Serve().Ok());
    }
  }
}

}  // namespace
}  // namespace vantix
