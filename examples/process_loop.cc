// Serve a command from your own loop: poll what the handle waits for (with
// your own descriptors beside it) and let Poll() do what is ready.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <vantix/process.h>

int main() {
  vantix::RunOptions options;
  options.SetTimeout(std::chrono::seconds(5));
  vantix::Process command =
      vantix::Process::Start({"sh", "-c", "echo working; sleep 0.3; echo done"}, options);
  int idle = 0;
  while (!command.Poll()) {  // serves what is ready; true once the run is over
    vantix::Process::Waits w = command.WaitingFor();  // its descriptors, its next deadline
    const auto rest =
        std::chrono::ceil<std::chrono::milliseconds>(w.deadline - std::chrono::steady_clock::now());
    const int waitMs = static_cast<int>(std::clamp<long long>(rest.count(), 0, 50));
    if (poll(w.fds, static_cast<nfds_t>(w.count), waitMs) == 0) ++idle;  // your own work here
  }
  const vantix::RunResult& r = command.Result();
  std::printf("%s after %d idle turns of the loop:\n%s", r.Describe().c_str(), idle, r.out.c_str());
  return r.Ok() ? 0 : 1;
}
