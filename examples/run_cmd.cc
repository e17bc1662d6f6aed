// Run a program without a shell, with a time limit, and read what it wrote
// on each stream.
#include <chrono>
#include <cstdio>

#include <vantix/run_cmd.h>

int main() {
  vantix::RunOptions options;
  options.SetTimeout(std::chrono::seconds(5));  // then SIGTERM, then SIGKILL
  options.SetInputBytes("pear\napple\nfig\n");
  const vantix::RunResult sorted = vantix::RunCommand({"sort", "-r"}, options);
  if (!sorted.Ok()) {
    std::fprintf(stderr, "sort: %s\n%s", sorted.Describe().c_str(), sorted.errOut.c_str());
    return 1;
  }
  std::printf("%s", sorted.out.c_str());  // pear, fig, apple

  // A program that is not there did not run at all: that is not an exit code.
  const vantix::RunResult missing = vantix::RunCommand({"no-such-program"});
  std::printf("%s\n", missing.Describe().c_str());
  // not started: cannot run 'no-such-program': No such file or directory

  options = vantix::RunOptions();
  options.SetTimeout(std::chrono::milliseconds(100));
  const vantix::RunResult slow = vantix::RunShellCommand("sleep 10", options);
  std::printf("%s\n", slow.Describe().c_str());
  // killed by signal 15 (SIGTERM) after the time limit
  return 0;
}
