// RunCommand and RunShellCommand: run a command to its end in one call, with
// a time limit, input, each standard stream where you want it, environment
// and working directory. They are a vantix::Process (<vantix/process.h>)
// started and served to its end; start a Process yourself to read or write
// the streams as the command runs, to run many at once from one loop, or
// to cancel one from another thread.
//
//   vantix::RunOptions options;
//   options.SetTimeout(std::chrono::seconds(10));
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
//    command line (RunShellCommand) runs as "/bin/sh -c <line>". The
//    program sees RunOptions::SetArg0 as its argv[0] when that is set.
//  - its own environment, working directory and standard streams as the
//    options say; no descriptor of the caller but 0, 1 and 2 and those
//    passed on purpose (RunOptions::PassFd): others are closed at its
//    exec, close-on-exec or not;
//  - every signal unblocked, handlers at their defaults, ignored signals
//    still ignored except SIGPIPE, which it gets at its default.
//
// Errors are told one way across the runner and the process handle: an
// errno value, and where a run could not start or finish, a one-line text
// (RunResult::error and errorText). Memory that runs out is such an error
// (ENOMEM), never an exception: a run that cannot start for it says so,
// and captured output that the caller's memory cannot hold is cut there
// (its truncation flag set, error ENOMEM with a text) while the command is
// still waited for.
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
//    A start that fails (a program not found) is still told as one.
#ifndef VANTIX_RUN_CMD_H
#define VANTIX_RUN_CMD_H

#include <string>
#include <vector>

#include <vantix/export.h>
#include <vantix/run_options.h>

namespace vantix {

// Runs argv[0] with these arguments and waits for its end. Bad input runs
// nothing (error EINVAL, or the errno of a file or descriptor that cannot
// be used): an empty argv, a zero byte in an argument, an environment
// entry, a name to remove, a path or the working directory, an
// environment entry without "=", a negative timeout or grace, stdout in
// Output::kMerge, a kPipe stream (no one would serve it), input given as
// bytes and as stdinMode at once, a passed descriptor that is not open,
// given twice, or at a number below 3 or not below the descriptor limit, a
// file that cannot be opened (a FIFO without a reader for output: ENXIO).
[[nodiscard]] VANTIX_API RunResult RunCommand(const std::vector<std::string>& argv,
                                              const RunOptions& options = {});

// Runs "/bin/sh -c commandLine" in the same way.
[[nodiscard]] VANTIX_API RunResult RunShellCommand(const std::string& commandLine,
                                                   const RunOptions& options = {});

// The program a command named name would run, as RunCommand looks for it
// (and execvp): name itself when it holds a "/", else the first entry of
// path (a colon-separated list, an empty entry meaning the working
// directory; without path the caller's PATH, "/bin:/usr/bin" when it has
// none) joined with name that is a regular file the caller may execute.
// "" when there is none. As Python's shutil.which and Go's LookPath.
[[nodiscard]] VANTIX_API std::string FindProgram(const std::string& name);
[[nodiscard]] VANTIX_API std::string FindProgram(const std::string& name, const std::string& path);

}  // namespace vantix

#endif  // VANTIX_RUN_CMD_H
