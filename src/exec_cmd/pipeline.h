// Pipelines without a shell: commands connected as `a | b | c`, each
// stage's standard output the next one's standard input through a pipe the
// library makes. RunPipeline runs one to its end in one call; a Pipeline
// holds one process handle per stage (<vantix/process.h>) to drive it from
// a loop of your own, or to cancel it from another thread. RunPipeline is
// Pipeline::Start() followed by Serve().
//
//   vantix::RunOptions options;
//   options.SetTimeout(std::chrono::seconds(10));
//   const vantix::PipelineResult r =
//       vantix::RunPipeline({{"git", "log", "--format=%an"}, {"sort"}, {"uniq", "-c"}}, options);
//   if (!r.Ok()) std::fprintf(stderr, "%s\n", r.Describe().c_str());
//   else use(r.stages.back().out);
//
// The links between stages are plain pipes (pipe2 with O_CLOEXEC,
// blocking, as a shell gives them), handed to the two stages they join and
// to no one else: the caller's copies are closed as soon as both have
// started, so that a stage sees end-of-file once the one before it has
// ended, and a stage that writes to one that has ended gets SIGPIPE, at
// its default, as in a shell (`yes | head -n 1`). The bytes between stages
// never pass through the caller. Starting one costs one Process::Start per
// stage and one pipe per link.
//
// What the options mean for a pipeline:
//  - Standard input (SetStdin, SetInputBytes) is the first stage's,
//    standard output (SetStdout) the last stage's: captured into
//    stages.back().out, a file, a descriptor, discarded or inherited.
//  - Standard error (SetStderr) is every stage's: captured into each
//    stage's own errOut, a file (each stage opens it: append, or the stages
//    overwrite each other), discarded, inherited, or Output::kMerge: a
//    stage's standard error goes where its standard output goes, into the
//    next stage (a shell's `|&`) and, for the last, wherever SetStdout
//    says.
//  - The time limit is the whole pipeline's: every stage ends by the same
//    deadline, counted from the first stage's start; past it every stage
//    still running gets the schedule (SIGTERM, then SIGKILL after the
//    grace) and the result says timedOut.
//  - onOutput gets the last stage's captured output and every stage's
//    captured standard error, on the thread that serves the pipeline;
//    returning false cancels the whole pipeline, as Terminate() does.
//  - Everything else (environment, working directory, argv[0], passed
//    descriptors, a cgroup, the attributes, killProcessGroup, the capture
//    cap) applies to each stage as RunCommand applies it to one command:
//    each stage gets its own cgroup, its own process group.
//
// Errors: options the runner refuses, an empty argv, or no stages at all
// start nothing: error EINVAL and a text in the result, and in each
// stage's. A stage that cannot start (a program not found, a file that
// cannot be opened) is told in its own result (started false, error,
// errorText) while the others run, as a shell runs `a | nosuch | c`: its
// neighbours see end-of-file and SIGPIPE.
//
// Threads: Terminate() may be called from any thread while another serves
// the pipeline (Poll, Wait, Serve); every other call, and moving or
// destroying it, needs the handle to oneself. Stage(i) gives each stage's
// own handle, with that handle's rules.
//
// The destructor ends every stage that still runs as Process's destructor
// does (SIGKILL, reaped), and closes every descriptor the pipeline holds.
#ifndef VANTIX_PIPELINE_H
#define VANTIX_PIPELINE_H

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <vantix/export.h>
#include <vantix/process.h>
#include <vantix/run_options.h>

namespace vantix {

namespace run_internal {
struct PipelineAccess;
}  // namespace run_internal

// How a pipeline went: one RunResult per stage, in order, and which stage's
// failure is the pipeline's.
// NOLINTBEGIN(misc-non-private-member-variables-in-classes): plain fields,
// and one more of the library's own behind them
class PipelineResult {
 public:
  // Each stage's result, in order; empty while the pipeline runs (each
  // stage's Process::Result() tells its progress) and when there were no
  // stages.
  std::vector<RunResult> stages;
  // The stage whose failure is the pipeline's, as `set -o pipefail` tells
  // it: the last (rightmost) one that did not succeed; -1 when all did.
  // In `yes | head -n 1`, yes is killed by SIGPIPE: failedStage 0.
  int failedStage = -1;
  // The pipeline's own time limit ended a stage; the pipeline was
  // cancelled (Pipeline::Terminate, onOutput returning false) while a
  // stage still ran.
  bool timedOut = false;
  bool cancelled = false;
  // Why nothing started, 0 when the stages were started: EINVAL for no
  // stages, an empty argv or refused options (ENOMEM when memory ran out).
  int error = 0;
  std::string errorText;

  // Every stage started and exited with 0, within the time limit, not
  // cancelled.
  bool Ok() const {
    if (error != 0 || stages.empty() || timedOut || cancelled) return false;
    for (const RunResult& stage : stages) {
      if (!stage.Ok()) return false;
    }
    return true;
  }
  // One line on how it went: "ok"; the failed stage (counted from 0) with
  // its program and its own Describe(), "stage 1 (grep): exited with 1";
  // "not started: no stages"; "running" while it runs.
  VANTIX_API std::string Describe() const;

 private:
  friend struct run_internal::PipelineAccess;
  std::shared_ptr<const void> more_;  // what later releases add; the library's
};
// NOLINTEND(misc-non-private-member-variables-in-classes)

// Runs the stages connected by pipes and waits until every one has ended.
// kPipe streams are refused (EINVAL), as RunCommand refuses them: no one
// would serve them.
[[nodiscard]] VANTIX_API PipelineResult
RunPipeline(const std::vector<std::vector<std::string>>& stages, const RunOptions& options = {});

// The handles of a running pipeline. Movable, not copyable.
class VANTIX_API Pipeline {
 public:
  // No stages: Size() 0, Poll() true, Result() says not started.
  Pipeline() noexcept;
  ~Pipeline();
  Pipeline(Pipeline&& other) noexcept;
  // Ends this pipeline's stages first, as the destructor does.
  Pipeline& operator=(Pipeline&& other) noexcept;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Starts every stage, left to right, as RunPipeline does, and returns once
  // each program runs (or could not start). kPipe streams are allowed: the
  // first stage's input (Stage(0).Write), the last stage's output
  // (Stage(Size() - 1).Read), and each stage's standard error.
  static Pipeline Start(const std::vector<std::vector<std::string>>& stages,
                        const RunOptions& options = {});

  // The number of stages, and each one's own handle (i below Size()): its
  // Pid(), PidFd(), Signal(), its kPipe streams. A stage that was refused
  // before its start is a handle without a command; Result() says why.
  size_t Size() const;
  Process& Stage(size_t i);
  const Process& Stage(size_t i) const;

  // What an event loop waits on for the whole pipeline: every running
  // stage's descriptors and the earliest of their deadlines
  // (time_point::max() for none). Empty once the pipeline is over.
  struct Waits {
    std::vector<struct pollfd> fds;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  };
  Waits WaitingFor() const;

  // Serves every stage without blocking, as Process::Poll() does; true once
  // every stage has ended and Result() is final.
  bool Poll();
  // The same, waiting up to limit for the whole pipeline to end; true once
  // it is over.
  bool Wait(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  // Serves the pipeline to its end and gives its result.
  const PipelineResult& Serve();
  // How the pipeline went; final once Poll() or Wait() returned true, or
  // after Serve(). Before that, its stages are empty.
  const PipelineResult& Result() const;

  // Cancels every stage still running, as Process::Terminate() does:
  // SIGTERM now, SIGKILL after the grace. Returns at once; a thread
  // waiting in Wait() or Serve() wakes and sees to the rest.
  void Terminate();

 private:
  friend PipelineResult RunPipeline(const std::vector<std::vector<std::string>>& stages,
                                    const RunOptions& options);
  class VANTIX_LOCAL Impl;
  explicit Pipeline(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantix

#endif  // VANTIX_PIPELINE_H
