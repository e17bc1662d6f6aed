// A run's plan (see run_plan.h): the checks of the options, the command's
// environment and the paths its program is looked for at.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <vantix/internal/run_plan.h>
#include <vantix/string_sprintf.h>

extern char** environ;

namespace vantix {
namespace run_internal {

using spawn_internal::ChildStep;

namespace {

// The PATH of an environment without one, as the C library's execvp has it.
constexpr char kDefaultPath[] = "/bin:/usr/bin";

// Where a zero byte is in s, or npos.
size_t ZeroIn(const std::string& s) { return s.find('\0'); }

std::string RefusedStream(const char* name, const Output& o, bool pipesAllowed) {
  if (o == Output::kPipe && !pipesAllowed)
    return string_sprintf("%s is a pipe that no one would read", name);
  if (o == Output::kFile && ZeroIn(o.Path()) != std::string::npos)
    return string_sprintf("%s file has a zero byte", name);
  if (o == Output::kFile && o.Path().empty()) return string_sprintf("%s file has no path", name);
  return "";
}

std::string RefusedInput(const RunOptions& o, bool pipesAllowed) {
  if (o.input && o.stdinMode != Input::kInherit) return "input given as bytes and as stdinMode";
  if (o.stdinMode == Input::kPipe && !pipesAllowed)
    return "standard input is a pipe that no one would write";
  if (o.stdinMode == Input::kFile && ZeroIn(o.stdinMode.Path()) != std::string::npos)
    return "standard input file has a zero byte";
  if (o.stdinMode == Input::kFile && o.stdinMode.Path().empty())
    return "standard input file has no path";
  return "";
}

std::string RefusedPassFds(const RunOptions& o) {
  std::set<int> seen;
  for (const PassedFd& p : o.passFds) {
    if (p.as < 3)
      return string_sprintf("descriptor %d cannot be passed as %d: below 3", p.fd, p.as);
    if (p.fd < 0) return string_sprintf("descriptor %d cannot be passed: not a descriptor", p.fd);
    if (!seen.insert(p.as).second) return string_sprintf("descriptor number %d given twice", p.as);
  }
  return "";
}

// The checks that every run makes before it starts anything: "" or why not.
std::string RefusedOption(const RunOptions& o, bool pipesAllowed) {
  if (o.timeout.count() < 0) return "negative timeout";
  if (o.killGrace.count() < 0) return "negative kill grace";
  if (o.stdoutMode == Output::kMerge) return "standard output cannot be merged into itself";
  if (ZeroIn(o.workDir) != std::string::npos) return "working directory has a zero byte";
  if (ZeroIn(o.arg0) != std::string::npos) return "arg0 has a zero byte";
  for (size_t i = 0; i < o.env.size(); ++i) {
    const std::string& entry = o.env[i];
    const size_t zero = ZeroIn(entry);
    if (zero != std::string::npos)
      return string_sprintf("environment entry %zu has a zero byte at offset %zu", i, zero);
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0)
      return string_sprintf("environment entry %zu is not NAME=value: %s", i, entry.c_str());
  }
  for (const std::string& name : o.unsetEnv) {
    if (name.empty() || name.find('=') != std::string::npos || ZeroIn(name) != std::string::npos)
      return "name to remove from the environment is not a name: " + name;
  }
  for (const std::string& why : {RefusedStream("standard output", o.stdoutMode, pipesAllowed),
                                 RefusedStream("standard error", o.stderrMode, pipesAllowed),
                                 RefusedInput(o, pipesAllowed), RefusedPassFds(o)}) {
    if (!why.empty()) return why;
  }
  return "";
}

}  // namespace

std::vector<std::string> EnvironmentOf(const RunOptions& o, const char* const* base) {
  std::vector<std::string> env;
  if (!o.replaceEnv) {
    for (const char* const* e = base; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  const auto drop = [&env](const std::string& nameEq) {
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&nameEq](const std::string& e) { return e.rfind(nameEq, 0) == 0; }),
              env.end());
  };
  for (const std::string& entry : o.env) {
    drop(entry.substr(0, entry.find('=') + 1));
    env.push_back(entry);
  }
  for (const std::string& name : o.unsetEnv) drop(name + "=");
  return env;
}

std::vector<std::string> Candidates(const std::string& program,
                                    const std::vector<std::string>& env) {
  if (program.empty() || program.find('/') != std::string::npos) return {program};
  std::string path = kDefaultPath;
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  std::vector<std::string> found;
  size_t begin = 0;
  for (;;) {
    const size_t end = path.find(':', begin);
    const std::string dir = path.substr(begin, end == std::string::npos ? end : end - begin);
    found.push_back((dir.empty() ? "." : dir) + "/" + program);
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return found;
}

std::string ChildFailureText(const spawn_internal::ChildFailure& f, const RunPlan& p) {
  const char* reason = std::strerror(f.err);
  switch (f.step) {
    case ChildStep::kExec: return string_sprintf("cannot run '%s': %s", p.shown.c_str(), reason);
    case ChildStep::kWorkDir:
      return string_sprintf("cannot change to directory '%s': %s", p.options.workDir.c_str(),
                            reason);
    case ChildStep::kProcessGroup: return string_sprintf("cannot make a process group: %s", reason);
    case ChildStep::kCloseFds:
      return string_sprintf("cannot close the caller's descriptors: %s", reason);
    case ChildStep::kPassFds: return string_sprintf("cannot pass the descriptors: %s", reason);
    case ChildStep::kParentDeath:
      return f.err == ESRCH ? std::string("the caller was gone before the program could run")
                            : string_sprintf("cannot arm the kill at the caller's end: %s", reason);
    case ChildStep::kPidFd: return string_sprintf("cannot take a pidfd: %s", reason);
    case ChildStep::kCgroup:
      return string_sprintf("cannot move into the command's cgroup: %s", reason);
    default: return string_sprintf("cannot set up the standard streams: %s", reason);
  }
}

namespace {

void Fill(RunPlan& plan, const RunOptions& options) {
  plan.options = options;
  plan.env = EnvironmentOf(options, environ);
  if (!options.arg0.empty()) plan.args[0] = options.arg0;
}

}  // namespace

std::string PlanCommand(const std::vector<std::string>& argv, const RunOptions& options,
                        bool pipesAllowed, RunPlan& plan) {
  if (argv.empty()) return "empty argv";
  for (size_t i = 0; i < argv.size(); ++i) {
    const size_t zero = ZeroIn(argv[i]);
    if (zero != std::string::npos)
      return string_sprintf("argument %zu has a zero byte at offset %zu", i, zero);
  }
  std::string refused = RefusedOption(options, pipesAllowed);
  if (!refused.empty()) return refused;
  plan.shown = argv[0];
  plan.args = argv;
  Fill(plan, options);
  plan.programs = Candidates(argv[0], plan.env);
  return "";
}

std::string PlanShell(const std::string& line, const RunOptions& options, bool pipesAllowed,
                      RunPlan& plan) {
  const size_t zero = ZeroIn(line);
  if (zero != std::string::npos)
    return string_sprintf("command line has a zero byte at offset %zu", zero);
  std::string refused = RefusedOption(options, pipesAllowed);
  if (!refused.empty()) return refused;
  plan.shown = "/bin/sh";
  plan.args = {"sh", "-c", line};
  Fill(plan, options);
  plan.programs = {"/bin/sh"};
  return "";
}

}  // namespace run_internal
}  // namespace vantix
