// vantix::Process: the handle over the run engine (see process.h).
#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <vantix/internal/runner.h>
#include <vantix/process.h>

namespace vantix {

class Process::Run : public run_internal::Runner {
 public:
  Run() : Runner(true) {}

  // The handle's run where not even one could be had: it says so, is never
  // changed (a run that never started serves nothing), and is never freed.
  static Run* OutOfMemory() {
    static Run* const run = [] {
      static Run kept;
      kept.RefuseForMemory();
      return &kept;
    }();
    return run;
  }

  // A run started with the plan plan() fills, or refused: memory that runs
  // out on the way is a result, as every other failure of the start.
  template <typename Planner>
  static std::unique_ptr<Run> Started(const Planner& plan) {
    std::unique_ptr<Run> run(new (std::nothrow) Run());
    if (!run) return std::unique_ptr<Run>(OutOfMemory());
    try {
      const std::string refused = plan(run->Plan());
      if (!refused.empty()) {
        run->RefuseOptions(refused);
        return run;
      }
    } catch (const std::bad_alloc&) {
      run->RefuseForMemory();
      return run;
    }
    run->Start();
    return run;
  }
};

namespace {

// What a handle without a command shows.
const RunResult& NoCommand() {
  static const RunResult* const none = [] {
    auto* r = new RunResult();
    r->errorText = "no command";
    return r;
  }();
  return *none;
}

}  // namespace

Process::Process() noexcept = default;
Process::Process(std::unique_ptr<Run> run) noexcept : run_(std::move(run)) {}

Process::~Process() {
  if (run_.get() == Run::OutOfMemory()) (void)run_.release();
}

Process::Process(Process&& other) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (run_.get() == Run::OutOfMemory()) (void)run_.release();
    run_ = std::move(other.run_);
  }
  return *this;
}

Process Process::Start(const std::vector<std::string>& argv, const RunOptions& options) {
  return Process(Run::Started([&](run_internal::RunPlan& plan) {
    return run_internal::PlanCommand(argv, options, true, plan);
  }));
}

Process Process::StartShell(const std::string& commandLine, const RunOptions& options) {
  return Process(Run::Started([&](run_internal::RunPlan& plan) {
    return run_internal::PlanShell(commandLine, options, true, plan);
  }));
}

pid_t Process::Pid() const { return run_ ? run_->Pid() : 0; }
int Process::PidFd() const { return run_ ? run_->PidFd() : -1; }
int Process::Fd(StdStream stream) const { return run_ ? run_->Fd(stream) : -1; }

ssize_t Process::Read(StdStream stream, char* data, size_t size) {
  return run_ ? run_->Read(stream, data, size) : -EBADF;
}

ssize_t Process::Write(const char* data, size_t size) {
  return run_ ? run_->Write(data, size) : -EBADF;
}

void Process::Close(StdStream stream) {
  if (run_) run_->Close(stream);
}

int Process::TerminalFd() const { return run_ ? run_->TerminalFd() : -1; }

ssize_t Process::WriteTerminal(const char* data, size_t size) {
  return run_ ? run_->WriteTerminal(data, size) : -EBADF;
}

int Process::ResizeTerminal(uint16_t rows, uint16_t columns) {
  return run_ ? run_->ResizeTerminal(rows, columns) : EBADF;
}

Process::Waits Process::WaitingFor() const {
  Waits w;
  if (!run_) return w;
  const run_internal::WaitSet set = run_->Waits();
  std::copy(set.fds, set.fds + set.count, w.fds);
  w.count = set.count;
  w.deadline = set.deadline;
  return w;
}
bool Process::Poll() { return run_ ? run_->Poll() : true; }
bool Process::Wait(std::chrono::milliseconds limit) { return run_ ? run_->Wait(limit) : true; }
const RunResult& Process::Serve() { return run_ ? run_->Serve() : NoCommand(); }
const RunResult& Process::Result() const { return run_ ? run_->Result() : NoCommand(); }
int Process::Signal(int sig) { return run_ ? run_->Signal(sig) : ESRCH; }

void Process::Terminate() {
  if (run_) run_->Terminate();
}

}  // namespace vantix
