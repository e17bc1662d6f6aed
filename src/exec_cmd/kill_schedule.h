// Inside the exec_cmd module only: when a run must next act against its
// command, and what it does then, as one small value. Its deadlines, each
// with its action:
//   the time limit        SIGTERM to the command (its group, its cgroup),
//                         and the SIGKILL below due a grace later
//   a cancel              asked by any thread (its SIGTERM is sent there);
//                         its SIGKILL a grace later
//   the SIGKILL           after the time limit's grace, or a cancel's
// The loop asks what is due (Take), each action once, and how long it may
// wait (Next); the values are decided here alone. (A forked child's exec
// limit is the bound of the start's own wait for the exec: no loop runs
// before it.)
#ifndef VANTIX_INTERNAL_KILL_SCHEDULE_H
#define VANTIX_INTERNAL_KILL_SCHEDULE_H

#include <algorithm>
#include <atomic>
#include <chrono>

#include <vantix/internal/deadline.h>
#include <vantix/internal/run_options_data.h>

namespace vantix {
namespace run_internal {

class KillSchedule {
 public:
  // What is due now; each comes once.
  struct Due {
    bool term = false;  // the time limit: SIGTERM to all
    bool kill = false;  // the grace is over: SIGKILL to all
  };

  // The run's time limit (none when zero) from its start, and the grace
  // that follows both the time limit and a cancel.
  void Arm(Clock::time_point started, const RunOptionsData& options) {
    grace_ = options.killGrace;
    if (options.timeout.count() > 0) limitAt_ = Later(started, options.timeout);
  }

  // A cancel asked at now, from any thread (one at a time: the callers
  // hold one lock): its SIGKILL a grace later, set before the cancel shows.
  // False when one was asked already.
  bool Cancel(Clock::time_point now) {
    if (cancelled_.load()) return false;
    cancelKillAt_.store(Later(now, grace_).time_since_epoch().count());
    cancelled_.store(true);
    return true;
  }
  bool Cancelled() const { return cancelled_.load(); }

  // The loop's own SIGKILL, now and for good (nothing left to wait with).
  void KilledNow() { killSent_ = true; }

  // When the next action is due; time_point::max() for never.
  Clock::time_point Next() const {
    Clock::time_point next = Clock::time_point::max();
    if (!limitReached_) next = limitAt_;
    if (!killSent_) next = std::min({next, killAt_, CancelKillAt()});
    return next;
  }

  // The actions due at now, each given once.
  Due Take(Clock::time_point now) {
    Due due;
    killAt_ = std::min(killAt_, CancelKillAt());
    if (!limitReached_ && now >= limitAt_) {
      limitReached_ = true;
      due.term = true;
      killAt_ = std::min(killAt_, Later(now, grace_));
    }
    if (!killSent_ && now >= killAt_) {
      killSent_ = true;
      due.kill = true;
    }
    return due;
  }

 private:
  Clock::time_point CancelKillAt() const {
    return Clock::time_point(Clock::duration(cancelKillAt_.load()));
  }

  std::chrono::milliseconds grace_{0};
  Clock::time_point limitAt_ = Clock::time_point::max();
  Clock::time_point killAt_ = Clock::time_point::max();
  // Other threads: Cancel().
  std::atomic<Clock::rep> cancelKillAt_{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<bool> cancelled_{false};
  bool limitReached_ = false;
  bool killSent_ = false;
};

}  // namespace run_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_KILL_SCHEDULE_H
