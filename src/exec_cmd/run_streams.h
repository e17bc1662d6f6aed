// Inside the exec_cmd module only: the standard streams of one run, as its
// options ask for them. Before the start, what the child gets: the three
// descriptors that become its 0, 1 and 2, and copies of the descriptors it
// is passed; made here, and closed here once the child has its own. For
// the run's whole life, the caller's ends of the pipes: served by the run
// (captured output, fed input) or read and written by the caller (kPipe),
// until the run or the caller closes them.
//
// With a terminal (RunOptions::SetTerminal), a pseudo-terminal made and
// set up here (size, mode) before the start: its slave is the child's
// kTerminal streams and its controlling terminal, and is held here until
// the command's end (CloseTerminalSlave), so that the master never reports
// the terminal's end while the command runs, one that reaches its terminal
// through /dev/tty alone included. Its master, non-blocking, is the
// caller's end of standard output, and of standard input where the run
// types input bytes on it.
//
// Every descriptor made here is close-on-exec and above 2 (never one of a
// child's standard ones), and released on every path: by a failed Make, by
// the Close calls, or by the destructor.
#ifndef VANTIX_INTERNAL_RUN_STREAMS_H
#define VANTIX_INTERNAL_RUN_STREAMS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include <vantix/internal/run_options_data.h>
#include <vantix/internal/run_plan.h>
#include <vantix/internal/spawn.h>
#include <vantix/run_options.h>

namespace vantix {
namespace run_internal {

// The caller's side of one standard stream: a pipe end the run serves
// (captured output, fed input), one the caller reads or writes itself, or
// none (-1). Non-blocking. An end on the terminal's master is served, and
// ending it (End) only stops serving it: the master is held apart.
struct CallerEnd {
  int fd = -1;
  bool served = false;
};

class RunStreams {
 public:
  RunStreams() = default;
  ~RunStreams();
  RunStreams(const RunStreams&) = delete;
  RunStreams& operator=(const RunStreams&) = delete;

  // Makes what the options ask for. False when something could not be
  // made or used: Failure(), Error() and ErrorText() say what, and nothing
  // made is left open.
  bool Make(const RunOptionsData& options);

  // What the child gets: its 0, 1 and 2 (spawn_internal::kInheritFd where
  // it keeps the caller's; 2 may be 1, "as its standard output"), and the
  // passed descriptors with the numbers they take.
  const int (&ChildFds() const)[3] { return childFds_; }
  const std::vector<spawn_internal::FdMove>& Passed() const { return passed_; }
  // The child has its own copies, or none will be: closes the child's side.
  void CloseChildSide();

  // The caller's end of stream.
  CallerEnd& Caller(StdStream stream) { return caller_[static_cast<int>(stream)]; }
  const CallerEnd& Caller(StdStream stream) const { return caller_[static_cast<int>(stream)]; }
  // The caller's end of stream ended: closed, or for the terminal's master,
  // no longer served.
  void End(StdStream stream);
  // Closes the caller's ends the run serves (the terminal with them), or
  // all of them.
  void CloseServed();
  void CloseCallerSide();

  // The terminal's master, -1 without a terminal or once the run is over.
  int Master() const { return master_; }
  // The terminal's slave, held until the command's end, -1 without one.
  int Slave() const { return slave_; }
  void CloseTerminalSlave();

  StartFailure Failure() const { return failure_; }
  int Error() const { return err_; }
  const std::string& ErrorText() const { return errorText_; }

 private:
  bool MakeTerminal(const TerminalOptions& t);
  bool MakeInput(const RunOptionsData& o);
  bool MakeOutput(StdStream stream, const Output& how, int& childFd);
  bool OpenForChild(const std::string& path, int flags, const std::string& shown, int& childFd);
  bool MakePipe(int (&fds)[2]);
  bool DupForChild(int fd, bool forWriting, int& childFd);
  bool PassFds(const std::vector<PassedFd>& passFds);
  bool Refuse(StartFailure failure, int err, const std::string& text);

  int childFds_[3] = {spawn_internal::kInheritFd, spawn_internal::kInheritFd,
                      spawn_internal::kInheritFd};
  std::vector<spawn_internal::FdMove> passed_;
  CallerEnd caller_[3];
  int master_ = -1;
  int slave_ = -1;
  StartFailure failure_ = StartFailure::kNone;
  int err_ = 0;
  std::string errorText_;
};

// A write to the command's input that never raises SIGPIPE in the caller:
// the signal is blocked in this thread around the write, and the one the
// write raised, if any, is taken back before the mask is restored. The
// bytes written, or -1 with errno (EPIPE: the command no longer reads).
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t size);

// What a pipe (or a terminal's master) holds now, in bytes.
size_t Buffered(int fd);

}  // namespace run_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_RUN_STREAMS_H
