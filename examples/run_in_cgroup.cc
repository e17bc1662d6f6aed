// Run a command with a time limit in a cgroup v2 of its own: whatever it
// starts, a daemon that left its session included, ends with it.
#include <chrono>
#include <cstdio>

#include <vantix/run_cmd.h>

int main() {
  vantix::RunOptions options;
  options.SetTimeout(std::chrono::seconds(10));  // then SIGTERM, then SIGKILL
  options.UseCgroup();                           // below this process's own cgroup v2
  const vantix::RunResult r =
      vantix::RunCommand({"sh", "-c", "setsid sleep 600 & echo started a daemon"}, options);
  if (!r.started) {  // no writable cgroup v2 here: not root, nothing delegated
    std::printf("%s\n", r.Describe().c_str());
    return 0;
  }
  // exited with 0: started a daemon; the daemon was ended and the cgroup removed
  std::printf("%s: %s", r.Describe().c_str(), r.out.c_str());
  const auto cpu = r.treeUserTime + r.treeSystemTime;  // the whole tree's, daemon included
  std::printf("CPU time of the tree: %lld us\n", static_cast<long long>(cpu.count()));
  return r.Ok() ? 0 : 1;
}
