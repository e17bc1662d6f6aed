// Run a shell command to its end. ExecuteCmd returns true on FAILURE, with
// a one-line reason: the exit code (or signal) and the start of the output.
#include <cstdio>
#include <string>

#include <vantix/exec_cmd.h>

int main() {
  std::string why;
  if (vantix::ExecuteCmd("test -d /", why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  if (vantix::ExecuteCmd("ls /no/such/dir", why)) {
    // execute cmd failed: [2],ls: cannot access '/no/such/dir': No such file or directory
    std::printf("%s", why.c_str());
  }
  return 0;
}
