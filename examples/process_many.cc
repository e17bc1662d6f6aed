// Run many commands at once from one thread: one poll over what each
// handle waits for, each with its own time limit.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <vantix/process.h>

// Starts sixteen shell commands, then repeats one round until none is left: gather descriptors and
// the soonest deadline from the unfinished handles, wait once, and let each of them do its work.
int main() {
  using Clock = std::chrono::steady_clock;
  std::vector<vantix::Process> running;
  for (int i = 0; i < 16; ++i) {
    vantix::RunOptions options;
    // Indexes 0, 4, 8 and 12 sleep far past their 100 ms limit, so they show the timeout path.
    options.SetTimeout(std::chrono::milliseconds(i % 4 == 0 ? 100 : 5000));
    const std::string line = i % 4 == 0 ? "sleep 30" : "sleep 0.05; echo " + std::to_string(i);
    running.push_back(vantix::Process::StartShell(line, options));
  }
  size_t left = running.size();
  std::vector<bool> over(running.size(), false);
  while (left > 0) {
    std::vector<struct pollfd> fds;
    Clock::time_point deadline = Clock::time_point::max();
    for (size_t i = 0; i < running.size(); ++i) {
      if (over[i]) continue;
      const vantix::Process::Waits w = running[i].WaitingFor();
      fds.insert(fds.end(), w.fds, w.fds + w.count);
      deadline = std::min(deadline, w.deadline);
    }
    int waitMs = 1000;
    if (deadline != Clock::time_point::max()) {
      const auto rest = deadline - Clock::now();
      // The cast truncates, so 1 is added to avoid waking just before the deadline: 99.4 ms left
      // waits 100. A deadline 5 ms past gives -4, clamped to 0.
      waitMs = static_cast<int>(std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(rest).count() + 1, 0, 1000));
    }
    poll(fds.data(), fds.size(), waitMs);
    // Asks every unfinished handle, so a passed deadline is served even when no descriptor is
    // ready.
    for (size_t i = 0; i < running.size(); ++i) {
      if (!over[i] && running[i].Poll()) {  // serves what is ready; true once over
        over[i] = true;
        --left;
        std::printf("%zu: %s %s", i, running[i].Result().Describe().c_str(),
                    running[i].Result().out.empty() ? "\n" : running[i].Result().out.c_str());
      }
    }
  }
  return 0;
}
