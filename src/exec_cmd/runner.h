// Inside the exec_cmd module only: one run of a command from its start to
// its end, the one engine under RunCommand, vantix::Process and ExecuteCmd.
// The plan says what to run and how; ExecuteCmd's own needs (its caller's
// signal mask, inherited descriptors, the 11 s exec limit of a forked
// child) are fields of the plan, never public options.
#ifndef VANTIX_INTERNAL_RUNNER_H
#define VANTIX_INTERNAL_RUNNER_H

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <vantix/internal/cgroup.h>
#include <vantix/internal/pidfd.h>
#include <vantix/internal/spawn.h>
#include <vantix/process.h>
#include <vantix/run_cmd.h>

namespace vantix {
namespace run_internal {

using Clock = std::chrono::steady_clock;

// One run as asked for: what the child gets, prepared, and how to run it.
struct RunPlan {
  std::string shown;                  // the program, as messages name it
  std::vector<std::string> args;      // argv as the program sees it
  std::vector<std::string> env;       // its whole environment
  std::vector<std::string> programs;  // the paths tried with execve
  RunOptions options;
  // ExecuteCmd's: the command starts with the calling thread's signal
  // mask, keeps the caller's descriptors that are not close-on-exec, and a
  // forked child that has not executed after execLimit is killed.
  bool keepSignalMask = false;
  bool closeOtherFds = true;
  std::chrono::milliseconds execLimit{0};
};

// Fills plan for argv, or for "/bin/sh -c line"; "" or why the options are
// refused (EINVAL). kPipe streams only where pipesAllowed (a Process).
std::string PlanCommand(const std::vector<std::string>& argv, const RunOptions& options,
                        bool pipesAllowed, RunPlan& plan);
std::string PlanShell(const std::string& line, const RunOptions& options, bool pipesAllowed,
                      RunPlan& plan);

// Where a run stopped before the command's program ran, for callers whose
// texts differ (ExecuteCmd keeps the command pipe's).
enum class StartFailure {
  kNone,
  kCgroup,        // the command's cgroup could not be made
  kPipe,          // a pipe of the streams
  kOpen,          // a file, /dev/null or a descriptor of the streams
  kSpawn,         // no child could be started
  kWatchChannel,  // the fork path's watch channel
  kChildFailed,   // the child stopped before its exec (Result() says why)
  kExecLimit,     // a forked child that did not execute in time, killed
};

class Runner {
 public:
  // cancellable: Terminate() may come from another thread while one waits
  // (a Process), so a wait holds an eventfd to be woken by it.
  explicit Runner(bool cancellable);
  Runner(RunPlan plan, bool cancellable);
  // A command that still runs gets SIGKILL (its group and its cgroup too)
  // and is reaped, kEmptyWait at most; every descriptor is closed. In a
  // process other than the one that started it (a fork's copy), only the
  // descriptors are closed.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The plan, for a runner made without one, before Start().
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
  int Fd(StdStream stream) const;
  ssize_t Read(StdStream stream, char* data, size_t size);
  ssize_t Write(const char* data, size_t size);
  void Close(StdStream stream);

  Process::Waits WaitingFor() const;
  bool Poll();
  bool Wait(std::chrono::milliseconds limit);
  const RunResult& Serve();
  const RunResult& Result() const { return result_; }
  RunResult TakeResult() { return std::move(result_); }

  int Signal(int sig);
  void Terminate();

  // For ExecuteCmd's texts.
  StartFailure Failure() const { return failure_; }
  int RawStatus() const { return rawStatus_; }
  const std::string& ExecLimitText() const { return execLimitText_; }

 private:
  // One stream of the caller's side: a pipe end the run serves (captured
  // output, fed input), one the caller reads or writes itself, or none.
  struct End {
    int fd = -1;
    bool served = false;
  };

  bool Owned() const;
  bool StartSteps();
  bool FailedBeforeExec();
  int ExecWaitMs() const;
  void Discard();
  bool MakeCgroup();
  bool MakeStreams(int (&childFds)[3]);
  bool MakeOutput(StdStream stream, const Output& how, int& childFd);
  bool OpenForChild(const std::string& path, int flags, const std::string& shown, int& childFd);
  bool MakePipe(int (&fds)[2]);
  bool DupForChild(int fd, bool forWriting, int& childFd);
  bool PassFds(std::vector<spawn_internal::FdMove>& moves);
  bool Refuse(StartFailure failure, int err, const std::string& text);

  template <typename Serving>
  bool Served(const Serving& serve);
  bool Round(int waitMs);
  void FeedInput();
  void Drain(StdStream stream, size_t budget);
  void Deliver(StdStream stream, const char* data, size_t size);
  bool DeadlineDue() const;
  void ApplyDeadlines(Clock::time_point now);
  Clock::time_point NextDeadline() const;
  void OnExecLimit();
  void Finish();
  void DecideResult(int reapErr, const struct rusage& usage);
  void NoteOutOfMemory(const char* what) noexcept;
  void TermAllLocked();
  void KillAll();
  Clock::time_point EndsGiveUp();
  std::chrono::milliseconds EndsWaitLeft();
  void EndBeforeItsEnd();
  int ReapWithin(Clock::time_point giveUp, int& rawStatus);
  void EndCgroup();
  int SignalLocked(int sig);
  void EnsureWakeFd();

  // In an order that packs them; those other threads touch are marked.
  size_t inputWritten_ = 0;
  std::unique_ptr<char[]> scratch_;
  Clock::time_point started_;
  Clock::time_point limitAt_ = Clock::time_point::max();
  Clock::time_point killAt_ = Clock::time_point::max();
  Clock::time_point execLimitAt_ = Clock::time_point::max();
  // The one bound on every wait for killed processes to be gone (the
  // command's, its cgroup's), set by the first: one that sleeps through
  // SIGKILL holds the caller EmptyWait() at most, however many steps wait.
  Clock::time_point endsGiveUp_ = Clock::time_point::max();
  // Other threads: Terminate().
  std::atomic<Clock::rep> cancelKillAt_{Clock::time_point::max().time_since_epoch().count()};
  size_t delivered_[3] = {0, 0, 0};
  std::string execLimitText_;
  // Signals and the reap are one at a time (other threads: Signal(),
  // Terminate()), so that no signal, to the command, its group or its
  // cgroup, follows the reap.
  std::mutex lock_;
  spawn_internal::SpawnedChild spawned_;
  // What is left in it is ended when the runner goes, after the
  // destructor's own reap of the command, waited for and removed.
  CommandCgroup cgroup_;
  RunResult result_;
  RunPlan plan_;
  StartFailure failure_ = StartFailure::kNone;
  spawn_internal::ExecState exec_ = spawn_internal::ExecState::kPending;
  // The process that started the command: a fork's copy of the runner
  // never signals, waits for or removes anything of it.
  pid_t owner_;
  int idleMs_ = 1;
  int rawStatus_ = -1;
  std::atomic<int> wakeFd_{-1};  // other threads: Terminate()
  spawn_internal::ChildId child_;
  End ends_[3];
  const bool cancellable_;
  bool stopDelivering_ = false;
  bool limitReached_ = false;
  bool killSent_ = false;
  bool done_ = false;
  bool scratchRefused_ = false;
  // onOutput threw: what leaves the serving call is the caller's own.
  bool callbackThrew_ = false;
  bool reaped_ = false;                   // under lock_
  std::atomic<bool> cancelAsked_{false};  // other threads: Terminate()
};

}  // namespace run_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_RUNNER_H
