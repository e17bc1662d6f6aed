// A capture of a command's output by the library, as a whole process, for
// bench/capture_bench.sh to time beside its floors (capture_floor.c) and
// Rust's Command::output() (capture_rust.rs):
//
//   capture_ours out N       RunCommand of "head -c N /dev/zero", captured
//   capture_ours both N      N bytes on each of standard output and error
//   capture_ours callback N  each chunk handed to onOutput
//
// Exits with 0 when every byte arrived, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <vantix/run_cmd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: capture_ours out|both|callback BYTES\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string bytes = argv[2];
  const size_t want = std::strtoull(argv[2], nullptr, 10);
  if (mode == "both") {
    const vantix::RunResult r = vantix::RunCommand(
        {"sh", "-c",
         "head -c " + bytes + " /dev/zero & head -c " + bytes + " /dev/zero >&2; wait"});
    return r.Ok() && r.out.size() == want && r.errOut.size() == want ? 0 : 1;
  }
  vantix::RunOptions options;
  size_t seen = 0;
  if (mode == "callback") {
    options.SetOnOutput([&seen](vantix::StdStream, std::string_view chunk) {
      seen += chunk.size();
      return true;
    });
  }
  const vantix::RunResult r = vantix::RunCommand({"head", "-c", bytes, "/dev/zero"}, options);
  return r.Ok() && (mode == "callback" ? seen : r.out.size()) == want ? 0 : 1;
}
