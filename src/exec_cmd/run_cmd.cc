// RunCommand and RunShellCommand: a run started and served to its end (see
// run_cmd.h), and RunResult's one-line description.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <vantix/internal/runner.h>
#include <vantix/run_cmd.h>
#include <vantix/string_sprintf.h>

extern char** environ;

namespace vantix {

namespace {

// A run planned by plan, started and served to its end. Memory that runs
// out before the command starts is a result, as every other failure of
// the start; serving tells its own (what onOutput throws leaves as it is,
// once the runner has ended the command).
template <typename Planner>
RunResult RunPlanned(const Planner& plan) {
  run_internal::Runner runner(false);
  bool started = false;
  try {
    const std::string refused = plan(runner.Plan());
    if (!refused.empty()) {
      runner.RefuseOptions(refused);
      return runner.TakeResult();
    }
    started = runner.Start();
  } catch (const std::bad_alloc&) {
    runner.RefuseForMemory();
  }
  if (started) runner.Serve();
  return runner.TakeResult();
}

}  // namespace

std::string RunResult::Describe() const {
  if (!started) return "not started: " + errorText;
  std::string text;
  if (elapsed.count() == 0) {
    text = "running";  // its end not seen yet
  } else if (exited) {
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
  if (elapsed.count() == 0) {
    if (timedOut) text += ", past the time limit";
    if (cancelled) text += ", cancelled";
  } else {
    if (timedOut) text += " after the time limit";
    if (cancelled) text += " when cancelled";
  }
  if (error != 0) text += "; " + errorText;
  return text;
}

RunResult RunCommand(const std::vector<std::string>& argv, const RunOptions& options) {
  return RunPlanned([&](run_internal::RunPlan& plan) {
    return run_internal::PlanCommand(argv, options, false, plan);
  });
}

RunResult RunShellCommand(const std::string& commandLine, const RunOptions& options) {
  return RunPlanned([&](run_internal::RunPlan& plan) {
    return run_internal::PlanShell(commandLine, options, false, plan);
  });
}

namespace {

// A regular file the caller may execute (with its effective ids, as the
// exec would be judged).
bool Executable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::string FindProgram(const std::string& name, const std::string& path) {
  if (name.empty() || name.find('\0') != std::string::npos) return "";
  for (const std::string& candidate : run_internal::CandidatesIn(name, path)) {
    if (Executable(candidate)) return candidate;
  }
  return "";
}

std::string FindProgram(const std::string& name) {
  return FindProgram(name, run_internal::PathOf(environ));
}

}  // namespace vantix
