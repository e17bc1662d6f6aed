// The options and the result of a run of a command (<vantix/run_cmd.h>,
// <vantix/process.h>): where each standard stream goes, the time limit and
// a cancel, input, the environment, the working directory, passed
// descriptors, a cgroup of the command's own and the attributes it starts
// with; and how the run went.
//
// Every type here keeps its layout for the life of libvantix.so.1: the
// options are an object of the library's own, set through member
// functions; a result, a stream's end and a passed descriptor hold the
// fields they have, and what later releases add to them is read through
// member functions (from `more_`, which the library fills).
#ifndef VANTIX_RUN_OPTIONS_H
#define VANTIX_RUN_OPTIONS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <vantix/error_code.h>
#include <vantix/export.h>

namespace vantix {

// The command's standard streams, by their numbers.
enum class StdStream : int { kInput = 0, kOutput = 1, kError = 2 };

// Where one of the command's output streams goes. The plain kinds convert
// from their names (options.SetStdout(Output::kDiscard)); a file or a
// descriptor is made with File() or Descriptor().
class Output {
 public:
  enum Kind {
    kCapture,     // a pipe the run reads: into RunResult::out or errOut, or to onOutput
    kMerge,       // standard error only: wherever standard output goes, in order
    kDiscard,     // /dev/null
    kInherit,     // the caller's own
    kFile,        // a file: File()
    kDescriptor,  // a descriptor of the caller's: Descriptor()
    kPipe,        // a pipe the caller reads itself (Process::Fd, Read); not for RunCommand
    kTerminal,    // the command's terminal (RunOptions::SetTerminal), which the run reads
  };
  // NOLINTNEXTLINE(google-explicit-constructor): Output::kDiscard reads as an Output
  Output(Kind kind = kCapture) : kind_(kind) {}
  // The file at path, created (mode 0666 less the umask) when it is not
  // there; truncated, or appended to. Opened without waiting, so a FIFO
  // without a reader is refused (ENXIO) rather than blocking the start, and
  // never as the caller's controlling terminal.
  static Output File(std::string path, bool append = false) {
    Output o(kFile);
    o.path_ = std::move(path);
    o.append_ = append;
    return o;
  }
  // The caller's descriptor fd, which stays the caller's: the command gets
  // a copy. It must be open when the command starts. A pipe or FIFO that
  // does not block (a Process's kPipe end, handed on to build a pipeline)
  // is given as an open file of the command's own, blocking, as programs
  // expect of their standard streams; the caller's stays as it is. Other
  // descriptors, a socket among them, are shared with their flags.
  static Output Descriptor(int fd) {
    Output o(kDescriptor);
    o.fd_ = fd;
    return o;
  }
  Kind GetKind() const { return kind_; }
  const std::string& Path() const { return path_; }
  bool Appends() const { return append_; }
  int Fd() const { return fd_; }
  bool operator==(Kind kind) const { return kind_ == kind; }
  bool operator!=(Kind kind) const { return kind_ != kind; }

 private:
  Kind kind_;
  std::string path_;
  bool append_ = false;
  int fd_ = -1;
  std::shared_ptr<const void> more_;  // what later releases add; the library's
};

// Where the command's standard input comes from. RunOptions::SetInputBytes
// feeds it bytes through a pipe instead (or, with kTerminal, through the
// terminal).
class Input {
 public:
  enum Kind {
    kInherit,     // the caller's own
    kNull,        // /dev/null: end-of-file at once
    kFile,        // a file, read from its start: File()
    kDescriptor,  // a descriptor of the caller's: Descriptor()
    kPipe,        // a pipe the caller writes itself (Process::Write); not for RunCommand
    kTerminal,    // the command's terminal (RunOptions::SetTerminal)
  };
  // NOLINTNEXTLINE(google-explicit-constructor): Input::kNull reads as an Input
  Input(Kind kind = kInherit) : kind_(kind) {}
  // The file at path, read from its start. Opened without waiting: a FIFO
  // without a writer gives end-of-file. Never made the caller's
  // controlling terminal.
  static Input File(std::string path) {
    Input i(kFile);
    i.path_ = std::move(path);
    return i;
  }
  // The caller's descriptor fd, which stays the caller's; a pipe that does
  // not block is given as Output::Descriptor gives it.
  static Input Descriptor(int fd) {
    Input i(kDescriptor);
    i.fd_ = fd;
    return i;
  }
  Kind GetKind() const { return kind_; }
  const std::string& Path() const { return path_; }
  int Fd() const { return fd_; }
  bool operator==(Kind kind) const { return kind_ == kind; }
  bool operator!=(Kind kind) const { return kind_ != kind; }

 private:
  Kind kind_;
  std::string path_;
  int fd_ = -1;
  std::shared_ptr<const void> more_;  // what later releases add; the library's
};

// A descriptor of the caller's handed to the command at a number of its
// choosing (above 2), as Python's pass_fds and Go's ExtraFiles do.
struct PassedFd {
  int fd;  // the caller's, which stays the caller's
  int as;  // the number the command finds it at
};

// A resource limit the command starts with (RunOptions::SetResourceLimit):
// RLIMIT_NOFILE, RLIMIT_CORE, ... and its soft and hard values
// (RLIM_INFINITY for none).
struct ResourceLimit {
  int resource;
  uint64_t soft;
  uint64_t hard;
};

namespace run_internal {
struct RunOptionsData;
struct RunOptionsAccess;
}  // namespace run_internal

// How a command is run: where its standard streams go, a time limit and a
// cancel, input, the environment, the working directory, passed
// descriptors, a cgroup of its own, and the attributes it starts with
// (session, process group, user and groups, umask, resource limits, nice,
// CPU affinity, no_new_privs). A default RunOptions runs the command as
// the caller's child with its output captured and nothing else changed.
//
// An object whose layout is the library's own: every option is set and
// read through a member function, so that later releases add options
// without changing what a program built against this header passes. The
// setters return the object, to be chained:
//   RunCommand(argv, RunOptions().SetTimeout(std::chrono::seconds(10)).SetWorkDir("/tmp"));
// A copy copies every option; a moved-from RunOptions is a default one.
class VANTIX_API RunOptions {
 public:
  RunOptions() noexcept;
  ~RunOptions();
  RunOptions(const RunOptions& other);
  RunOptions& operator=(const RunOptions& other);
  RunOptions(RunOptions&& other) noexcept;
  RunOptions& operator=(RunOptions&& other) noexcept;

  // -- Time limit and cancel.
  // No limit when zero (the default). Past it, the command gets SIGTERM,
  // then SIGKILL when it has not ended killGrace later (default 2 s). The
  // limit is for what the command did, not for when the caller looked: a
  // command found ended ended on its own, however late a Process is
  // served. Negative values are refused; every other value is honoured,
  // those that reach past what the steady clock can count (about 292 years
  // from its start, milliseconds::max() among them) as no limit, or, for
  // the grace, no SIGKILL. The same schedule ends a run that is cancelled
  // (Process::Terminate, onOutput).
  RunOptions& SetTimeout(std::chrono::milliseconds limit);
  std::chrono::milliseconds Timeout() const;
  RunOptions& SetKillGrace(std::chrono::milliseconds grace);
  std::chrono::milliseconds KillGrace() const;
  // The command leads a process group of its own, and the time limit's
  // signals go to the whole group, so that a shell's own children do not
  // outlive it.
  RunOptions& SetKillProcessGroup(bool on);
  bool KillProcessGroup() const;
  // The command gets SIGKILL when the calling process ends, however it
  // ends (SIGKILL included), and when it executes another program (an
  // exec ends every thread but the one that calls it): not when the thread
  // that started it ends. (Linux ties PR_SET_PDEATHSIG to the starting
  // thread, so such commands are started from a thread the library keeps
  // for the life of the process, which an exec ends too.) A caller that
  // ends before the command has armed it stops the command before its
  // program runs. It is armed after the command's user and groups are set,
  // as the kernel forgets it when they change.
  RunOptions& SetKillOnCallerExit(bool on);
  bool KillOnCallerExit() const;

  // -- Standard streams.
  // Bytes written to the command's standard input, which is then closed;
  // "" gives it end-of-file at once. (With Input::kTerminal, typed on its
  // terminal, which stays open: see SetTerminal.) A command that stops reading early
  // loses the rest, quietly. Unset (the default, or after
  // ClearInputBytes): SetStdin says.
  RunOptions& SetInputBytes(std::string bytes);
  RunOptions& ClearInputBytes();
  const std::optional<std::string>& InputBytes() const;
  // Where each standard stream goes: by default the caller's standard
  // input, and both outputs captured.
  RunOptions& SetStdin(Input mode);
  const Input& Stdin() const;
  RunOptions& SetStdout(Output mode);
  const Output& Stdout() const;
  RunOptions& SetStderr(Output mode);
  const Output& Stderr() const;
  // Captured bytes kept (or handed to onOutput) per stream; the rest is
  // read and dropped, and the result says the stream was cut. SIZE_MAX
  // (the default): all.
  RunOptions& SetMaxCapture(size_t bytes);
  size_t MaxCapture() const;
  // Output as it arrives: every chunk a captured stream gives, in order,
  // at most 64 KiB each, on the thread that serves the run, instead of
  // being kept in the result. Returning false ends the run as the time
  // limit does, and the result says it was cancelled (unless the command
  // had already ended). However slow it is, the time limit and a cancel
  // still come. What it throws leaves the call that served the run, the
  // chunk counted as handed over: RunCommand kills and reaps the command
  // first; a Process's run goes on at its next call (or its destructor
  // ends it).
  using OutputHandler = std::function<bool(StdStream stream, std::string_view chunk)>;
  RunOptions& SetOnOutput(OutputHandler handler);
  const OutputHandler& OnOutput() const;
  // The caller's descriptors the command gets, at the numbers given (3 and
  // above and below the descriptor limit, RLIMIT_NOFILE, each once); every
  // other descriptor is closed. PassFd adds one, SetPassFds sets them all.
  RunOptions& PassFd(int fd, int as);
  RunOptions& SetPassFds(std::vector<PassedFd> fds);
  const std::vector<PassedFd>& PassFds() const;

  // -- A terminal of its own.
  // The command gets a pseudo-terminal of its own, as a terminal emulator,
  // ssh or Python's pty give one: it leads a new session (SetNewSession
  // is implied) whose controlling terminal is the terminal's slave, so
  // that /dev/tty, isatty(), job control signals and the window size work
  // as at a keyboard. The streams set to Input::kTerminal or
  // Output::kTerminal are the slave; any of them asks for the terminal
  // too. The run holds the master (Process::TerminalFd): what the command
  // shows on its terminal, through those streams or /dev/tty, including
  // the echo of what it is sent, is the run's standard output, read into
  // RunResult::out or handed to onOutput as StdStream::kOutput (within
  // MaxCapture). So standard output must be Output::kTerminal or go where
  // the run reads nothing (kDiscard, kFile, kDescriptor, kInherit): a
  // kCapture or kPipe standard output beside a terminal is refused
  // (EINVAL); write SetStdout(Output::kTerminal), as the default is
  // kCapture. Standard error may be captured apart (kCapture), or follow
  // standard output (kMerge) onto the terminal.
  //
  // Input: with Input::kTerminal, SetInputBytes writes its bytes to the
  // terminal as typed keys, and the terminal stays open after them: a
  // program that reads its terminal to its end needs the end-of-file key,
  // "\x04" (VEOF) at the start of a line, in cooked mode. A Process writes
  // more with Process::WriteTerminal.
  //
  // Not with SetProcessGroup (EINVAL): the command leads its session and
  // so its own process group, which SetKillProcessGroup may kill whole.
  //
  // The terminal's end: the run ends when the command does, as ever; what
  // the terminal then holds is read, and the master is closed. Processes
  // the command left holding the terminal find it hung up (reads give
  // end-of-file, writes fail), as when a terminal window closes.
  RunOptions& SetTerminal(bool on);
  // Set, or asked for by a kTerminal stream.
  bool Terminal() const;
  // The window size the command finds at its start (TIOCGWINSZ, `stty
  // size`): 24 rows of 80 columns unless set. Process::ResizeTerminal
  // changes it while the command runs.
  RunOptions& SetTerminalSize(uint16_t rows, uint16_t columns);
  uint16_t TerminalRows() const;
  uint16_t TerminalColumns() const;
  // The terminal's mode at the start. Cooked (the default, a fresh
  // terminal's): input is given to the program a line at a time, with
  // line editing, the signal keys (^C: SIGINT) and echo, and a newline the
  // program writes shows as "\r\n". Raw (cfmakeraw): every byte as it
  // comes, unchanged both ways, its echo too. Echo, as set, else on in
  // cooked mode and off in raw: SetTerminalEcho(false) is cooked mode as
  // a password prompt sets it.
  RunOptions& SetTerminalRaw(bool on);
  bool TerminalRaw() const;
  RunOptions& SetTerminalEcho(bool on);
  bool TerminalEcho() const;

  // -- Environment, directory, argv[0].
  // "NAME=value" entries: added to the caller's environment, replacing
  // those of the same name, or with SetReplaceEnv(true) the whole
  // environment. AddEnv adds one, SetEnv sets them all.
  RunOptions& AddEnv(std::string entry);
  RunOptions& SetEnv(std::vector<std::string> entries);
  const std::vector<std::string>& Env() const;
  RunOptions& SetReplaceEnv(bool on);
  bool ReplaceEnv() const;
  // Names removed from the command's environment (after Env is applied).
  RunOptions& UnsetEnv(std::string name);
  RunOptions& SetUnsetEnv(std::vector<std::string> names);
  const std::vector<std::string>& UnsetNames() const;
  // The command's working directory; "" keeps the caller's. A relative
  // program path, and relative PATH entries, are taken from there.
  RunOptions& SetWorkDir(std::string dir);
  const std::string& WorkDir() const;
  // argv[0] as the program sees it; "" keeps argv[0] ("sh" for a shell
  // line). The program run is still found from argv[0].
  RunOptions& SetArg0(std::string arg0);
  const std::string& Arg0() const;

  // -- A cgroup of its own.
  // A cgroup v2 of the command's own, made for the run and placed around
  // the command at its birth (clone3 with CLONE_INTO_CGROUP; where clone3
  // is refused, the child moves itself in before anything of its program
  // runs), in the cgroup v2 directory parent (an absolute path; "": the
  // caller's own cgroup, from /proc/self/cgroup and /proc/self/mountinfo).
  // Whatever the command starts, in whatever session or process group,
  // stays in it. At the time limit and at a cancel, every process in it
  // gets SIGTERM, and whatever is left when the grace runs out is ended at
  // once (cgroup.kill; on kernels before 5.14, freeze, kill each, thaw), as
  // systemd stops a service. When the handle is destroyed with the command
  // running, and, unless SetCgroupEndLeftovers(false), when the command
  // ends on its own, every process in it is ended at once. The run ends
  // only once the cgroup is empty, and the cgroup is removed. A process
  // that sleeps through SIGKILL (uninterruptibly: a hung NFS server, a
  // stuck device) holds the caller 10 s at most, for the whole end of the
  // run: the cgroup is then left in place for it, and the result says so
  // (ETIMEDOUT). Where no writable cgroup v2 is there (not root and no
  // delegated subtree, a host with cgroup v1 alone, a parent that is not a
  // cgroup or is gone), nothing starts, with the errno and a text saying
  // why. Each SetCgroup... below asks for the cgroup too.
  RunOptions& UseCgroup(std::string parent = "");
  bool UsesCgroup() const;
  const std::string& CgroupParent() const;
  // Limits written into it: the most memory (bytes, memory.max) and
  // processes (pids.max) it may hold. Each needs its controller enabled in
  // the parent's cgroup.subtree_control (else EOPNOTSUPP, naming it), which
  // a parent holding processes cannot have: name a delegated parent.
  RunOptions& SetCgroupMemoryMax(uint64_t bytes);
  std::optional<uint64_t> CgroupMemoryMax() const;
  RunOptions& SetCgroupPidsMax(uint64_t processes);
  std::optional<uint64_t> CgroupPidsMax() const;
  // What the command leaves running when it ends on its own within the
  // time limit: ended with the rest (true, the default: the cgroup is
  // there to hold the whole tree, and a cgroup that still holds processes
  // cannot be removed), or moved to the parent and left running (false),
  // those in cgroups it made below its own too; those that cannot be moved
  // there (a parent with controllers enabled for its children holds no
  // processes) are ended, and the result says so.
  RunOptions& SetCgroupEndLeftovers(bool on);
  bool CgroupEndLeftovers() const;

  // -- The attributes the command starts with.
  // Each is set in the command before its program runs, in this order:
  // its session or process group (with a terminal, its session and
  // then its controlling terminal), its umask, its resource limits, its
  // nice value, its CPU affinity, its supplementary groups, group id and
  // user id (groups first, as setting them needs the privilege that a
  // change of user gives up; limits and nice before the user, as raising
  // them needs it too), no_new_privs, the kill at the caller's end, then
  // its standard streams and working directory (as the new user). One that
  // cannot be set stops the start: the command's program never runs, and
  // the result names the step, "cannot set uid 1000: Operation not
  // permitted", with its errno. Unset (the default), each is the caller's.
  //
  // A session of its own (setsid): the command leads a new session and a
  // new process group, with no controlling terminal (with SetTerminal, its
  // terminal). Not with SetProcessGroup.
  RunOptions& SetNewSession(bool on);
  bool NewSession() const;
  // The process group the command joins (setpgid): 0, a new group it
  // leads (as SetKillProcessGroup makes), or an existing group of the
  // caller's session. With SetKillProcessGroup, only 0.
  RunOptions& SetProcessGroup(pid_t group);
  std::optional<pid_t> ProcessGroup() const;
  // Its file mode creation mask (the permission bits 0777 only).
  RunOptions& SetUmask(mode_t mask);
  std::optional<mode_t> Umask() const;
  // A resource limit, RLIMIT_* (setrlimit(2)); one per resource, the last
  // set of each kept. Soft above hard is refused.
  RunOptions& SetResourceLimit(int resource, uint64_t soft, uint64_t hard);
  const std::vector<ResourceLimit>& ResourceLimits() const;
  // Its nice value, -20 to 19 (setpriority(2)): below the caller's needs
  // privilege.
  RunOptions& SetNice(int nice);
  std::optional<int> Nice() const;
  // The CPUs it may run on (sched_setaffinity(2)), by number; at least one.
  RunOptions& SetCpuAffinity(std::vector<int> cpus);
  const std::optional<std::vector<int>>& CpuAffinity() const;
  // Its user and group ids (real, effective and saved), and its
  // supplementary groups. A user other than the caller's, set without
  // groups, drops the caller's supplementary groups (as Python's
  // subprocess does): the command has none but what
  // SetSupplementaryGroups gives. Each needs privilege (CAP_SETUID,
  // CAP_SETGID) unless it is the caller's own.
  RunOptions& SetUser(uid_t uid);
  std::optional<uid_t> User() const;
  RunOptions& SetGroup(gid_t gid);
  std::optional<gid_t> Group() const;
  RunOptions& SetSupplementaryGroups(std::vector<gid_t> groups);
  const std::optional<std::vector<gid_t>>& SupplementaryGroups() const;
  // No program it executes can gain privileges (PR_SET_NO_NEW_PRIVS):
  // set-user-ID bits and file capabilities are ignored.
  RunOptions& SetNoNewPrivileges(bool on);
  bool NoNewPrivileges() const;

 private:
  friend struct run_internal::RunOptionsAccess;
  // Made at the first setter: a default RunOptions allocates nothing.
  VANTIX_LOCAL run_internal::RunOptionsData& Mutable();
  VANTIX_LOCAL const run_internal::RunOptionsData& Data() const;
  std::unique_ptr<run_internal::RunOptionsData> data_;
};

// How a run went. Its fields are read directly, as they always were; what
// later releases add to a result is read through member functions.
// NOLINTBEGIN(misc-non-private-member-variables-in-classes): plain fields,
// and one more of the library's own behind them
class RunResult {
 public:
  // Whether the program ran (true from its start on). When it did not,
  // error and errorText say why (a program not found or not executable, a
  // working directory that is not there, refused options, a file that
  // cannot be opened, no process, descriptor or memory left) and there is
  // nothing else to read.
  bool started = false;
  // errno of what went wrong, 0 when nothing did: the start, or once
  // started, telling how the command ended (ECHILD: a SIGCHLD handler took
  // its status).
  int error = 0;
  std::string errorText;

  // How it ended: exited with exitCode, or ended by signal (coreDumped when
  // it left a core). timedOut when the time limit ended it, cancelled when
  // the caller did (Process::Terminate, or onOutput returning false); then
  // exited, exitCode and signal tell how it took that.
  bool exited = false;
  int exitCode = -1;
  int signal = 0;
  bool coreDumped = false;
  bool timedOut = false;
  bool cancelled = false;

  // The captured bytes of standard output and standard error (with
  // Output::kMerge, both in out), and whether maxCapture cut them.
  std::string out;
  std::string errOut;
  bool outTruncated = false;
  bool errOutTruncated = false;

  // From the start of the command until its end was seen; 0 while it runs.
  std::chrono::nanoseconds elapsed{0};
  // What the command used, as the kernel counts it at its end: its own CPU
  // time and that of the descendants it waited for, and the largest
  // resident size of any of them (ru_maxrss), in bytes. A command started
  // in the caller's memory (the usual way, as posix_spawn starts one)
  // counts the caller's own peak too: the kernel counts the memory the
  // child had before its exec, which was the caller's. treePeakMemory
  // (with a cgroup) counts the command's tree alone.
  std::chrono::microseconds userTime{0};
  std::chrono::microseconds systemTime{0};
  uint64_t peakMemory = 0;
  // With a cgroup (RunOptions::UseCgroup): what the whole tree used, every
  // process that was in the cgroup, as it counted them (cpu.stat), and the
  // most memory the tree held at once where the memory controller is
  // enabled for it (memory.peak, Linux 5.19; unset otherwise, never 0).
  std::chrono::microseconds treeUserTime{0};
  std::chrono::microseconds treeSystemTime{0};
  std::optional<uint64_t> treePeakMemory;

  // Started, exited with 0, within the time limit, not cancelled.
  bool Ok() const {
    return started && error == 0 && exited && exitCode == 0 && !timedOut && !cancelled;
  }
  // One line on how it went, e.g. "exited with 3", "killed by signal 9
  // (SIGKILL) after the time limit", "killed by signal 15 (SIGTERM) when
  // cancelled", "not started: cannot run 'frob': No such file or
  // directory"; before its end "running" (", past the time limit",
  // ", cancelled").
  VANTIX_API std::string Describe() const;
  // error as a std::error_code, to compare with std::errc values.
  std::error_code ErrorCode() const { return ErrnoCode(error); }

 private:
  std::shared_ptr<const void> more_;  // what later releases add; the library's
};
// NOLINTEND(misc-non-private-member-variables-in-classes)

}  // namespace vantix

#endif  // VANTIX_RUN_OPTIONS_H
