// RunCommand and RunShellCommand: run a command to its end in one call, with
// a time limit, input, separate output, environment and working directory.
//
//   vantix::RunOptions options;
//   options.timeout = std::chrono::seconds(10);
//   const vantix::RunResult r = vantix::RunCommand({"git", "rev-parse", "HEAD"}, options);
//   if (!r.Ok()) std::fprintf(stderr, "%s", r.Describe().c_str());
//   else use(r.out);
//
// The command starts as every command of the library does (see
// <vantix/popen_cmd.h>): in the caller's memory until its exec, at the same
// cost whatever the caller's size, and named by a pidfd, so that no signal
// or wait of the run ever reaches another process. Its standard output and
// error are read, and its input written, all in one loop of the calling
// thread: a command that writes megabytes to both streams while it still
// reads its input never blocks, and a command that closes its input early
// costs the caller no SIGPIPE. No descriptor and no child outlive the call,
// on any path. Threads may run commands at once; each call uses the calling
// thread alone.
//
// What the command gets:
//  - argv run directly (RunCommand): argv[0] as a path when it holds a "/",
//    else searched for in the PATH of the command's environment (the
//    default "/bin:/usr/bin" when it has none), as execvp does, except that
//    a file that is not an executable is not handed to /bin/sh. A shell
//    command line (RunShellCommand) runs as "/bin/sh -c <line>".
//  - its own environment, working directory and standard streams as the
//    options say; no descriptor of the caller but 0, 1 and 2 (others are
//    closed at its exec, close-on-exec or not);
//  - every signal unblocked, handlers at their defaults, ignored signals
//    still ignored except SIGPIPE, which it gets at its default.
//
// Gotchas:
//  - The run ends when the command ends: what it started in the background
//    and what that still writes is not waited for (the output read by then
//    is kept). With killProcessGroup the time limit's signals reach those
//    processes too.
//  - With killProcessGroup the command leads a process group of its own, so
//    it is not in a terminal's foreground group: if it reads the terminal,
//    it stops (SIGTTIN).
//  - SIGCHLD: a program that reaps every child in a SIGCHLD handler, or
//    ignores SIGCHLD, takes the command's status away: error is then ECHILD.
#ifndef VANTIX_RUN_CMD_H
#define VANTIX_RUN_CMD_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vantix/export.h>

namespace vantix {

// Where one of the command's output streams goes.
enum class Output {
  kCapture,  // into RunResult::out or err
  kMerge,    // standard error only: wherever standard output goes, in order
  kDiscard,  // /dev/null
  kInherit,  // the caller's own
};

struct RunOptions {
  // No limit when zero. Past it, the command gets SIGTERM, then SIGKILL
  // when it has not ended killGrace later. Negative values are refused;
  // every other value is honoured, those that reach past what the steady
  // clock can count (about 292 years from its start, milliseconds::max()
  // among them) as no limit, or, for killGrace, no SIGKILL.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds killGrace{2000};
  // The command leads a process group of its own, and the time limit's
  // signals go to the whole group, so that a shell's own children do not
  // outlive it.
  bool killProcessGroup = false;

  // Bytes written to the command's standard input, which is then closed;
  // "" gives it end-of-file at once. Unset: it reads the caller's standard
  // input. A command that stops reading early loses the rest, quietly.
  std::optional<std::string> input;
  Output stdoutMode = Output::kCapture;
  Output stderrMode = Output::kCapture;
  // Captured bytes kept per stream; the rest is read and dropped, and the
  // result says the stream was cut.
  size_t maxCapture = SIZE_MAX;

  // "NAME=value" entries: added to the caller's environment, replacing
  // those of the same name, or with replaceEnv the whole environment.
  std::vector<std::string> env;
  bool replaceEnv = false;
  // The command's working directory; "" keeps the caller's. A relative
  // program path, and relative PATH entries, are taken from there.
  std::string workDir;
};

struct RunResult {
  // Whether the program ran. When it did not, error and errorText say why
  // (a program not found or not executable, a working directory that is
  // not there, refused options, no process or descriptor left) and there
  // is nothing else to read.
  bool started = false;
  // errno of what went wrong, 0 when nothing did: the start, or once
  // started, telling how the command ended (ECHILD: a SIGCHLD handler took
  // its status).
  int error = 0;
  std::string errorText;

  // How it ended: exited with exitCode, or ended by signal (coreDumped when
  // it left a core). timedOut when the time limit ended it; then exited,
  // exitCode and signal tell how it took that.
  bool exited = false;
  int exitCode = -1;
  int signal = 0;
  bool coreDumped = false;
  bool timedOut = false;

  // The captured bytes of standard output and standard error (with
  // Output::kMerge, both in out), and whether maxCapture cut them.
  std::string out;
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;

  // From the start of the command until its end was seen.
  std::chrono::nanoseconds elapsed{0};

  // Started, exited with 0, within the time limit.
  bool Ok() const { return started && error == 0 && exited && exitCode == 0 && !timedOut; }
  // One line on how it went, e.g. "exited with 3", "killed by signal 9
  // (SIGKILL) after the time limit", "not started: cannot run 'frob': No
  // such file or directory".
  VANTIX_API std::string Describe() const;
};

// Runs argv[0] with these arguments and waits for its end. Bad input runs
// nothing: an empty argv, a zero byte in an argument, an environment entry
// or the working directory, an environment entry without "=", a negative
// timeout or grace, stdout in Output::kMerge (error EINVAL).
[[nodiscard]] VANTIX_API RunResult RunCommand(const std::vector<std::string>& argv,
                                              const RunOptions& options = {});

// Runs "/bin/sh -c commandLine" in the same way.
[[nodiscard]] VANTIX_API RunResult RunShellCommand(const std::string& commandLine,
                                                   const RunOptions& options = {});

}  // namespace vantix

#endif  // VANTIX_RUN_CMD_H
