// vantix::Process: the handle over the run engine (see process.h).
#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <vantix/internal/runner.h>
#include <vantix/process.h>

namespace vantix {

class Process::Run : public run_internal::Runner {
 public:
  explicit Run(run_internal::RunPlan plan) : Runner(std::move(plan), true) {}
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
Process::~Process() = default;
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept = default;

namespace {

template <typename Run>
std::unique_ptr<Run> Started(const std::string& refused, run_internal::RunPlan plan) {
  auto run = std::make_unique<Run>(std::move(plan));
  if (refused.empty()) {
    run->Start();
  } else {
    run->RefuseOptions(refused);
  }
  return run;
}

}  // namespace

Process Process::Start(const std::vector<std::string>& argv, const RunOptions& options) {
  run_internal::RunPlan plan;
  const std::string refused = run_internal::PlanCommand(argv, options, true, plan);
  return Process(Started<Run>(refused, std::move(plan)));
}

Process Process::StartShell(const std::string& commandLine, const RunOptions& options) {
  run_internal::RunPlan plan;
  const std::string refused = run_internal::PlanShell(commandLine, options, true, plan);
  return Process(Started<Run>(refused, std::move(plan)));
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

Process::Waits Process::WaitingFor() const { return run_ ? run_->WaitingFor() : Waits(); }
bool Process::Poll() { return run_ ? run_->Poll() : true; }
bool Process::Wait(std::chrono::milliseconds limit) { return run_ ? run_->Wait(limit) : true; }
const RunResult& Process::Serve() { return run_ ? run_->Serve() : NoCommand(); }
const RunResult& Process::Result() const { return run_ ? run_->Result() : NoCommand(); }
int Process::Signal(int sig) { return run_ ? run_->Signal(sig) : ESRCH; }

void Process::Terminate() {
  if (run_) run_->Terminate();
}

}  // namespace vantix
