// RunCommand and RunShellCommand: a run started and served to its end (see
// run_cmd.h), and RunResult's one-line description.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <vantix/internal/runner.h>
#include <vantix/run_cmd.h>
#include <vantix/string_sprintf.h>

namespace vantix {

namespace {

RunResult RunPlanned(const std::string& refused, run_internal::RunPlan plan) {
  if (!refused.empty()) {
    RunResult r;
    r.error = EINVAL;
    r.errorText = refused;
    return r;
  }
  run_internal::Runner runner(std::move(plan), false);
  if (runner.Start()) runner.Serve();
  return runner.TakeResult();
}

}  // namespace

RunOptions::RunOptions() = default;

std::string RunResult::Describe() const {
  if (!started) return "not started: " + errorText;
  std::string text;
  if (exited) {
    text = string_sprintf("exited with %d", exitCode);
  } else if (signal != 0) {
    text = string_sprintf("killed by signal %d", signal);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
    if (const char* name = sigabbrev_np(signal)) text += string_sprintf(" (SIG%s)", name);
#endif
    if (coreDumped) text += ", core dumped";
  } else {
    text = "ended";
  }
  if (timedOut) text += " after the time limit";
  if (cancelled) text += " when cancelled";
  if (error != 0) text += "; " + errorText;
  return text;
}

RunResult RunCommand(const std::vector<std::string>& argv, const RunOptions& options) {
  run_internal::RunPlan plan;
  const std::string refused = run_internal::PlanCommand(argv, options, false, plan);
  return RunPlanned(refused, std::move(plan));
}

RunResult RunShellCommand(const std::string& commandLine, const RunOptions& options) {
  run_internal::RunPlan plan;
  const std::string refused = run_internal::PlanShell(commandLine, options, false, plan);
  return RunPlanned(refused, std::move(plan));
}

}  // namespace vantix
