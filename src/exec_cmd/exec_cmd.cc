// ExecuteCmd: one shell command run to its end by the run engine, with the
// command pipe's contract kept: one pipe for both output streams, the
// caller's signal mask and inherited descriptors, the 11 s exec limit of a
// forked child, and the command pipe's texts.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include <vantix/exec_cmd.h>
#include <vantix/internal/runner.h>
#include <vantix/proc_stat.h>
#include <vantix/string_sprintf.h>

namespace vantix {

namespace {

using run_internal::StartFailure;

// How much of a failed command's output the failure text shows.
constexpr size_t kOutputKept = 1024;
// A forked child still not executed after this is killed, as the command
// pipe's exec confirmation kills it.
constexpr std::chrono::milliseconds kExecLimit{11000};

// The command pipe's message for an open that failed before the command ran.
std::string OpenFailureText(const run_internal::Runner& run) {
  const int err = run.Result().error;
  switch (run.Failure()) {
    case StartFailure::kSpawn: return string_sprintf("fork error:%d:%s", err, std::strerror(err));
    case StartFailure::kExecLimit: {
      // The child's status record as it was when it was killed.
      VCProcStat stat;
      (void)stat.Parse(run.ExecLimitStatLine().c_str());
      return string_sprintf("child stat:%s is waiting too long,kill ret:%d \n",
                            stat.String().c_str(), run.ExecLimitKillResult());
    }
    default: return string_sprintf("pipe2 error:%d,%s", err, std::strerror(err));
  }
}

// The command pipe's texts for a run that ended, or could not start.
bool Told(const std::string& cmdLine, const run_internal::Runner& run, std::string& failText) {
  if (run.Failure() != StartFailure::kNone && run.Failure() != StartFailure::kChildFailed) {
    failText =
        string_sprintf("open cmd %s failed: %s\n", cmdLine.c_str(), OpenFailureText(run).c_str());
    return true;
  }
  const RunResult& r = run.Result();
  const int raw = run.RawStatus();
  if (raw == -1) {
    const int err = r.error;
    failText = string_sprintf("get execute cmd state failed: [%d],waitpid %d failed: %d,%s", err,
                              run.Pid(), err, std::strerror(err));
    return true;
  }
  int status = raw;
  if (WIFEXITED(raw)) {
    status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status = WTERMSIG(raw);
  }
  if (status == 0) return false;
  // The output as text: up to the first NUL byte.
  failText =
      string_sprintf("execute cmd failed: [%d],%s", status,
                     std::string(r.out.c_str(), strnlen(r.out.c_str(), r.out.size())).c_str());
  return true;
}

}  // namespace

bool ExecuteCmd(const std::string& cmdLine, std::string& failText) {
  // Memory that runs out is a failure told as the others are, never an
  // exception: the text says so where even that can be had.
  try {
    // The shell takes one zero-terminated text: it would run only the part
    // before a zero byte, and report success for what it never ran.
    const size_t zero = cmdLine.find('\0');
    if (zero != std::string::npos) {
      failText = string_sprintf("open cmd %s failed: command line has a zero byte at offset %zu\n",
                                cmdLine.c_str(), zero);
      return true;
    }
    RunOptions options;
    options.SetStdout(Output::kCapture).SetStderr(Output::kMerge).SetMaxCapture(kOutputKept);
    run_internal::Runner run(false);
    (void)run_internal::PlanShell(cmdLine, options, false, run.Plan());
    run.Plan().keepSignalMask = true;
    run.Plan().closeOtherFds = false;
    run.Plan().execLimit = kExecLimit;
    if (run.Start()) run.Serve();
    return Told(cmdLine, run, failText);
  } catch (const std::bad_alloc&) {
    try {
      failText = "open cmd " + cmdLine + " failed: out of memory\n";
    } catch (const std::bad_alloc&) {
      failText.clear();
    }
    return true;
  }
}

}  // namespace vantix
