// A command on a terminal of its own (RunOptions::SetTerminal): what the
// command sees (a terminal on the chosen streams, its session's
// controlling terminal, its size and mode), what the run reads and types
// on it, a prompt on /dev/tty answered and a resize, through a Process;
// and the options refused. On both ways of starting a child, leaving
// nothing.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/process.h>
#include <vantix/run_cmd.h>

#include "support/io.h"
#include "support/nothing_left.h"
#include "support/spawn_paths.h"

namespace vantix {
namespace {

using std::chrono::milliseconds;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

class RunTerminal : public vantix_test::NothingLeftTest {};

// A bound no healthy run comes near, loaded, under a sanitizer or an
// emulator: runs that hang end with it rather than hold the suite.
constexpr std::chrono::seconds kBound(60);

// The standard streams on the terminal, with the run's time limit.
RunOptions OnTerminal() {
  RunOptions o;
  o.SetTimeout(kBound).SetStdin(Input::kTerminal).SetStdout(Output::kTerminal);
  return o;
}

// What a terminal shows, with its "\r\n" as "\n".
std::string Lines(std::string shown) {
  shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
  return shown;
}

// Lines as a terminal in cooked mode shows them, "\n" as "\r\n".
std::string OnScreen(const std::string& lines) {
  std::string shown;
  for (const char c : lines) shown += c == '\n' ? "\r\n" : std::string(1, c);
  return shown;
}

// Serves p until what its terminal showed holds text, or its run is over,
// or kBound has passed: whether it holds it.
bool ServeUntilShown(Process& p, const std::string& text) {
  const auto giveUp = std::chrono::steady_clock::now() + kBound;
  while (p.Result().out.find(text) == std::string::npos) {
    if (p.Wait(milliseconds(100)) || std::chrono::steady_clock::now() > giveUp)
      return p.Result().out.find(text) != std::string::npos;
  }
  return true;
}

// The command's own terminal: a pseudo-terminal's slave on its streams,
// and its session's controlling terminal (ps names it; "?" is none).
TEST_F(RunTerminal, TheCommandHasATerminalOfItsOwn) {
  const bool hasPs = !FindProgram("ps").empty();
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    SCOPED_TRACE(path.name);
    const RunResult tty = RunCommand({"tty"}, OnTerminal());
    EXPECT_TRUE(tty.Ok()) << tty.Describe();
    EXPECT_EQ(tty.out.rfind("/dev/pts/", 0), 0u) << tty.out;
    // Session leader, and its terminal the controlling one.
    const RunResult session = RunShellCommand(
        "[ $(cut -d' ' -f6 /proc/$$/stat) = $$ ] && echo leads; ps -o tty= -p $$ || echo no ps",
        OnTerminal());
    EXPECT_TRUE(session.Ok()) << session.Describe();
    const std::string lines = Lines(session.out);
    EXPECT_EQ(lines.rfind("leads\n", 0), 0u) << lines;
    if (hasPs) {
      const std::string controlling = lines.substr(lines.find('\n') + 1);
      EXPECT_EQ(controlling.find_first_not_of(' '), controlling.find("pts/")) << controlling;
    }
  }
  if (!hasPs) GTEST_SKIP() << "no ps here to name the controlling terminal";
}

// isatty holds for the streams set to kTerminal and no other; /dev/tty
// reaches the terminal whichever they are, and what it shows is the run's
// output, as is standard output when it is the terminal.
TEST_F(RunTerminal, OnlyTheChosenStreamsAreTheTerminal) {
  const std::string file = dir_.Path("out");
  enum Where { kNot, kTerm, kMerged };
  struct Case {
    Where in, out, err;
    std::string listed;
  };
  const Case cases[] = {
      {kTerm, kNot, kNot, "0\n"},
      {kNot, kTerm, kNot, "1\n"},
      {kNot, kNot, kTerm, "2\n"},
      {kTerm, kTerm, kNot, "0\n1\n"},
      {kTerm, kTerm, kTerm, "0\n1\n2\n"},
      {kNot, kTerm, kMerged, "1\n2\n"},
      {kNot, kNot, kNot, ""},  // SetTerminal alone: /dev/tty only
  };
  const std::string line = "for f in 0 1 2; do test -t $f && echo $f; done; echo shown >/dev/tty";
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", listed " + c.listed);
      RunOptions o;
      o.SetTimeout(kBound).SetTerminal(true).SetStdin(c.in == kTerm ? Input::kTerminal
                                                                    : Input::kNull);
      o.SetStdout(c.out == kTerm ? Output(Output::kTerminal) : Output::File(file));
      o.SetStderr(c.err == kTerm     ? Output(Output::kTerminal)
                  : c.err == kMerged ? Output(Output::kMerge)
                                     : Output(Output::kCapture));
      const RunResult r = RunShellCommand(line, o);
      EXPECT_TRUE(r.Ok()) << r.Describe();
      if (c.out == kTerm) {
        EXPECT_EQ(r.out, OnScreen(c.listed + "shown\n"));
      } else {
        EXPECT_EQ(vantix_test::ReadFile(file), c.listed);
        EXPECT_EQ(r.out, "shown\r\n");
      }
      EXPECT_EQ(r.errOut, "");
    }
  }
}

// The window size the command starts with, as asked for or 24x80.
TEST_F(RunTerminal, TheCommandStartsWithTheWindowSizeAskedFor) {
  struct Case {
    std::function<void(RunOptions&)> set;
    std::string shown;
  };
  const Case cases[] = {
      {[](RunOptions&) {}, "24 80\r\n"},
      {[](RunOptions& o) { o.SetTerminalSize(33, 101); }, "33 101\r\n"},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.shown);
      RunOptions o = OnTerminal();
      c.set(o);
      const RunResult r = RunCommand({"stty", "size"}, o);
      EXPECT_TRUE(r.Ok()) << r.Describe();
      EXPECT_EQ(r.out, c.shown);
    }
  }
}

// The mode the terminal starts in, seen in what typed input does: cooked
// echoes it and shows newlines as "\r\n", without echo only the latter;
// raw passes both ways unchanged, echoing only when asked to.
TEST_F(RunTerminal, TheModeShapesWhatIsTypedAndShown) {
  struct Case {
    const char* name;
    std::function<void(RunOptions&)> set;
    std::string shown;
  };
  const Case cases[] = {
      {"cooked", [](RunOptions&) {}, "abc\r\n[abc]\r\n"},
      {"cooked without echo", [](RunOptions& o) { o.SetTerminalEcho(false); }, "[abc]\r\n"},
      {"raw", [](RunOptions& o) { o.SetTerminalRaw(true); }, "[abc]\n"},
      {"raw with echo", [](RunOptions& o) { o.SetTerminalRaw(true).SetTerminalEcho(true); },
       "abc\n[abc]\n"},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      RunOptions o = OnTerminal();
      o.SetInputBytes("abc\n");
      c.set(o);
      const RunResult r = RunShellCommand("read -r x; echo \"[$x]\"", o);
      EXPECT_TRUE(r.Ok()) << r.Describe();
      EXPECT_EQ(r.out, c.shown);
    }
  }
}

// Input bytes reach a command that reads to its end: typed on the
// terminal, which needs the end-of-file key, or through a pipe beside it.
// Its output is handed to onOutput as standard output.
TEST_F(RunTerminal, RunCommandFeedsInputAndReadsTheTerminal) {
  struct Case {
    const char* name;
    Input in;
    std::string input;
  };
  const Case cases[] = {
      {"typed, ended by VEOF", Input::kTerminal, "one\ntwo\n\x04"},
      {"through a pipe", Input::kInherit, "one\ntwo\n"},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      RunOptions o = OnTerminal();
      o.SetStdin(c.in).SetInputBytes(c.input).SetTerminalEcho(false);
      const RunResult r = RunCommand({"cat"}, o);
      EXPECT_TRUE(r.Ok()) << r.Describe();
      EXPECT_EQ(r.out, "one\r\ntwo\r\n");
      std::string handed;
      bool onlyOutput = true;
      o.SetOnOutput([&](StdStream stream, std::string_view chunk) {
        onlyOutput = onlyOutput && stream == StdStream::kOutput;
        handed.append(chunk);
        return true;
      });
      const RunResult streamed = RunCommand({"cat"}, o);
      EXPECT_TRUE(streamed.Ok()) << streamed.Describe();
      EXPECT_EQ(handed, "one\r\ntwo\r\n");
      EXPECT_TRUE(onlyOutput);
      EXPECT_EQ(streamed.out, "");
    }
  }
}

// A password prompt on /dev/tty, the command's standard input elsewhere:
// the prompt shows in the output, the answer is typed with WriteTerminal
// (and echoed, in cooked mode). The master is what the run waits on, and
// is closed with the run's end.
TEST_F(RunTerminal, APromptOnTheTerminalIsAnsweredThroughWriteTerminal) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    SCOPED_TRACE(path.name);
    RunOptions o = OnTerminal();
    o.SetStdin(Input::kNull);
    Process p = Process::StartShell(
        "printf 'Password: ' >/dev/tty; read -r pw </dev/tty; echo \"got $pw\"", o);
    ASSERT_TRUE(p.Result().started) << p.Result().Describe();
    const int master = p.TerminalFd();
    ASSERT_GE(master, 0);
    EXPECT_NE(fcntl(master, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(master, F_GETFD) & FD_CLOEXEC, 0);
    const Process::Waits waits = p.WaitingFor();
    EXPECT_TRUE(std::any_of(waits.fds, waits.fds + waits.count, [&](const pollfd& w) {
      return w.fd == master && (w.events & POLLIN) != 0;
    }));
    ASSERT_TRUE(ServeUntilShown(p, "Password: ")) << p.Result().out;
    EXPECT_EQ(p.WriteTerminal("secret\n", 7), 7);
    EXPECT_TRUE(p.Wait(kBound));
    EXPECT_TRUE(p.Result().Ok()) << p.Result().Describe();
    EXPECT_EQ(p.Result().out, "Password: secret\r\ngot secret\r\n");
    EXPECT_EQ(p.TerminalFd(), -1);
    EXPECT_EQ(p.WriteTerminal("x", 1), -EBADF);
    EXPECT_EQ(p.ResizeTerminal(10, 10), EBADF);
  }
  Process plain = Process::Start({"true"});
  EXPECT_EQ(plain.TerminalFd(), -1);
  EXPECT_EQ(plain.WriteTerminal("x", 1), -EBADF);
  EXPECT_EQ(plain.ResizeTerminal(10, 10), EBADF);
  plain.Serve();
}

// A resize reaches the command as SIGWINCH, with the new size; one that
// still runs when the handle goes leaves nothing behind.
TEST_F(RunTerminal, AResizeReachesTheCommandAsSigwinch) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    SCOPED_TRACE(path.name);
    Process p = Process::StartShell(
        "trap 'stty size; exit 0' WINCH; echo ready; while :; do sleep 0.1; done", OnTerminal());
    ASSERT_TRUE(ServeUntilShown(p, "ready\r\n")) << p.Result().out;
    EXPECT_EQ(p.ResizeTerminal(50, 132), 0);
    EXPECT_TRUE(p.Wait(kBound));
    EXPECT_TRUE(p.Result().Ok()) << p.Result().Describe();
    EXPECT_EQ(p.Result().out, "ready\r\n50 132\r\n");

    Process left = Process::StartShell("echo ready; exec sleep 60", OnTerminal());
    ASSERT_TRUE(ServeUntilShown(left, "ready")) << left.Result().out;
  }
}

// What is refused, before anything starts: a process group beside the
// session a terminal needs, and standard output a pipe beside the
// terminal, whose bytes are the output.
TEST_F(RunTerminal, ClashingOptionsAreRefused) {
  const std::string pipeBeside =
      "standard output is a pipe beside a terminal, whose bytes are the output: make it "
      "Output::kTerminal, or send it where the run reads nothing";
  struct Case {
    const char* name;
    std::function<void(RunOptions&)> set;
    std::string text;
  };
  const Case cases[] = {
      {"a process group", [](RunOptions& o) { o.SetStdout(Output::kTerminal).SetProcessGroup(0); },
       "a terminal and a process group both asked for"},
      {"captured output", [](RunOptions& o) { o.SetTerminal(true); }, pipeBeside},
      {"captured output, the terminal on standard error",
       [](RunOptions& o) { o.SetStderr(Output::kTerminal); }, pipeBeside},
      {"a pipe of the caller's",
       [](RunOptions& o) { o.SetStdin(Input::kTerminal).SetStdout(Output::kPipe); }, pipeBeside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    c.set(o);
    EXPECT_TRUE(o.Terminal());
    const Process p = Process::Start({"true"}, o);
    EXPECT_FALSE(p.Result().started);
    EXPECT_EQ(p.Result().error, EINVAL);
    EXPECT_EQ(p.Result().errorText, c.text);
    EXPECT_EQ(p.Pid(), 0);
  }
  // A process group's leader may still be killed whole: it leads its
  // session's.
  RunOptions o = OnTerminal();
  o.SetKillProcessGroup(true);
  const RunResult r = RunShellCommand("[ $(cut -d' ' -f5 /proc/$$/stat) = $$ ] && echo leads", o);
  EXPECT_TRUE(r.Ok()) << r.Describe();
  EXPECT_EQ(r.out, "leads\r\n");
}

}  // namespace
}  // namespace vantix
