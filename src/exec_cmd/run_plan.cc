// A run's plan (see run_plan.h): the checks of the options, the command's
// environment and the paths its program is looked for at.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <vantix/internal/run_plan.h>
#include <vantix/string_sprintf.h>

// Turns an argv or a shell line, with its RunOptions, into a RunPlan, or returns the reason to
// refuse it, where "" means accepted. PlanCommand and PlanShell finish their checks before they
// write to the plan; then Fill copies the options, builds the environment and applies arg0.
// PlanCommand lists the program's paths last, because they come from the PATH of the built
// environment, so an option that sets PATH changes where the program is found. The checks look at
// values alone: a missing file or closed descriptor shows up only when the run starts, and
// ChildFailureText words the failures met in the child.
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
  // open takes a C string, so a path with a zero byte inside would be cut there and name another
  // file.
  if (o == Output::kFile && ZeroIn(o.Path()) != std::string::npos)
    return string_sprintf("%s file has a zero byte", name);
  if (o == Output::kFile && o.Path().empty()) return string_sprintf("%s file has no path", name);
  return "";
}

// kInherit is where stdinMode starts, so input bytes beside it count as a mode left alone, and
// MakeInput gives them a pipe.
std::string RefusedInput(const RunOptionsData& o, bool pipesAllowed) {
  // Bytes for a terminal are typed on it.
  if (o.input && o.stdinMode != Input::kInherit && o.stdinMode != Input::kTerminal)
    return "input given as bytes and as stdinMode";
  if (o.stdinMode == Input::kPipe && !pipesAllowed)
    return "standard input is a pipe that no one would write";
  if (o.stdinMode == Input::kFile && ZeroIn(o.stdinMode.Path()) != std::string::npos)
    return "standard input file has a zero byte";
  if (o.stdinMode == Input::kFile && o.stdinMode.Path().empty())
    return "standard input file has no path";
  return "";
}

// A terminal is one session's, and its bytes are the run's one output.
std::string RefusedTerminal(const RunOptionsData& o) {
  if (!WantsTerminal(o)) return "";
  if (o.processGroup) return "a terminal and a process group both asked for";
  // RunStreams::Make puts the terminal's master in standard output's caller end, which a pipe
  // would need too. stdoutMode starts as kCapture, so a terminal with that left unchanged is
  // refused here. Standard error is not checked: it may have a pipe of its own.
  const Output::Kind out = o.stdoutMode.GetKind();
  if (out == Output::kCapture || out == Output::kPipe)
    return "standard output is a pipe beside a terminal, whose bytes are the output: make it "
           "Output::kTerminal, or send it where the run reads nothing";
  return "";
}

// Numbers 0 to 2 belong to the standard streams. The set holds target numbers, not sources: 5 as 7
// with 6 as 7 is refused, as one would overwrite the other, while 5 as 7 and 5 as 8 both pass.
// Whether the source is open is found in RunStreams::PassFds, when it is copied.
std::string RefusedPassFds(const RunOptionsData& o) {
  std::set<int> seen;
  for (const PassedFd& p : o.passFds) {
    if (p.as < 3)
      return string_sprintf("descriptor %d cannot be passed as %d: below 3", p.fd, p.as);
    if (p.fd < 0) return string_sprintf("descriptor %d cannot be passed: not a descriptor", p.fd);
    if (!seen.insert(p.as).second) return string_sprintf("descriptor number %d given twice", p.as);
  }
  return "";
}

// The highest CPU number an affinity may name: far above any machine's, low
// enough that the mask the child is given stays small.
constexpr int kMostCpus = 1 << 16;

std::string RefusedAttributes(const RunOptionsData& o) {
  if (o.processGroup && *o.processGroup < 0)
    return string_sprintf("process group %d is not a group", static_cast<int>(*o.processGroup));
  if (o.newSession && o.processGroup) return "a new session and a process group both asked for";
  // Group 0 is allowed beside killProcessGroup; negative groups have returned above, so this
  // refuses only positive ones.
  if (o.killProcessGroup && o.processGroup && *o.processGroup != 0)
    return "a group to kill and a group to join both asked for";
  // 022 leaves nothing after the mask and passes; 01022 leaves 01000 and is refused.
  if (o.umask && (*o.umask & ~static_cast<mode_t>(0777)) != 0)
    return string_sprintf("umask %o has bits beyond 0777", static_cast<unsigned>(*o.umask));
  for (const ResourceLimit& l : o.limits) {
    if (l.resource < 0 || l.resource >= RLIM_NLIMITS)
      return string_sprintf("resource limit %d is not a resource", l.resource);
    // Equal soft and hard limits pass.
    if (l.soft > l.hard)
      return string_sprintf(
          "resource limit %s: soft %llu above hard %llu", ResourceName(l.resource).c_str(),
          static_cast<unsigned long long>(l.soft), static_cast<unsigned long long>(l.hard));
  }
  if (o.nice && (*o.nice < -20 || *o.nice > 19))
    return string_sprintf("nice %d is outside -20 to 19", *o.nice);
  if (o.cpus) {
    if (o.cpus->empty()) return "CPU affinity without a CPU";
    for (int cpu : *o.cpus) {
      // 65535 is the highest number accepted; a mask with one bit for each CPU up to it takes 8
      // KiB.
      if (cpu < 0 || cpu >= kMostCpus) return string_sprintf("CPU %d is not a CPU number", cpu);
    }
  }
  // Calls such as setresuid read -1 as "leave this id unchanged", so it cannot name a user; the
  // same holds for the gid below.
  if (o.uid && *o.uid == static_cast<uid_t>(-1)) return "uid -1 is not a user";
  if (o.gid && *o.gid == static_cast<gid_t>(-1)) return "gid -1 is not a group";
  if (o.groups) {
    // sysconf gives -1 when there is no fixed limit, and the size check is then skipped. An empty
    // list passes, and is not the same as groups left unset.
    const long most = sysconf(_SC_NGROUPS_MAX);
    if (most > 0 && o.groups->size() > static_cast<size_t>(most))
      return string_sprintf("%zu supplementary groups, above the most, %ld", o.groups->size(),
                            most);
    for (gid_t g : *o.groups) {
      if (g == static_cast<gid_t>(-1)) return "supplementary group -1 is not a group";
    }
  }
  return "";
}

// The checks that every run makes before it starts anything: "" or why not.
std::string RefusedOption(const RunOptionsData& o, bool pipesAllowed) {
  if (o.timeout.count() < 0) return "negative timeout";
  if (o.killGrace.count() < 0) return "negative kill grace";
  // MakeOutput has no case for kMerge and would fall to its default, leaving standard output
  // inherited.
  if (o.stdoutMode == Output::kMerge) return "standard output cannot be merged into itself";
  if (ZeroIn(o.workDir) != std::string::npos) return "working directory has a zero byte";
  if (ZeroIn(o.arg0) != std::string::npos) return "arg0 has a zero byte";
  for (size_t i = 0; i < o.env.size(); ++i) {
    const std::string& entry = o.env[i];
    const size_t zero = ZeroIn(entry);
    if (zero != std::string::npos)
      return string_sprintf("environment entry %zu has a zero byte at offset %zu", i, zero);
    const size_t eq = entry.find('=');
    // "A=" passes with an empty value; "A" and "=x" do not. EnvironmentOf relies on the "=" being
    // there.
    if (eq == std::string::npos || eq == 0)
      return string_sprintf("environment entry %zu is not NAME=value: %s", i, entry.c_str());
  }
  for (const std::string& name : o.unsetEnv) {
    // EnvironmentOf matches by the prefix name + "=", so a name "A=b" would test part of a value
    // as well.
    if (name.empty() || name.find('=') != std::string::npos || ZeroIn(name) != std::string::npos)
      return "name to remove from the environment is not a name: " + name;
  }
  // The braced list is built whole before the loop starts, so all six checks run even when the
  // first one fails, and each must cope with values another refuses. The order decides which
  // reason is reported.
  for (const std::string& why :
       {RefusedStream("standard output", o.stdoutMode, pipesAllowed),
        RefusedStream("standard error", o.stderrMode, pipesAllowed), RefusedInput(o, pipesAllowed),
        RefusedPassFds(o), RefusedAttributes(o), RefusedTerminal(o)}) {
    if (!why.empty()) return why;
  }
  return "";
}

}  // namespace

// The number is the index into the table: 7 gives RLIMIT_NOFILE, while 16 lies past the end and
// gives "16".
std::string ResourceName(int resource) {
  static const char* const kNames[] = {
      "RLIMIT_CPU",      "RLIMIT_FSIZE", "RLIMIT_DATA",   "RLIMIT_STACK",
      "RLIMIT_CORE",     "RLIMIT_RSS",   "RLIMIT_NPROC",  "RLIMIT_NOFILE",
      "RLIMIT_MEMLOCK",  "RLIMIT_AS",    "RLIMIT_LOCKS",  "RLIMIT_SIGPENDING",
      "RLIMIT_MSGQUEUE", "RLIMIT_NICE",  "RLIMIT_RTPRIO", "RLIMIT_RTTIME"};
  if (resource >= 0 && resource < static_cast<int>(sizeof(kNames) / sizeof(kNames[0])))
    return kNames[resource];
  return string_sprintf("%d", resource);
}

// With base A=1, B=2, an option entry A=3 and B to remove, the result is A=3 alone. Removal comes
// last, so it wins over an option entry of the same name, and also applies with replaceEnv.
std::vector<std::string> EnvironmentOf(const RunOptionsData& o, const char* const* base) {
  std::vector<std::string> env;
  if (!o.replaceEnv) {
    for (const char* const* e = base; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  // The "=" is part of the prefix, so dropping "PATH=" leaves "PATHS=x" alone.
  const auto drop = [&env](const std::string& nameEq) {
    env.erase(std::remove_if(env.begin(), env.end(),
                             [&nameEq](const std::string& e) { return e.rfind(nameEq, 0) == 0; }),
              env.end());
  };
  for (const std::string& entry : o.env) {
    // Needs the "=" that RefusedOption insists on: without it npos + 1 wraps to 0, and the empty
    // prefix would match every entry. When options repeat a name, the last entry stays.
    drop(entry.substr(0, entry.find('=') + 1));
    env.push_back(entry);
  }
  for (const std::string& name : o.unsetEnv) drop(name + "=");
  return env;
}

// "ls" with "/bin::/opt" gives "/bin/ls", "./ls", "/opt/ls". The result is never empty: an empty
// path still gives "./ls".
std::vector<std::string> CandidatesIn(const std::string& program, const std::string& path) {
  if (program.empty() || program.find('/') != std::string::npos) return {program};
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

// The last PATH entry counts here, whereas PathOf takes the first. "PATH=" sets an empty path and
// does not fall back to the default.
std::vector<std::string> Candidates(const std::string& program,
                                    const std::vector<std::string>& env) {
  std::string path = kDefaultPath;
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  return CandidatesIn(program, path);
}

std::string PathOf(const char* const* env) {
  for (const char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) == 0) return *e + 5;
  }
  return kDefaultPath;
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
      // strerror's text for ESRCH speaks of a missing process, which would not tell the reader
      // that it was the caller.
      return f.err == ESRCH ? std::string("the caller was gone before the program could run")
                            : string_sprintf("cannot arm the kill at the caller's end: %s", reason);
    case ChildStep::kPidFd: return string_sprintf("cannot take a pidfd: %s", reason);
    case ChildStep::kCgroup:
      return string_sprintf("cannot move into the command's cgroup: %s", reason);
    case ChildStep::kSession: return string_sprintf("cannot make a new session: %s", reason);
    case ChildStep::kControllingTerminal:
      return string_sprintf("cannot make the terminal the controlling terminal: %s", reason);
    case ChildStep::kJoinProcessGroup:
      return string_sprintf("cannot join process group %d: %s",
                            static_cast<int>(p.options.processGroup.value_or(0)), reason);
    // A plan may hold several limits, so the failure's detail carries the number of the one that
    // failed.
    case ChildStep::kResourceLimit:
      return string_sprintf("cannot set resource limit %s: %s", ResourceName(f.detail).c_str(),
                            reason);
    case ChildStep::kNice:
      return string_sprintf("cannot set nice %d: %s", p.options.nice.value_or(0), reason);
    case ChildStep::kCpuAffinity: return string_sprintf("cannot set the CPU affinity: %s", reason);
    case ChildStep::kGroups:
      return string_sprintf("cannot set the supplementary groups: %s", reason);
    case ChildStep::kGid:
      return string_sprintf("cannot set gid %u: %s",
                            static_cast<unsigned>(p.options.gid.value_or(0)), reason);
    case ChildStep::kUid:
      return string_sprintf("cannot set uid %u: %s",
                            static_cast<unsigned>(p.options.uid.value_or(0)), reason);
    case ChildStep::kNoNewPrivs: return string_sprintf("cannot set no_new_privs: %s", reason);
    // Any step without a case above is reported as a stream failure, so a new ChildStep needs its
    // own case.
    default: return string_sprintf("cannot set up the standard streams: %s", reason);
  }
}

namespace {

// plan.args must already hold an element, since arg0 overwrites the first. The environment is
// copied from environ now, so later changes in the caller do not reach this plan.
void Fill(RunPlan& plan, const RunOptionsData& options) {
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
  const RunOptionsData& data = RunOptionsAccess::Of(options);
  std::string refused = RefusedOption(data, pipesAllowed);
  if (!refused.empty()) return refused;
  // Messages and the path lookup use argv[0]; arg0 changes only the name the program sees.
  plan.shown = argv[0];
  plan.args = argv;
  Fill(plan, data);
  plan.programs = Candidates(argv[0], plan.env);
  return "";
}

// The line stays one argument, so "ls | wc" gives "sh", "-c", "ls | wc" and the shell does the
// splitting. An arg0 replaces only the "sh".
std::string PlanShell(const std::string& line, const RunOptions& options, bool pipesAllowed,
                      RunPlan& plan) {
  const size_t zero = ZeroIn(line);
  if (zero != std::string::npos)
    return string_sprintf("command line has a zero byte at offset %zu", zero);
  const RunOptionsData& data = RunOptionsAccess::Of(options);
  std::string refused = RefusedOption(data, pipesAllowed);
  if (!refused.empty()) return refused;
  plan.shown = "/bin/sh";
  plan.args = {"sh", "-c", line};
  Fill(plan, data);
  // A fixed path, so a PATH among the options affects what the shell finds, not which shell runs.
  plan.programs = {"/bin/sh"};
  return "";
}

}  // namespace run_internal
}  // namespace vantix
