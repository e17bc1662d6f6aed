// Run a command on a terminal of its own, as it would run at a keyboard:
// it sees a terminal on its streams, and what it shows there is read back,
// with newlines as a terminal shows them ("\r\n").
#include <chrono>
#include <cstdio>

#include <vantix/run_cmd.h>

int main() {
  vantix::RunOptions options;
  options.SetTimeout(std::chrono::seconds(10));
  options.SetStdin(vantix::Input::kTerminal).SetStdout(vantix::Output::kTerminal);
  options.SetTerminalSize(40, 120);
  options.SetInputBytes("pear\n");  // typed on the terminal
  options.SetTerminalEcho(false);   // and not shown back
  const vantix::RunResult r = vantix::RunShellCommand(
      "test -t 1 && echo on a terminal; stty size; read -r fruit; echo \"got $fruit\"", options);
  if (!r.Ok()) {
    std::fprintf(stderr, "run_terminal: %s\n", r.Describe().c_str());
    return 1;
  }
  std::printf("%s", r.out.c_str());
  // on a terminal
  // 40 120
  // got pear
  return 0;
}
