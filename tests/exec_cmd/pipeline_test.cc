// Pipelines: the bytes each stage sees, which stage's failure is the
// pipeline's, stages that end early or never start, refused options, the
// one time limit and the one cancel, standard error per stage and merged,
// and the handles driven from a loop. On both ways of starting a child
// where it matters, and leaving nothing.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/pipeline.h>

#include "support/nothing_left.h"
#include "support/process_util.h"
#include "support/spawn_paths.h"

namespace vantix {
namespace {

using std::chrono::milliseconds;
using vantix_test::SpawnPath;
using vantix_test::SpawnSeams;
using Stages = std::vector<std::vector<std::string>>;

class PipelineTest : public vantix_test::NothingLeftTest {};

// n bytes that repeat nowhere, so that a chunk lost, doubled or moved shows.
std::string RandomBytes(size_t n) {
  std::mt19937_64 gen(42);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = gen();
    for (size_t b = 0; b < 8 && i + b < n; ++b) s[i + b] = static_cast<char>(v >> (8 * b));
  }
  return s;
}

// Each stage reads what the one before it wrote, in order, byte for byte.
TEST_F(PipelineTest, EachStageSeesWhatTheOneBeforeWrote) {
  const std::string big = RandomBytes(8 << 20);
  struct Case {
    const char* name;
    Stages stages;
    std::string input;
    std::string out;
  } cases[] = {
      {"8 MiB through three cats", {{"cat"}, {"cat"}, {"cat"}}, big, big},
      {"order of the stages",
       {{"sort"}, {"head", "-n", "1"}, {"tr", "a-z", "A-Z"}},
       "pear\napple\nfig\n",
       "APPLE\n"},
      {"one stage", {{"cat"}}, "x", "x"},
  };
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", " + c.name);
      const PipelineResult r = RunPipeline(c.stages, RunOptions().SetInputBytes(c.input));
      EXPECT_EQ(r.Describe(), "ok");
      EXPECT_TRUE(r.Ok());
      EXPECT_EQ(r.failedStage, -1);
      ASSERT_EQ(r.stages.size(), c.stages.size());
      EXPECT_TRUE(r.stages.back().out == c.out) << r.stages.back().out.size() << " bytes";
      for (size_t i = 0; i + 1 < r.stages.size(); ++i) EXPECT_EQ(r.stages[i].out, "") << i;
    }
  }
}

// As `set -o pipefail` tells it: the rightmost stage that failed. A stage
// that stops reading early leaves the one before it to SIGPIPE, at its
// default, and the pipeline still ends.
TEST_F(PipelineTest, FailedStageIsTheRightmostFailure) {
  struct Case {
    Stages stages;
    int failedStage;
    std::string described;
  } cases[] = {
      {{{"true"}, {"true"}}, -1, "ok"},
      {{{"false"}, {"true"}}, 0, "stage 0 (false): exited with 1"},
      {{{"true"}, {"false"}}, 1, "stage 1 (false): exited with 1"},
      {{{"sh", "-c", "exit 3"}, {"sh", "-c", "exit 4"}, {"true"}},
       1,
       "stage 1 (sh): exited with 4"},
      {{{"yes"}, {"head", "-n", "1"}, {"cat"}}, 0, "stage 0 (yes): killed by signal 13 (SIGPIPE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.described);
    const auto t0 = std::chrono::steady_clock::now();
    const PipelineResult r = RunPipeline(c.stages);
    EXPECT_LT(vantix_test::SecondsSince(t0), 10.0);
    EXPECT_EQ(r.failedStage, c.failedStage);
    EXPECT_EQ(r.Describe(), c.described);
    EXPECT_EQ(r.Ok(), c.failedStage < 0);
  }
  const PipelineResult yes = RunPipeline({{"yes"}, {"head", "-n", "1"}, {"cat"}});
  ASSERT_EQ(yes.stages.size(), 3u);
  EXPECT_EQ(yes.stages[0].signal, SIGPIPE);
  EXPECT_EQ(yes.stages[1].Describe(), "exited with 0");
  EXPECT_EQ(yes.stages[2].out, "y\n");
}

// A program that is not there, in each place: its stage says so, the
// others run to their end with end-of-file or SIGPIPE from it.
TEST_F(PipelineTest, MissingProgramInEachPosition) {
  const std::string missing = "vantix-no-such-program";
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    const SpawnSeams seams(path.forceFork);
    for (size_t at = 0; at < 3; ++at) {
      SCOPED_TRACE(std::string(path.name) + ", at " + std::to_string(at));
      Stages stages = {{"echo", "hello"}, {"cat"}, {"cat"}};
      stages[at] = {missing};
      const PipelineResult r = RunPipeline(stages);
      ASSERT_EQ(r.stages.size(), 3u);
      EXPECT_EQ(r.error, 0);
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.stages[i].started, i != at) << i;
      EXPECT_EQ(r.stages[at].error, ENOENT);
      EXPECT_EQ(r.failedStage, static_cast<int>(at));
      EXPECT_EQ(r.Describe(), "stage " + std::to_string(at) + " (" + missing +
                                  "): not started: cannot run '" + missing +
                                  "': No such file or directory");
      EXPECT_EQ(r.stages[2].out, "");
      // Whether echo wrote before its reader was gone is the kernel's to say.
      if (at != 0) {
        EXPECT_TRUE(r.stages[0].Describe() == "exited with 0" || r.stages[0].signal == SIGPIPE)
            << r.stages[0].Describe();
      }
    }
  }
}

// Options the runner refuses, an empty argv anywhere, no stages: nothing
// starts, and every stage's result says why.
TEST_F(PipelineTest, RefusedPipelinesStartNothing) {
  const Stages touch = {
      {"touch", dir_.Path("a")}, {"touch", dir_.Path("b")}, {"touch", dir_.Path("c")}};
  struct Case {
    Stages stages;
    RunOptions options;
    std::string text;
  } cases[] = {
      {{}, RunOptions(), "no stages"},
      {{touch[0], {}, touch[2]}, RunOptions(), "stage 1: empty argv"},
      {touch, RunOptions().SetTimeout(milliseconds(-1)), "stage 0 (touch): negative timeout"},
      {touch, RunOptions().SetStdout(Output::kMerge),
       "stage 2 (touch): standard output cannot be merged into itself"},
      {touch, RunOptions().SetStdout(Output::kPipe),
       "stage 2 (touch): standard output is a pipe that no one would read"},
      {touch, RunOptions().SetStdin(Input::kPipe),
       "stage 0 (touch): standard input is a pipe that no one would write"},
      {touch, RunOptions().SetStderr(Output::kPipe),
       "stage 0 (touch): standard error is a pipe that no one would read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const PipelineResult r = RunPipeline(c.stages, c.options);
    EXPECT_EQ(r.error, EINVAL);
    EXPECT_EQ(r.errorText, c.text);
    EXPECT_EQ(r.Describe(), "not started: " + c.text);
    EXPECT_FALSE(r.Ok());
    ASSERT_EQ(r.stages.size(), c.stages.size());
    for (const RunResult& stage : r.stages) {
      EXPECT_FALSE(stage.started);
      EXPECT_EQ(stage.error, EINVAL);
      EXPECT_EQ(stage.errorText, c.text);
    }
  }
  for (const char* name : {"a", "b", "c"}) EXPECT_NE(access(dir_.Path(name).c_str(), F_OK), 0);

  // The same refusal from the handle, which allows kPipe streams alone.
  Pipeline p = Pipeline::Start({touch[0], {}}, RunOptions().SetStdout(Output::kPipe));
  EXPECT_EQ(p.Size(), 2u);
  EXPECT_EQ(p.Stage(0).Pid(), 0);
  EXPECT_TRUE(p.Poll());
  EXPECT_EQ(p.Result().errorText, "stage 1: empty argv");
}

// One time limit for the whole: every stage ends by it, however late it
// started, and the pipeline says timedOut.
TEST_F(PipelineTest, TimeLimitEndsEveryStage) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    const auto t0 = std::chrono::steady_clock::now();
    const PipelineResult r = RunPipeline({{"sleep", "30"}, {"sleep", "30"}, {"sleep", "30"}},
                                         RunOptions().SetTimeout(milliseconds(300)));
    EXPECT_LT(vantix_test::SecondsSince(t0), 10.0);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.failedStage, 2);
    ASSERT_EQ(r.stages.size(), 3u);
    for (const RunResult& stage : r.stages)
      EXPECT_EQ(stage.Describe(), "killed by signal 15 (SIGTERM) after the time limit");
  }
}

// Terminate() from another thread while one serves, and onOutput saying
// stop: either cancels every stage, not the one alone.
TEST_F(PipelineTest, CancelEndsEveryStage) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    auto t0 = std::chrono::steady_clock::now();
    Pipeline p = Pipeline::Start({{"sleep", "30"}, {"sleep", "30"}, {"sleep", "30"}});
    ASSERT_EQ(p.Size(), 3u);
    std::thread canceller([&p] {
      std::this_thread::sleep_for(milliseconds(100));
      p.Terminate();
    });
    const PipelineResult& r = p.Serve();
    canceller.join();
    EXPECT_LT(vantix_test::SecondsSince(t0), 10.0);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.timedOut);
    for (const RunResult& stage : r.stages)
      EXPECT_EQ(stage.Describe(), "killed by signal 15 (SIGTERM) when cancelled");

    // The last stage says "go"; the handler has seen enough.
    t0 = std::chrono::steady_clock::now();
    std::string seen;
    RunOptions o;
    o.SetOnOutput([&seen](StdStream, std::string_view chunk) {
      seen.append(chunk);
      return false;
    });
    const PipelineResult stopped =
        RunPipeline({{"sleep", "30"}, {"sh", "-c", "echo go; exec sleep 30"}}, o);
    EXPECT_LT(vantix_test::SecondsSince(t0), 10.0);
    EXPECT_EQ(seen, "go\n");
    EXPECT_TRUE(stopped.cancelled);
    for (const RunResult& stage : stopped.stages) {
      EXPECT_TRUE(stage.cancelled);
      EXPECT_EQ(stage.signal, SIGTERM);
    }
  }
}

// Standard error captured in each stage's own result, merged into the next
// stage as `|&` does, and handed to onOutput with the last stage's output.
TEST_F(PipelineTest, StandardErrorPerStageAndMerged) {
  const Stages stages = {{"sh", "-c", "echo a1; echo e1 >&2"}, {"sh", "-c", "cat; echo e2 >&2"}};
  const PipelineResult each = RunPipeline(stages);
  ASSERT_EQ(each.stages.size(), 2u);
  EXPECT_EQ(each.stages[0].errOut, "e1\n");
  EXPECT_EQ(each.stages[1].errOut, "e2\n");
  EXPECT_EQ(each.stages[1].out, "a1\n");

  const PipelineResult merged = RunPipeline(stages, RunOptions().SetStderr(Output::kMerge));
  ASSERT_EQ(merged.stages.size(), 2u);
  EXPECT_EQ(merged.stages[1].out, "a1\ne1\ne2\n");
  EXPECT_EQ(merged.stages[0].errOut + merged.stages[1].errOut, "");

  std::map<StdStream, std::string> handed;
  RunOptions o;
  o.SetOnOutput([&handed](StdStream s, std::string_view chunk) {
    handed[s].append(chunk);
    return true;
  });
  const PipelineResult r = RunPipeline(stages, o);
  EXPECT_EQ(r.Describe(), "ok");
  EXPECT_EQ(handed[StdStream::kOutput], "a1\n");
  std::string errors = handed[StdStream::kError];
  std::sort(errors.begin(), errors.end());  // the stages' order is theirs
  EXPECT_EQ(errors, "\n\n12ee");
}

// The handles: each stage's own process, no link end held by anyone but
// its two stages, and the whole driven from a poll loop of the caller's
// with kPipe ends at both sides.
TEST_F(PipelineTest, HandlesDrivenFromALoop) {
  for (const SpawnPath& path : vantix_test::kSpawnPaths) {
    SCOPED_TRACE(path.name);
    const SpawnSeams seams(path.forceFork);
    Pipeline p = Pipeline::Start({{"tr", "a-z", "A-Z"}, {"cat"}, {"sed", "s/^/>/"}},
                                 RunOptions().SetStdin(Input::kPipe).SetStdout(Output::kPipe));
    ASSERT_EQ(p.Size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_GT(p.Stage(i).Pid(), 0) << p.Stage(i).Result().Describe();
      EXPECT_TRUE(vantix_test::ProcessAlive(p.Stage(i).Pid()));
    }
    // Each link is held by its two stages alone, as their output and input:
    // not by this process, nor by the other stage.
    const std::string links[2] = {vantix_test::OpenFds(p.Stage(1).Pid())[0],
                                  vantix_test::OpenFds(p.Stage(2).Pid())[0]};
    for (int link = 0; link < 2; ++link) {
      SCOPED_TRACE(links[link]);
      ASSERT_EQ(links[link].rfind("pipe:", 0), 0u);
      const auto holders = [&links, link](pid_t pid) {
        std::vector<int> fds;
        for (const auto& [fd, target] : vantix_test::OpenFds(pid)) {
          if (target == links[link]) fds.push_back(fd);
        }
        return fds;
      };
      EXPECT_EQ(holders(0), std::vector<int>());
      for (int i = 0; i < 3; ++i) {
        const std::vector<int> expected = i == link       ? std::vector<int>{1}
                                          : i == link + 1 ? std::vector<int>{0}
                                                          : std::vector<int>();
        EXPECT_EQ(holders(p.Stage(i).Pid()), expected) << "stage " << i;
      }
    }
    EXPECT_EQ(p.Result().Describe(), "running");

    ASSERT_EQ(p.Stage(0).Write("abc\n", 4), 4);
    p.Stage(0).Close(StdStream::kInput);
    std::string out;
    char buf[256];
    const auto t0 = std::chrono::steady_clock::now();
    bool over = false;
    while (!over && vantix_test::SecondsSince(t0) < 20) {
      Pipeline::Waits w = p.WaitingFor();
      const int readFd = p.Stage(2).Fd(StdStream::kOutput);
      if (readFd >= 0) w.fds.push_back({readFd, POLLIN, 0});
      poll(w.fds.data(), w.fds.size(), 200);
      if (readFd >= 0) {
        const ssize_t n = p.Stage(2).Read(StdStream::kOutput, buf, sizeof(buf));
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      }
      over = p.Poll();
    }
    ASSERT_TRUE(over);
    ssize_t n;
    while ((n = p.Stage(2).Read(StdStream::kOutput, buf, sizeof(buf))) > 0)
      out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(out, ">ABC\n");
    EXPECT_EQ(p.Result().Describe(), "ok");
    EXPECT_TRUE(p.WaitingFor().fds.empty());
  }
}

}  // namespace
}  // namespace vantix
