// Inside the exec_cmd module only: deadlines on the steady clock, as the run
// engine and a command's cgroup count them, and the waits of poll(2) until
// them.
#ifndef VANTIX_INTERNAL_DEADLINE_H
#define VANTIX_INTERNAL_DEADLINE_H

#include <algorithm>
#include <chrono>
#include <climits>

namespace vantix {
namespace run_internal {

using Clock = std::chrono::steady_clock;

// A wait that no descriptor can end looks again this often, at most: for
// the end of a command without a pidfd, and for a cancel from another
// thread where no eventfd could be made to wake the wait.
constexpr int kEndCheckMs = 50;

// t + d, or the end of time where that would overflow: a limit beyond what
// the clock can count is no limit (milliseconds::max() is the usual
// "none"). A d of zero or less is t itself: a limit already past.
inline Clock::time_point Later(Clock::time_point t, std::chrono::milliseconds d) {
  if (d.count() <= 0) return t;
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - t);
  return d >= room ? Clock::time_point::max() : t + d;
}

// Milliseconds from now until t, as poll takes them: rounded up, so that a
// wait never wakes before t; never negative, never past what an int holds;
// -1 (no end) for time_point::max().
inline int PollWaitUntil(Clock::time_point t, Clock::time_point now = Clock::now()) {
  if (t == Clock::time_point::max()) return -1;
  if (t <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

// The shorter of two poll waits (-1: none).
inline int Sooner(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

}  // namespace run_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_DEADLINE_H
