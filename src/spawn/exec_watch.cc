// The fork path's answer to "has the child executed yet?" (see spawn.h):
// the watch channel, and where other processes hold copies of the child's
// end, /proc's view of the child's descriptors.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <vantix/internal/pidfd.h>
#include <vantix/internal/spawn.h>

namespace vantix {
namespace spawn_internal {

namespace {

// While the watch channel gives no answer, how often to look whether the
// child still holds its end (other processes' copies keep the channel from
// reading end-of-file).
constexpr int kHolderCheckMs = 4;

long MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// What the watch channel says now: the child's failure, end-of-file once
// no copy of the child's end is left, or nothing yet.
ExecState SpawnedChild::ReadReport() {
  ChildFailure report;
  ssize_t n;
  do {
    n = recv(watchFd_, &report, sizeof(report), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(report))) {
    failure_ = report;
    return ExecState::kFailed;
  }
  if (n == 0) return ExecState::kExecuted;
  if (n > 0) {
    failure_ = {ChildStep::kExec, EIO};  // a report cut short: it failed all the same
    return ExecState::kFailed;
  }
  return ExecState::kPending;
}

// Whether the child still holds its end of the channel, as /proc shows its
// descriptors: other processes may hold copies (other threads' forks), and
// only the child's own copy counts. Where /proc cannot tell, assume it does.
bool SpawnedChild::ChildStillHoldsChannel() const {
  if (!ProcShowsThisProcess()) return true;
  const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(childWatchFd_);
  char target[64] = {0};
  const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
  if (n < 0) return errno != ENOENT;  // gone at its exec; EACCES tells nothing
  return std::string(target) == "socket:[" + std::to_string(watchIno_) + "]";
}

ExecState SpawnedChild::AwaitExec(int timeoutMs) {
  if (state_ != ExecState::kPending || watchFd_ < 0) return state_;
  const long deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    state_ = ReadReport();
    if (state_ != ExecState::kPending) return state_;
    if (ChildEnded({pid_, pidFd_})) {
      // Its report, if it sent one, came before its end.
      state_ = ReadReport();
      if (state_ == ExecState::kPending) state_ = ExecState::kExecuted;
      return state_;
    }
    if (!ChildStillHoldsChannel()) {
      // It let go of its end at its exec, or as it ended after a failure:
      // a report it sent came before that, so it is here by now.
      state_ = ReadReport();
      if (state_ == ExecState::kPending) state_ = ExecState::kExecuted;
      return state_;
    }
    const long left = deadline - MonotonicMs();
    if (left <= 0) return state_;
    struct pollfd fds[2] = {{watchFd_, POLLIN, 0}, {pidFd_, POLLIN, 0}};
    // Whatever wakes it, the next round looks.
    poll(fds, pidFd_ >= 0 ? 2 : 1, static_cast<int>(left < kHolderCheckMs ? left : kHolderCheckMs));
  }
}

}  // namespace spawn_internal
}  // namespace vantix
