// vantix::Process: a handle to a running command. It starts argv or a shell
// line with the runner's options (<vantix/run_cmd.h>), owns the child's
// pidfd and the pipe ends it made, and gives the pieces to drive it:
// descriptors to poll, reads and writes, a wait with a time limit, a look
// that never blocks, signals, and a cancel that another thread may call.
// RunCommand is Start() followed by Serve().
//
//   vantix::RunOptions o;
//   o.SetTimeout(std::chrono::seconds(30));
//   o.SetOnOutput([](vantix::StdStream, std::string_view chunk) {
//     fwrite(chunk.data(), 1, chunk.size(), stdout);  // as it arrives
//     return true;                                     // false: stop the run
//   });
//   vantix::Process p = vantix::Process::Start({"make", "-j8"}, o);
//   const vantix::RunResult& r = p.Serve();   // or Wait(limit), Poll(), Terminate()
//
// Many at once, from one thread: ask each handle what it waits for
// (WaitingFor: its descriptors and its next deadline), poll them all, and
// call Poll() on each; it serves what is ready and tells when the run is
// over. The pidfd alone is enough for an epoll, io_uring or asio loop: it
// becomes readable when the command ends. With epoll, remove the handle's
// descriptors from the set (EPOLL_CTL_DEL) before the handle goes: epoll
// follows the open file, which a child being started at that moment still
// holds a copy of, so a closed descriptor can go on being reported.
//
// A running command holds, in the caller's process: its pidfd, one
// descriptor per stream that is a pipe (0 to 3), with a terminal
// (RunOptions::SetTerminal) its master and its slave, and, while a thread waits
// in Wait() or Serve(), one eventfd that lets Terminate() wake it (where no
// descriptor is left for one, the wait looks for a cancel every 50 ms).
// Pipe ends are non-blocking and close-on-exec. A kPipe end handed to
// another command (Input::Descriptor, Output::Descriptor: a pipeline built
// by hand) reaches it as an open file of its own, blocking, as programs
// expect. Once the run is over, the pidfd, the eventfd if one was made,
// and the kPipe streams the caller has not read to their end or closed
// remain, until the handle goes.
//
// Errors: an errno value, returned (never through errno), and where the
// run could not start or finish, a text in Result() (error, errorText).
// No call throws because memory ran out (see <vantix/run_cmd.h>); what
// the handler of RunOptions::SetOnOutput throws leaves Poll(), Wait() or Serve() as it is,
// and the run goes on at the next call.
//
// Threads: Terminate(), Signal(), Pid() and PidFd() may be called from any
// thread while another waits in Wait() or Serve(); that is how a run is
// cancelled. Every other call, and moving or destroying the handle, needs
// the handle to oneself. Handles are movable, not copyable.
//
// Processes: a command belongs to the process that started it. A copy of the
// handle in a forked child of that process (fork copies memory) never
// signals, waits for or removes anything: there Signal() gives ESRCH,
// Terminate() does nothing, Poll(), Wait() and Serve() end at once with
// Result().error ECHILD, and the destructor closes the child's copies of
// the descriptors alone.
//
// The destructor ends a command that still runs with SIGKILL (its process
// group too where it leads one, and with RunOptions::UseCgroup every process
// in its cgroup, which it then removes), reaps it, and closes every
// descriptor the handle holds; one that ended but was never waited for is
// reaped. A handle owns its command as a unique_ptr owns memory:
// forgetting to wait never leaves a process or a zombie behind. (Python's
// Popen leaves the child running, Boost.Process ends it; for a command that
// must outlive the handle, start it detached yourself, e.g. "setsid cmd &"
// in a shell line.) The destructor waits 10 s at most for the killed
// processes: one that sleeps through SIGKILL (uninterruptibly: a hung NFS
// server, a stuck device) is left to end when its sleep does, with its
// cgroup.
// The destructor does not wait for the grace period: call Terminate() and
// Wait() first to give the command its chance to end cleanly.
#ifndef VANTIX_PROCESS_H
#define VANTIX_PROCESS_H

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vantix/export.h>
#include <vantix/run_cmd.h>

namespace vantix {

class VANTIX_API Process {
 public:
  // No command: Pid() is 0, Result() says not started.
  Process() noexcept;
  ~Process();
  Process(Process&& other) noexcept;
  // Ends this handle's command first, as the destructor does.
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts argv (or "/bin/sh -c commandLine") as RunCommand would. When
  // nothing could be started, Pid() is 0, no descriptor is held, and
  // Result() says why (started false, error, errorText): refused options
  // (the checks are RunCommand's, except that kPipe streams are allowed),
  // and a child that stopped before its program ran (a program not found,
  // a working directory that is not there), on both ways of starting a
  // child (see <vantix/popen_cmd.h>) and whatever the caller does with
  // SIGCHLD. Returns once the program runs, as posix_spawn does.
  static Process Start(const std::vector<std::string>& argv, const RunOptions& options = {});
  static Process StartShell(const std::string& commandLine, const RunOptions& options = {});

  // The command's process id, 0 when none was started. Its pidfd
  // (close-on-exec), readable once the command has ended; -1 where the
  // kernel gives none. Both stay valid until the handle goes.
  pid_t Pid() const;
  int PidFd() const;

  // The caller's end of a stream that is a pipe (kCapture, kPipe, the
  // input of RunOptions::SetInputBytes or Input::kPipe), or with a terminal
  // its master for standard output (and for standard input when input
  // bytes are typed on it), -1 otherwise or once closed. Non-blocking. Captured streams and fed
  // input are the handle's to serve: read or write only kPipe ones yourself.
  int Fd(StdStream stream) const;
  // Reads a kPipe output stream: the bytes read, 0 at its end (the handle
  // then closes it), or -errno (-EAGAIN: nothing yet; -EBADF: not a pipe
  // of yours, or closed).
  ssize_t Read(StdStream stream, char* data, size_t size);
  // Writes to an Input::kPipe input: the bytes written, or -errno (-EAGAIN:
  // the pipe is full; -EPIPE: the command no longer reads it). Never
  // raises SIGPIPE.
  ssize_t Write(const char* data, size_t size);
  // Closes a kPipe stream of yours (the input: the command sees its end).
  void Close(StdStream stream);

  // The command's terminal (RunOptions::SetTerminal). Its master:
  // non-blocking and close-on-exec, -1 without a terminal, and from the
  // run's end, when it is closed (see SetTerminal: what the command left
  // holding the terminal finds it hung up). The run reads it, as it reads
  // captured output, into Result().out or to onOutput; poll it through
  // WaitingFor(), and read it yourself never.
  int TerminalFd() const;
  // Types data on the terminal, as keys (in cooked mode a line reaches the
  // program at its "\n" or "\r", and "\x04" at a line's start is its
  // end-of-file): the bytes written, or -errno (-EAGAIN: the terminal's
  // input is full; -EBADF: no terminal, or the run is over).
  ssize_t WriteTerminal(const char* data, size_t size);
  // Sets the terminal's window size (TIOCSWINSZ); the kernel sends SIGWINCH
  // to the terminal's foreground process group when it changes. 0, or an
  // errno value (EBADF: no terminal, or the run is over).
  int ResizeTerminal(uint16_t rows, uint16_t columns);

  // What an event loop waits on for this command: its descriptors with
  // their events (the pidfd, the streams the handle serves, a terminal's
  // master among them), and when the handle must next act (the time
  // limit, the kill after the grace); time_point::max() for never. Empty
  // once the run is over.
  struct Waits {
    struct pollfd fds[4];
    int count = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  };
  Waits WaitingFor() const;

  // Serves what is ready without blocking (reads captured output, feeds
  // input, applies the time limit and a cancel, reaps the command when it
  // has ended); true once the run is over and Result() is final.
  bool Poll();
  // The same, waiting up to limit for the run to end; true once it is over.
  bool Wait(std::chrono::milliseconds limit = std::chrono::milliseconds::max());
  // Serves the run to its end, as RunCommand does, and gives its result.
  const RunResult& Serve();
  // How the run went; final once Poll() or Wait() returned true, or after
  // Serve(). Before that it says started, holds the output captured so far,
  // and Describe() says "running".
  const RunResult& Result() const;

  // Sends sig to the command (and to its process group where it leads
  // one), through its pidfd: 0, or an errno value (ESRCH once it is reaped).
  int Signal(int sig);
  // Cancels the run: SIGTERM now, SIGKILL after the grace, to the process
  // group where the command leads one, and to every process of its cgroup
  // where it has one; the result says cancelled. A command that has
  // already ended on its own is not cancelled: its result says how it
  // ended. Returns at once; a thread waiting in Wait() or Serve() sees to
  // the SIGKILL, or the next Poll(), Wait() or Serve() does, or the
  // destructor.
  void Terminate();

 private:
  class VANTIX_LOCAL Run;
  explicit Process(std::unique_ptr<Run> run) noexcept;
  std::unique_ptr<Run> run_;
};

}  // namespace vantix

#endif  // VANTIX_PROCESS_H
