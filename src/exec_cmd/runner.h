// Inside the exec_cmd module only: one run of a command from its start to
// its end, the one engine under RunCommand, vantix::Process and ExecuteCmd.
// It stands on its parts: the plan (run_plan.h: what to run, checked before
// anything starts), the streams (run_streams.h: the child's descriptors and
// the caller's pipe ends), the kill schedule (kill_schedule.h: when to act
// against the command, and how), the command's cgroup (cgroup.h) and the
// spawn engine; this file holds the start, the loop that serves the streams
// and applies what is due, and the result.
#ifndef VANTIX_INTERNAL_RUNNER_H
#define VANTIX_INTERNAL_RUNNER_H

#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <vantix/internal/capture.h>
#include <vantix/internal/cgroup.h>
#include <vantix/internal/deadline.h>
#include <vantix/internal/kill_schedule.h>
#include <vantix/internal/pidfd.h>
#include <vantix/internal/run_plan.h>
#include <vantix/internal/run_streams.h>
#include <vantix/internal/spawn.h>
#include <vantix/internal/wake_fd.h>
#include <vantix/run_options.h>

namespace vantix {
namespace run_internal {

// What a loop waits on for a run: the descriptors with their events (the
// pidfd, then the streams the run serves), and when the run must next
// act; time_point::max() for never. What each descriptor is, in slots.
struct WaitSet {
  enum class Slot { kPidFd, kInput, kOutput, kError };
  static constexpr int kMax = 4;
  struct pollfd fds[kMax];
  Slot slots[kMax];
  int count = 0;
  Clock::time_point deadline = Clock::time_point::max();

  void Add(int fd, short events, Slot slot) {
    if (fd < 0) return;
    fds[count] = {fd, events, 0};
    slots[count++] = slot;
  }
};

class Runner {
 public:
  // cancellable: Terminate() may come from another thread while one waits
  // (a Process), so a wait holds an eventfd to be woken by it.
  explicit Runner(bool cancellable);
  // A command that still runs gets SIGKILL (its group and its cgroup too)
  // and is reaped, EmptyWait() at most; every descriptor is closed. In a
  // process other than the one that started it (a fork's copy), only the
  // descriptors are closed.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The plan, filled before Start().
  RunPlan& Plan() { return plan_; }

  // False when nothing was started: Result() and Failure() say why. A child
  // that stopped before its program ran is told here, reaped, on both ways
  // of starting: Pid() is then 0 and no descriptor is held.
  bool Start();
  // Starts nothing: the plan's options were refused (EINVAL), for text.
  void RefuseOptions(const std::string& text);
  // Starts nothing: memory ran out before the start.
  void RefuseForMemory();

  pid_t Pid() const { return child_.pid; }
  int PidFd() const { return child_.pidFd >= 0 ? child_.pidFd : -1; }
  // The caller's end of a stream, -1 for none.
  int Fd(StdStream stream) const { return streams_.Caller(stream).fd; }
  ssize_t Read(StdStream stream, char* data, size_t size);
  ssize_t Write(const char* data, size_t size);
  void Close(StdStream stream);
  // The terminal's master (-1 without one, or once the run is over), a
  // write to it, and its window size (0 or errno).
  int TerminalFd() const { return streams_.Master(); }
  ssize_t WriteTerminal(const char* data, size_t size);
  int ResizeTerminal(uint16_t rows, uint16_t columns);

  // What to wait on; empty once the run is over.
  WaitSet Waits() const;
  bool Poll();
  bool Wait(std::chrono::milliseconds limit);
  const RunResult& Serve();
  // How the run went; the bytes captured so far are moved into it first.
  const RunResult& Result() const {
    JoinCaptured();
    return result_;
  }
  RunResult TakeResult() {
    JoinCaptured();
    return std::move(result_);
  }

  int Signal(int sig);
  void Terminate();

  // For ExecuteCmd's texts: where the start stopped, the command's raw wait
  // status (-1 when unknown), and for a forked child killed at the exec
  // limit, its /proc status line as read then ("" when it could not be)
  // and what the kill returned.
  StartFailure Failure() const { return failure_; }
  int RawStatus() const { return rawStatus_; }
  const std::string& ExecLimitStatLine() const { return execLimitStat_; }
  int ExecLimitKillResult() const { return execLimitKill_; }

 private:
  bool Owned() const;
  bool StartSteps();
  bool FailedBeforeExec();
  int ExecWaitMs() const;
  void Discard();
  bool MakeCgroup();
  bool Refuse(StartFailure failure, int err, const std::string& text);

  template <typename Serving>
  bool Served(const Serving& serve);
  bool Round(int waitMs);
  void FeedInput();
  void Drain(StdStream stream, size_t budget);
  bool KeepsInResult(StdStream stream) const;
  size_t ReadArea(StdStream stream, size_t most, char** area, bool* kept);
  void Keep(StdStream stream, const char* data, size_t size);
  void Deliver(StdStream stream, const char* data, size_t size);
  void CutForMemory(StdStream stream);
  void GrowPipeOfAHeavyWriter(StdStream stream, size_t got);
  void JoinCaptured() const;
  bool DeadlineDue() const;
  void ApplyDeadlines(Clock::time_point now);
  void OnExecLimit();
  void Finish();
  void DecideResult(int reapErr, const struct rusage& usage);
  void NoteOutOfMemory(const char* what) const noexcept;
  void TermAllLocked();
  void KillAll();
  Clock::time_point EndsGiveUp();
  std::chrono::milliseconds EndsWaitLeft();
  void EndBeforeItsEnd();
  int ReapWithin(Clock::time_point giveUp, int& rawStatus);
  void EndCgroup();
  int SignalLocked(int sig);

  // In an order that packs them; those other threads touch are marked.
  size_t inputWritten_ = 0;
  std::unique_ptr<char[]> scratch_;
  Clock::time_point started_;
  // The one bound on every wait for killed processes to be gone (the
  // command's, its cgroup's), set by the first: one that sleeps through
  // SIGKILL holds the caller EmptyWait() at most, however many steps wait.
  Clock::time_point endsGiveUp_ = Clock::time_point::max();
  KillSchedule schedule_;            // other threads: its Cancel()
  size_t delivered_[3] = {0, 0, 0};  // kept or handed to onOutput
  size_t readFrom_[3] = {0, 0, 0};   // read, up to kHeavyWriter
  std::string execLimitStat_;
  // Signals and the reap are one at a time (other threads: Signal(),
  // Terminate()), so that no signal, to the command, its group or its
  // cgroup, follows the reap.
  std::mutex lock_;
  spawn_internal::SpawnedChild spawned_;
  // What is left in it is ended when the runner goes, after the
  // destructor's own reap of the command, waited for and removed.
  CommandCgroup cgroup_;
  // The captured bytes, read straight in, and the result they are moved
  // into when the caller looks (Result() is const to it).
  mutable Capture captured_[3];
  mutable RunResult result_;
  RunPlan plan_;
  RunStreams streams_;
  StartFailure failure_ = StartFailure::kNone;
  spawn_internal::ExecState exec_ = spawn_internal::ExecState::kPending;
  // The process that started the command: a fork's copy of the runner
  // never signals, waits for or removes anything of it.
  pid_t owner_;
  int idleMs_ = 1;
  int rawStatus_ = -1;
  int execLimitKill_ = 0;
  WakeFd wake_;  // other threads: Terminate()
  spawn_internal::ChildId child_;
  const bool cancellable_;
  bool stopDelivering_ = false;
  bool done_ = false;
  bool scratchRefused_ = false;
  // onOutput threw: what leaves the serving call is the caller's own.
  bool callbackThrew_ = false;
  bool reaped_ = false;  // under lock_
  // Where reads go when no scratch area could be had.
  char smallArea_[4096];
};

}  // namespace run_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_RUNNER_H
