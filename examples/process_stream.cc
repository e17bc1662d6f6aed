// Show a command's output as it arrives, stop it when a line says enough,
// and cancel a run from another thread.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include <vantix/process.h>

int main() {
  vantix::RunOptions options;
  options.SetTimeout(std::chrono::seconds(10));  // holds over the whole run
  options.SetOnOutput([](vantix::StdStream, std::string_view chunk) {
    std::printf("got: %.*s", static_cast<int>(chunk.size()), chunk.data());
    return chunk.find("3") == std::string_view::npos;  // false: end the run
  });
  const vantix::RunResult counted =
      vantix::RunShellCommand("for i in 1 2 3 4 5; do echo $i; sleep 0.1; done", options);
  std::printf("%s\n", counted.Describe().c_str());
  // killed by signal 15 (SIGTERM) when cancelled

  vantix::Process sleeper = vantix::Process::Start({"sleep", "30"});
  std::thread canceller([&sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sleeper.Terminate();  // SIGTERM now, SIGKILL after killGrace
  });
  const vantix::RunResult& slept = sleeper.Serve();  // waits, serves, reaps
  canceller.join();
  std::printf("%s\n", slept.Describe().c_str());
  // killed by signal 15 (SIGTERM) when cancelled
  return 0;
}
