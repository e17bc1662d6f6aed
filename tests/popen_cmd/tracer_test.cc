// Debuggers and tracers see the start of a command for what it is: gdb keeps
// the caller's breakpoints (a child that shares memory and is not reported
// as a vfork would have them taken out of that memory), and strace -f
// follows the child to its exec. On both ways of starting a child.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <vantix/popen_cmd.h>

#include "support/emulation.h"
#include "support/io.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"
#include "support/spawn_paths.h"

// The caller's function that a debugger stops in: called once a round.
extern "C" __attribute__((noinline)) void VantixTracedRound(int round) {
  __asm__ volatile("" : : "r"(round) : "memory");
}

namespace vantix {
namespace {

constexpr char kTracedEnv[] = "VANTIX_TRACED_ROUNDS";
constexpr int kRounds = 5;

// With kTracedEnv set ("shared memory" or "forked"), this program is the
// traced one: kRounds rounds of the marked function and a confirmed open
// of a command, then it exits with the number of opens that failed.
int RunTracedIfAsked() {
  const char* path = std::getenv(kTracedEnv);
  if (path == nullptr) return 0;
  spawn_internal::ForceForkForTesting(std::string(path) == "forked");
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    VantixTracedRound(round);
    VPopenCmd cmd(0);
    if (!cmd.OpenCmd("exit 0", "r", true) || cmd.Close(false) != 0) ++failures;
  }
  _exit(failures);
}
const int kTracedRan = RunTracedIfAsked();

// Runs `tool` on this program as the traced one; what it printed.
std::string RunUnderTool(const std::string& tool, const char* path) {
  const std::string self = vantix_test::SelfExe();
  if (self.empty()) return "no /proc/self/exe";
  const std::string line =
      std::string(kTracedEnv) + "='" + path + "' " + tool + " '" + self + "' 2>&1";
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return "popen failed";
  const std::string out = vantix_test::ReadAll(p);
  pclose(p);
  return out;
}

class Tracers : public vantix_test::ScratchDirTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(kTracedRan, 0);
    if (vantix_test::UnderEmulation())
      GTEST_SKIP() << "no native tracing under user-mode emulation";
  }
  static void NeedTool(const char* tool) {
    if (std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) != 0)
      GTEST_SKIP() << tool << " is not installed (scripts/run-tests installs it)";
  }
};

TEST_F(Tracers, DebuggerKeepsTheCallersBreakpoints) {
  NeedTool("gdb");
  const std::string script = dir_.Write("count.gdb",
                                        "set pagination off\n"
                                        "set $hits = 0\n"
                                        "break VantixTracedRound\n"
                                        "commands\n"
                                        "silent\n"
                                        "set $hits = $hits + 1\n"
                                        "continue\n"
                                        "end\n"
                                        "run\n"
                                        "printf \"hits=%d\\n\", $hits\n");
  for (const vantix_test::SpawnPath& path : vantix_test::kSpawnPaths) {
    const std::string out = RunUnderTool("gdb -batch -nx -x '" + script + "' --args", path.name);
    EXPECT_NE(out.find("hits=" + std::to_string(kRounds) + "\n"), std::string::npos)
        << path.name << ":\n"
        << out;
    EXPECT_NE(out.find("exited normally"), std::string::npos) << path.name << ":\n" << out;
  }
}

TEST_F(Tracers, StraceFollowsTheChildToItsExec) {
  NeedTool("strace");
  for (const vantix_test::SpawnPath& path : vantix_test::kSpawnPaths) {
    const std::string log = dir_.Path(std::string("strace.") + (path.forceFork ? "f" : "s"));
    const std::string out =
        RunUnderTool("strace -f -qq -e trace=execve -o '" + log + "'", path.name);
    const std::string traced = vantix_test::ReadFile(log);
    int execs = 0;
    for (size_t at = 0; (at = traced.find("execve(\"/bin/sh\", [\"sh\", \"-c\", \"exit 0\"]",
                                          at)) != std::string::npos;
         ++at) {
      ++execs;
    }
    EXPECT_EQ(execs, kRounds) << path.name << ":\n" << traced << out;
  }
}

}  // namespace
}  // namespace vantix
