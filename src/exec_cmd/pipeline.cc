// Pipelines (see pipeline.h): one process handle per stage, a pipe per
// link, and a loop that serves every stage until all have ended.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vantix/internal/deadline.h>
#include <vantix/internal/fd_util.h>
#include <vantix/internal/run_plan.h>
#include <vantix/internal/wake_fd.h>
#include <vantix/pipeline.h>
#include <vantix/string_sprintf.h>

namespace vantix {

namespace run_internal {

// What a PipelineResult holds beyond its fields: each stage's program, for
// Describe().
struct PipelineResultMore {
  std::vector<std::string> programs;
};

struct PipelineAccess {
  static void SetPrograms(PipelineResult& result, std::vector<std::string> programs) {
    auto more = std::make_shared<PipelineResultMore>();
    more->programs = std::move(programs);
    result.more_ = std::move(more);
  }
  static const PipelineResultMore* More(const PipelineResult& result) {
    return static_cast<const PipelineResultMore*>(result.more_.get());
  }
};

}  // namespace run_internal

namespace {

using run_internal::Clock;

RunResult NotStarted(int err, std::string text) {
  RunResult r;
  r.error = err;
  r.errorText = std::move(text);
  return r;
}

// "stage 1 (grep)", as texts name a stage; "stage 1" for an empty argv.
std::string StageName(size_t i, const std::string& program) {
  return program.empty() ? string_sprintf("stage %zu", i)
                         : string_sprintf("stage %zu (%s)", i, program.c_str());
}

// What no pipeline shows: a default or moved-from handle.
const PipelineResult& NoPipeline() {
  static const PipelineResult* const none = [] {
    auto* r = new PipelineResult();
    r->error = EINVAL;
    r->errorText = "no stages";
    return r;
  }();
  return *none;
}

}  // namespace

std::string PipelineResult::Describe() const {
  if (error != 0) return "not started: " + errorText;
  if (stages.empty()) return "running";
  if (failedStage < 0 || static_cast<size_t>(failedStage) >= stages.size()) return "ok";
  const size_t failed = static_cast<size_t>(failedStage);
  const run_internal::PipelineResultMore* more = run_internal::PipelineAccess::More(*this);
  const std::string program =
      more != nullptr && failed < more->programs.size() ? more->programs[failed] : std::string();
  return StageName(failed, program) + ": " + stages[failed].Describe();
}

class Pipeline::Impl {
 public:
  Impl() = default;
  ~Impl() {
    // The stages first: their destructors end and reap what still runs.
    stages_.clear();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // RunPipeline's own (no handle, so no one to cancel it) refuses kPipe
  // streams and needs nothing to wake its wait.
  void Start(const std::vector<std::vector<std::string>>& argvs, const RunOptions& options,
             bool handle);

  size_t Size() const { return stages_.size(); }
  Process& Stage(size_t i) { return stages_[i]; }
  const Process& Stage(size_t i) const { return stages_[i]; }

  Waits WaitingFor() const;
  bool Poll();
  bool Wait(std::chrono::milliseconds limit);
  const PipelineResult& Result() const { return result_; }
  PipelineResult& Result() { return result_; }

  void Terminate() {
    for (Process& stage : stages_) stage.Terminate();
    wake_.Wake();
  }

 private:
  RunOptions StageOptions(const RunOptions& options, size_t i, size_t count);
  void RefuseAll(size_t count, int err, const std::string& text);
  void Finish();

  std::vector<Process> stages_;
  // The results the pipeline decided for stages it did not start.
  std::vector<std::optional<RunResult>> refused_;
  std::vector<std::string> programs_;
  PipelineResult result_;
  bool done_ = false;
  // The caller's onOutput, which each stage's own calls; a false from it
  // cancels every stage at the end of that stage's round.
  RunOptions::OutputHandler onOutput_;
  bool cancelAsked_ = false;
  bool stoppedAll_ = false;
  bool cancellable_ = true;
  // Wakes a wait when Terminate() comes from another thread.
  run_internal::WakeFd wake_;
};

RunOptions Pipeline::Impl::StageOptions(const RunOptions& options, size_t i, size_t count) {
  RunOptions o(options);
  // Stand-ins for the links, which are made just before each start; what
  // the runner checks of the others is the same.
  if (i > 0) o.ClearInputBytes().SetStdin(Input::kNull);
  if (i + 1 < count) o.SetStdout(Output::kDiscard);
  if (onOutput_) {
    o.SetOnOutput([this](StdStream stream, std::string_view chunk) {
      if (onOutput_(stream, chunk)) return true;
      cancelAsked_ = true;
      return false;
    });
  }
  return o;
}

void Pipeline::Impl::RefuseAll(size_t count, int err, const std::string& text) {
  result_.error = err;
  result_.errorText = text;
  stages_.clear();
  stages_.resize(count);
  refused_.assign(count, NotStarted(err, text));
  Finish();
}

void Pipeline::Impl::Start(const std::vector<std::vector<std::string>>& argvs,
                           const RunOptions& options, bool handle) {
  cancellable_ = handle;
  const size_t count = argvs.size();
  std::vector<RunOptions> stageOptions;
  try {
    for (const std::vector<std::string>& argv : argvs)
      programs_.push_back(argv.empty() ? std::string() : argv[0]);
    if (count == 0) {
      result_.error = EINVAL;
      result_.errorText = "no stages";
      done_ = true;
      return;
    }
    onOutput_ = options.OnOutput();
    // Every stage is checked before any starts: refused options start none.
    stageOptions.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      stageOptions.push_back(StageOptions(options, i, count));
      run_internal::RunPlan plan;
      const std::string why =
          run_internal::PlanCommand(argvs[i], stageOptions.back(), handle, plan);
      if (!why.empty()) {
        RefuseAll(count, EINVAL, StageName(i, programs_[i]) + ": " + why);
        return;
      }
    }
    stages_.reserve(count);
    refused_.resize(count);
  } catch (const std::bad_alloc&) {
    stages_.clear();
    result_.error = ENOMEM;
    result_.errorText = "cannot start the pipeline: out of memory";
    done_ = true;
    return;
  }

  // One deadline for all: each later stage gets what is left of the limit.
  const std::chrono::milliseconds limit = options.Timeout();
  const Clock::time_point deadline =
      limit.count() > 0 ? run_internal::Later(Clock::now(), limit) : Clock::time_point::max();
  int upstream = -1;  // the read end of the link into stage i
  for (size_t i = 0; i < count; ++i) {
    RunOptions& o = stageOptions[i];
    if (i > 0) o.SetStdin(upstream >= 0 ? Input::Descriptor(upstream) : Input(Input::kNull));
    int link[2] = {-1, -1};
    if (i + 1 < count) {
      // pipe2 with O_CLOEXEC, blocking; above 2, so that no end is taken
      // for a standard stream of the caller's that was closed.
      const int err = spawn_internal::MakePipeAboveStandardFds(link);
      if (err == 0) {
        o.SetStdout(Output::Descriptor(link[1]));
      } else {
        refused_[i] = NotStarted(err, string_sprintf("cannot make the pipe to stage %zu: %s", i + 1,
                                                     std::strerror(err)));
      }
    }
    if (i > 0 && deadline != Clock::time_point::max()) {
      // Never zero, which would be no limit at all.
      const int left = run_internal::PollWaitUntil(deadline);
      o.SetTimeout(std::chrono::milliseconds(left > 0 ? left : 1));
    }
    stages_.push_back(refused_[i] ? Process() : Process::Start(argvs[i], o));
    // Both neighbours of the link into this stage now hold their ends (or
    // never will): only they may, else end-of-file and SIGPIPE never come.
    spawn_internal::CloseIfOpen(upstream);
    spawn_internal::CloseIfOpen(link[1]);
    upstream = link[0];
  }
}

Pipeline::Waits Pipeline::Impl::WaitingFor() const {
  Waits waits;
  if (done_) return waits;
  for (const Process& stage : stages_) {
    const Process::Waits w = stage.WaitingFor();
    waits.fds.insert(waits.fds.end(), w.fds, w.fds + w.count);
    if (w.deadline < waits.deadline) waits.deadline = w.deadline;
  }
  return waits;
}

bool Pipeline::Impl::Poll() {
  if (done_) return true;
  bool over = true;
  for (Process& stage : stages_) {
    over = stage.Poll() && over;
    if (cancelAsked_ && !stoppedAll_) {
      // onOutput said stop: the whole pipeline, not the one stage.
      stoppedAll_ = true;
      for (Process& other : stages_) other.Terminate();
    }
  }
  if (over) Finish();
  return done_;
}

bool Pipeline::Impl::Wait(std::chrono::milliseconds limit) {
  if (done_) return true;
  if (cancellable_) wake_.Ensure();
  const Clock::time_point until = run_internal::Later(Clock::now(), limit);
  for (;;) {
    if (Poll()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= until) return false;
    Waits waits = WaitingFor();
    int waitMs = run_internal::Sooner(run_internal::PollWaitUntil(until, now),
                                      run_internal::PollWaitUntil(waits.deadline, now));
    for (const Process& stage : stages_) {
      if (stage.Pid() > 0 && stage.PidFd() < 0)
        waitMs = run_internal::Sooner(waitMs, run_internal::kEndCheckMs);
    }
    const int wake = wake_.Fd();
    if (wake >= 0) {
      waits.fds.push_back({wake, POLLIN, 0});
    } else if (cancellable_) {
      waitMs = run_internal::Sooner(waitMs, run_internal::kEndCheckMs);
    }
    if (poll(waits.fds.data(), waits.fds.size(), waitMs) > 0 && wake >= 0 &&
        waits.fds.back().revents != 0)
      wake_.Clear();
  }
}

void Pipeline::Impl::Finish() {
  try {
    result_.stages.clear();
    result_.stages.reserve(stages_.size());
    for (size_t i = 0; i < stages_.size(); ++i) {
      const RunResult& r = refused_[i] ? *refused_[i] : stages_[i].Result();
      result_.stages.push_back(r);
      if (!r.Ok()) result_.failedStage = static_cast<int>(i);
      result_.timedOut = result_.timedOut || r.timedOut;
      result_.cancelled = result_.cancelled || r.cancelled;
    }
    run_internal::PipelineAccess::SetPrograms(result_, programs_);
  } catch (const std::bad_alloc&) {
    result_.error = ENOMEM;
    result_.errorText = "cannot keep the stages' results: out of memory";
  }
  done_ = true;
}

PipelineResult RunPipeline(const std::vector<std::vector<std::string>>& stages,
                           const RunOptions& options) {
  std::unique_ptr<Pipeline::Impl> impl(new (std::nothrow) Pipeline::Impl());
  if (!impl) {
    PipelineResult r;
    r.error = ENOMEM;
    r.errorText = "cannot start the pipeline: out of memory";
    return r;
  }
  impl->Start(stages, options, false);
  impl->Wait(std::chrono::milliseconds::max());
  return std::move(impl->Result());
}

Pipeline::Pipeline() noexcept = default;
Pipeline::Pipeline(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Pipeline::~Pipeline() = default;
Pipeline::Pipeline(Pipeline&& other) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&& other) noexcept = default;

Pipeline Pipeline::Start(const std::vector<std::vector<std::string>>& stages,
                         const RunOptions& options) {
  std::unique_ptr<Impl> impl(new (std::nothrow) Impl());
  if (impl) impl->Start(stages, options, true);
  return Pipeline(std::move(impl));
}

size_t Pipeline::Size() const { return impl_ ? impl_->Size() : 0; }
Process& Pipeline::Stage(size_t i) { return impl_->Stage(i); }
const Process& Pipeline::Stage(size_t i) const { return impl_->Stage(i); }
Pipeline::Waits Pipeline::WaitingFor() const { return impl_ ? impl_->WaitingFor() : Waits(); }
bool Pipeline::Poll() { return impl_ ? impl_->Poll() : true; }
bool Pipeline::Wait(std::chrono::milliseconds limit) { return impl_ ? impl_->Wait(limit) : true; }

const PipelineResult& Pipeline::Serve() {
  if (!impl_) return NoPipeline();
  impl_->Wait(std::chrono::milliseconds::max());
  return impl_->Result();
}

const PipelineResult& Pipeline::Result() const { return impl_ ? impl_->Result() : NoPipeline(); }

void Pipeline::Terminate() {
  if (impl_) impl_->Terminate();
}

}  // namespace vantix
