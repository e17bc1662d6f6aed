// Inside the exec_cmd module only: a run as asked for, checked and
// prepared before anything starts: the options refused or taken, the
// command's argv and whole environment, and the paths its program is
// looked for at, as execvp would look. Nothing here starts, opens or waits
// for anything, so every part can be tested alone.
#ifndef VANTIX_INTERNAL_RUN_PLAN_H
#define VANTIX_INTERNAL_RUN_PLAN_H

#include <chrono>
#include <string>
#include <vector>

#include <vantix/internal/run_options_data.h>
#include <vantix/internal/spawn.h>
#include <vantix/run_options.h>

namespace vantix {
namespace run_internal {

// One run as asked for: what the child gets, prepared, and how to run it.
// ExecuteCmd's own needs (its caller's signal mask, inherited descriptors,
// the 11 s exec limit of a forked child) are fields of the plan, never
// public options.
struct RunPlan {
  std::string shown;                  // the program, as messages name it
  std::vector<std::string> args;      // argv as the program sees it
  std::vector<std::string> env;       // its whole environment
  std::vector<std::string> programs;  // the paths tried with execve
  RunOptionsData options;
  // ExecuteCmd's: the command starts with the calling thread's signal
  // mask, keeps the caller's descriptors that are not close-on-exec, and a
  // forked child that has not executed after execLimit is killed.
  bool keepSignalMask = false;
  bool closeOtherFds = true;
  std::chrono::milliseconds execLimit{0};
};

// Fills plan for argv, or for "/bin/sh -c line"; "" or why the options are
// refused (EINVAL). kPipe streams only where pipesAllowed (a Process).
std::string PlanCommand(const std::vector<std::string>& argv, const RunOptions& options,
                        bool pipesAllowed, RunPlan& plan);
std::string PlanShell(const std::string& line, const RunOptions& options, bool pipesAllowed,
                      RunPlan& plan);

// The environment base (null-terminated "NAME=value" entries; the caller's
// own for a run) with the options' entries over it, those of the same name
// replaced, or the options' alone with replaceEnv; less the names to
// remove.
std::vector<std::string> EnvironmentOf(const RunOptionsData& options, const char* const* base);

// The paths execvp would try for program with the PATH of env: program
// itself when it holds a "/" (or is ""), else each PATH entry joined with
// it, an empty entry meaning "."; "/bin:/usr/bin" without a PATH.
std::vector<std::string> Candidates(const std::string& program,
                                    const std::vector<std::string>& env);
// The same with the PATH given: program itself when it holds a "/" (or is
// ""), else each entry of path joined with it.
std::vector<std::string> CandidatesIn(const std::string& program, const std::string& path);
// The PATH of an environment (null-terminated "NAME=value" entries), or
// the default without one.
std::string PathOf(const char* const* env);

// RLIMIT_NOFILE for RLIMIT_NOFILE's number, the number itself for one
// this library does not know.
std::string ResourceName(int resource);

// Where a run stopped before the command's program ran, for callers whose
// texts differ (ExecuteCmd keeps the command pipe's).
enum class StartFailure {
  kNone,
  kCgroup,        // the command's cgroup could not be made
  kPipe,          // a pipe of the streams
  kOpen,          // a file, /dev/null or a descriptor of the streams
  kSpawn,         // no child could be started
  kWatchChannel,  // the fork path's watch channel
  kChildFailed,   // the child stopped before its exec (its failure says why)
  kExecLimit,     // a forked child that did not execute in time, killed
};

// Why a child that never ran its program stopped, as a run's text: "cannot
// run 'frob': No such file or directory", "cannot change to directory ...".
std::string ChildFailureText(const spawn_internal::ChildFailure& failure, const RunPlan& plan);

}  // namespace run_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_RUN_PLAN_H
