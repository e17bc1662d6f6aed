// vantix::AsioProcess, a Process served by an asio executor: its end
// through each kind of completion, output as it arrives, a cancel and the
// time limit, many commands on one io_context, reads of a kPipe stream,
// and an adapter or an io_context that goes first, leaving nothing and
// closing no descriptor twice.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <vantix/process.h>
#include <vantix/process_asio.h>

#include "support/emulation.h"
#include "support/nothing_left.h"
#include "support/process_util.h"
#include "support/spawn_paths.h"

namespace vantix {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using std::chrono::milliseconds;
using vantix_test::ProcessAlive;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;

class AsioProcessTest : public vantix_test::NothingLeftTest {};

// What one async_wait gave.
struct Ended {
  bool called = false;
  error_code ec;
  RunResult result;
};

auto Into(Ended& ended) {
  return [&ended](error_code ec, RunResult r) {
    ended.called = true;
    ended.ec = ec;
    ended.result = std::move(r);
  };
}

// Waits up to 10 s for pid to be gone.
bool GoneSoon(pid_t pid) {
  const auto t0 = std::chrono::steady_clock::now();
  while (ProcessAlive(pid)) {
    if (vantix_test::SecondsSince(t0) > 10) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// Whether fd is an open descriptor.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A run's end with a callback, including a command that never started
// (over at once) and one that ends before the adapter takes it.
TEST_F(AsioProcessTest, EndsWithACallback) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* described;
    const char* out;
  } cases[] = {
      {"exits", {"sh", "-c", "echo hi; echo err >&2; exit 3"}, "exited with 3", "hi\n"},
      {"never starts", {"/nonexistent/frob"}, nullptr, ""},
      {"ends at once", {"true"}, "exited with 0", ""},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      asio::io_context io;
      Process started = Process::Start(c.argv);
      if (c.described != nullptr) {
        ASSERT_GT(started.Pid(), 0);
      }
      AsioProcess p(io.get_executor(), std::move(started));
      Ended ended;
      p.async_wait(Into(ended));
      EXPECT_FALSE(ended.called) << "completed inside async_wait";
      io.run();
      ASSERT_TRUE(ended.called);
      EXPECT_FALSE(ended.ec);
      if (c.described == nullptr) {
        EXPECT_FALSE(ended.result.started);
        EXPECT_NE(ended.result.error, 0);
      } else {
        EXPECT_EQ(ended.result.Describe(), c.described);
      }
      EXPECT_EQ(ended.result.out, c.out);
      EXPECT_EQ(p.Get().Result().Describe(), ended.result.Describe());
    }
  }
}

// use_future, waited for by a thread other than the one running the
// io_context; and a second wait once the run is over completes too.
TEST_F(AsioProcessTest, UseFutureFromAnotherThread) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  {
    AsioProcess p(io.get_executor(), Process::StartShell("sleep 0.2; echo done"));
    std::future<RunResult> end = p.async_wait(asio::use_future);
    ASSERT_EQ(end.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const RunResult r = end.get();
    EXPECT_EQ(r.Describe(), "exited with 0");
    EXPECT_EQ(r.out, "done\n");
    std::future<RunResult> again = p.async_wait(asio::use_future);
    ASSERT_EQ(again.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(again.get().out, "done\n");
  }
  work.reset();
  runner.join();
}

// Output reaches onOutput as it arrives, on the thread that runs the
// io_context, before the run is over.
TEST_F(AsioProcessTest, OutputAsItArrives) {
  asio::io_context io;
  std::string got;
  bool firstBeforeEnd = false;
  bool onIoThread = true;
  Ended ended;
  std::thread::id ioThread;
  RunOptions o;
  o.SetOnOutput([&](StdStream s, std::string_view chunk) {
    if (s == StdStream::kOutput && got.empty()) firstBeforeEnd = !ended.called;
    onIoThread = onIoThread && std::this_thread::get_id() == ioThread;
    got.append(chunk);
    return true;
  });
  AsioProcess p(io.get_executor(), Process::StartShell("echo first; sleep 1; echo second", o));
  p.async_wait(Into(ended));
  std::thread runner([&] {
    ioThread = std::this_thread::get_id();
    io.run();
  });
  runner.join();
  ASSERT_TRUE(ended.called);
  EXPECT_EQ(ended.result.Describe(), "exited with 0");
  EXPECT_EQ(got, "first\nsecond\n");
  EXPECT_EQ(ended.result.out, "");  // handed over, not kept
  EXPECT_TRUE(firstBeforeEnd);
  EXPECT_TRUE(onIoThread);
}

// cancel(), from the io_context's thread or another one: SIGTERM, and
// SIGKILL after the grace for a command that ignores it (the adapter must
// wait for the new deadline). The time limit too, through the timer. Each
// command says "ready" once its trap is set.
TEST_F(AsioProcessTest, CancelAndTimeLimit) {
  enum How { kCancelOnLoop, kCancelFromAnotherThread, kTimeLimit };
  struct Case {
    const char* name;
    const char* shell;
    How how;
    const char* described;
  } cases[] = {
      {"cancel, ends at SIGTERM", "echo ready; exec sleep 30", kCancelOnLoop,
       "killed by signal 15 (SIGTERM) when cancelled"},
      {"cancel, ignores SIGTERM", "trap '' TERM; echo ready; sleep 30 & wait; wait", kCancelOnLoop,
       "killed by signal 9 (SIGKILL) when cancelled"},
      {"cancel from another thread, ignores SIGTERM",
       "trap '' TERM; echo ready; sleep 30 & wait; wait", kCancelFromAnotherThread,
       "killed by signal 9 (SIGKILL) when cancelled"},
      {"time limit", "echo ready; exec sleep 30", kTimeLimit,
       "killed by signal 15 (SIGTERM) after the time limit"},
      {"time limit, ignores SIGTERM", "trap '' TERM; echo ready; sleep 30 & wait; wait", kTimeLimit,
       "killed by signal 9 (SIGKILL) after the time limit"},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      asio::io_context io;
      std::optional<AsioProcess> p;
      std::promise<void> ready;
      RunOptions o;
      o.SetKillGrace(milliseconds(200));
      o.SetKillProcessGroup(true);  // the background sleep too
      // A second for the shell to set its trap, even on a loaded machine.
      if (c.how == kTimeLimit) o.SetTimeout(milliseconds(1000));
      o.SetOnOutput([&](StdStream, std::string_view) {
        if (c.how == kCancelOnLoop) asio::post(io, [&p] { p->cancel(); });
        if (c.how == kCancelFromAnotherThread) ready.set_value();
        return true;
      });
      p.emplace(io.get_executor(), Process::StartShell(c.shell, o));
      ASSERT_GT(p->Get().Pid(), 0);
      std::thread canceller;
      if (c.how == kCancelFromAnotherThread) {
        canceller = std::thread([&] {
          ready.get_future().wait();
          p->cancel();
        });
      }
      Ended ended;
      p->async_wait(Into(ended));
      const auto t0 = std::chrono::steady_clock::now();
      io.run();
      if (canceller.joinable()) canceller.join();
      ASSERT_TRUE(ended.called);
      EXPECT_EQ(ended.result.Describe(), c.described);
      EXPECT_EQ(ended.result.cancelled, c.how != kTimeLimit);
      EXPECT_EQ(ended.result.timedOut, c.how == kTimeLimit);
      EXPECT_LT(vantix_test::SecondsSince(t0), 20.0);
    }
  }
}

// Many commands on one io_context, each with its own end; some past their
// time limit.
TEST_F(AsioProcessTest, ManyOnOneContext) {
  const int commands = vantix_test::UnderEmulation() ? 64 : 256;
  asio::io_context io;
  std::vector<AsioProcess> running;
  std::vector<Ended> ended(static_cast<size_t>(commands));
  running.reserve(ended.size());
  for (int i = 0; i < commands; ++i) {
    const bool slow = i % 16 == 0;
    RunOptions o;
    o.SetTimeout(milliseconds(slow ? 300 : 60000));
    running.emplace_back(io.get_executor(), slow ? Process::Start({"sleep", "30"}, o)
                                                 : Process::Start({"echo", std::to_string(i)}, o));
    ASSERT_GT(running.back().Get().Pid(), 0) << running.back().Get().Result().Describe();
    running.back().async_wait(Into(ended[static_cast<size_t>(i)]));
  }
  io.run();
  for (int i = 0; i < commands; ++i) {
    const Ended& e = ended[static_cast<size_t>(i)];
    ASSERT_TRUE(e.called) << i;
    if (i % 16 == 0) {
      EXPECT_EQ(e.result.Describe(), "killed by signal 15 (SIGTERM) after the time limit") << i;
    } else {
      EXPECT_EQ(e.result.Describe(), "exited with 0") << i;
      EXPECT_EQ(e.result.out, std::to_string(i) + "\n");
    }
  }
}

// Reads of a kPipe stream as asio's streams read: some bytes at a time, to
// eof; a stream that is not a kPipe one and an empty buffer answer at once.
TEST_F(AsioProcessTest, ReadsAKPipeStreamToItsEnd) {
  asio::io_context io;
  // The command writes once it has read a byte, so that the second read
  // below meets the first one still waiting.
  RunOptions o;
  o.SetStdin(Input::kPipe);
  o.SetStdout(Output::kPipe);
  AsioProcess p(io.get_executor(),
                Process::StartShell("head -c 1 >/dev/null; printf abc; sleep 0.3; printf def", o));
  // An empty buffer: 0 bytes at once.
  size_t empty = 1;
  error_code emptyEc = asio::error::would_block;
  p.async_read_some(StdStream::kOutput, asio::mutable_buffer(), [&](error_code ec, size_t n) {
    emptyEc = ec;
    empty = n;
  });
  std::string got;
  error_code last;
  char chunk[2];
  std::function<void(error_code, size_t)> onRead = [&](error_code ec, size_t n) {
    got.append(chunk, n);
    last = ec;
    if (!ec) p.async_read_some(StdStream::kOutput, asio::buffer(chunk), onRead);
  };
  p.async_read_some(StdStream::kOutput, asio::buffer(chunk), onRead);
  char other[2];
  error_code busy;
  p.async_read_some(StdStream::kOutput, asio::buffer(other),
                    [&](error_code ec, size_t) { busy = ec; });
  error_code notAPipe;
  p.async_read_some(StdStream::kError, asio::buffer(other),
                    [&](error_code ec, size_t) { notAPipe = ec; });
  ASSERT_EQ(p.Get().Write("x", 1), 1);
  p.Get().Close(StdStream::kInput);
  Ended ended;
  p.async_wait(Into(ended));
  io.run();
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(last, asio::error::eof);
  EXPECT_EQ(notAPipe, asio::error::bad_descriptor);
  EXPECT_FALSE(emptyEc);
  EXPECT_EQ(empty, 0u);
  EXPECT_EQ(busy, asio::error::in_progress);
  EXPECT_EQ(ended.result.Describe(), "exited with 0");
}

// The adapter destroyed with its command running, operations pending:
// the command is gone at once, the operations complete with
// operation_aborted, and the descriptors asio waited on were only
// borrowed: descriptors opened afterwards (which take the same numbers)
// stay open while the io_context runs. The same with the io_context
// destroyed first.
TEST_F(AsioProcessTest, WhateverGoesFirstLeavesNothing) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const bool contextFirst : {false, true}) {
      SCOPED_TRACE(std::string(path.name) +
                   (contextFirst ? ", io_context first" : ", adapter first"));
      auto io = std::make_unique<asio::io_context>();
      RunOptions o;
      o.SetStdin(Input::kPipe);
      o.SetStderr(Output::kPipe);
      o.SetTimeout(milliseconds(60000));  // a deadline, so a timer waits too
      auto p = std::make_unique<AsioProcess>(io->get_executor(),
                                             Process::StartShell("echo out; exec sleep 30", o));
      const pid_t pid = p->Get().Pid();
      ASSERT_GT(pid, 0);
      Ended ended;
      p->async_wait(Into(ended));
      error_code readEc;
      char byte;
      p->async_read_some(StdStream::kError, asio::buffer(&byte, 1),
                         [&](error_code ec, size_t) { readEc = ec; });
      io->run_for(milliseconds(100));  // the waits are in the reactor
      EXPECT_FALSE(ended.called);
      int fresh[2];
      if (contextFirst) {
        io.reset();
        p.reset();
        ASSERT_EQ(pipe(fresh), 0);
        EXPECT_FALSE(ended.called);  // the context that would run it is gone
      } else {
        p.reset();
        EXPECT_TRUE(GoneSoon(pid));
        ASSERT_EQ(pipe(fresh), 0);
        io->run();
        EXPECT_TRUE(ended.called);
        EXPECT_EQ(ended.ec, asio::error::operation_aborted);
        EXPECT_EQ(readEc, asio::error::operation_aborted);
        io.reset();
      }
      EXPECT_TRUE(GoneSoon(pid));
      EXPECT_TRUE(IsOpen(fresh[0]) && IsOpen(fresh[1])) << "a descriptor was closed twice";
      close(fresh[0]);
      close(fresh[1]);
    }
  }
}

}  // namespace
}  // namespace vantix
