// Inside the exec_cmd module only: what a RunOptions holds (its layout is
// the library's own, so it can grow), as the run engine reads it.
#ifndef VANTIX_INTERNAL_RUN_OPTIONS_DATA_H
#define VANTIX_INTERNAL_RUN_OPTIONS_DATA_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vantix/run_options.h>

namespace vantix {
namespace run_internal {

// A cgroup of the command's own (RunOptions::UseCgroup).
struct CgroupOptions {
  std::string parent;
  std::optional<uint64_t> memoryMax;
  std::optional<uint64_t> pidsMax;
  bool endLeftovers = true;
};

// The command's terminal (RunOptions::SetTerminal).
struct TerminalOptions {
  bool on = false;
  uint16_t rows = 24;
  uint16_t columns = 80;
  bool raw = false;
  std::optional<bool> echo;  // unset: on in cooked mode, off in raw
};

// Each option as RunOptions' member functions describe it.
struct RunOptionsData {
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds killGrace{2000};
  bool killProcessGroup = false;
  bool killOnCallerExit = false;

  std::optional<std::string> input;
  Input stdinMode = Input::kInherit;
  Output stdoutMode = Output::kCapture;
  Output stderrMode = Output::kCapture;
  size_t maxCapture = SIZE_MAX;
  RunOptions::OutputHandler onOutput;
  std::vector<PassedFd> passFds;

  std::vector<std::string> env;
  bool replaceEnv = false;
  std::vector<std::string> unsetEnv;
  std::string workDir;
  std::string arg0;
  std::optional<CgroupOptions> cgroup;
  TerminalOptions terminal;

  bool newSession = false;
  std::optional<pid_t> processGroup;
  std::optional<mode_t> umask;
  std::vector<ResourceLimit> limits;
  std::optional<int> nice;
  std::optional<std::vector<int>> cpus;
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  std::optional<std::vector<gid_t>> groups;
  bool noNewPrivileges = false;
};

// Whether the run gives the command a terminal: asked for, or a stream is
// the terminal's.
inline bool WantsTerminal(const RunOptionsData& o) {
  return o.terminal.on || o.stdinMode == Input::kTerminal || o.stdoutMode == Output::kTerminal ||
         o.stderrMode == Output::kTerminal;
}

// The engine's way in to a RunOptions' data.
struct RunOptionsAccess {
  static const RunOptionsData& Of(const RunOptions& options) { return options.Data(); }
};

}  // namespace run_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_RUN_OPTIONS_DATA_H
