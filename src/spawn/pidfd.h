// Inside the library: signalling and waiting for a child through its pidfd,
// which names that one process for good, for the command pipe, the runner
// and the process handle alike.
//
// Only without a pidfd does anything go by the bare pid, and then only while
// the kernel still shows the id as a child of this process. No function
// here signals or waits by an id of 1 or less, whatever it is given: such
// an id names no child of ours, and kill(-1) or kill(0) would reach every
// process or the caller's own group (ESRCH for a signal, ECHILD for a
// wait). Every wait asks for clones too (__WALL), as a child started
// without an exit signal is one.
#ifndef VANTIX_INTERNAL_PIDFD_H
#define VANTIX_INTERNAL_PIDFD_H

#include <sys/resource.h>
#include <sys/types.h>

namespace vantix {
namespace spawn_internal {

// The pidfd value of a child known to be gone: reaped by someone else
// before its pidfd could be taken. Never waited for or signalled.
constexpr int kChildGone = -2;

// A child as the library names it: its pid and its pidfd, a descriptor
// from the kernel, -1 where the kernel has none (before Linux 5.3, or
// refused by a filter), or kChildGone for a child known to be reaped by
// someone else.
struct ChildId {
  pid_t pid = 0;
  int pidFd = -1;
};

// A pidfd for pid (close-on-exec), or -1 with errno.
int OpenPidFd(pid_t pid);

// Whether the child has ended: a zombie, or already reaped by someone else
// (a SIGCHLD handler, or the kernel when SIGCHLD is ignored).
bool ChildEnded(const ChildId& child);

// Sends sig to the child. Where pidfd_send_signal is refused (a seccomp
// profile, a kernel before 5.1), by its id, but only while the pidfd shows
// it not ended, so that it still holds the id. 0, or -1 with errno (ESRCH
// for a child that is gone).
int SignalChild(const ChildId& child, int sig);

// Sends sig to the process group that the child leads, only while the
// child is not reaped: until then its id cannot name another group. 0, or
// -1 with errno.
int SignalChildGroup(const ChildId& child, int sig);

// Reaps the child: 1 with rawStatus as waitpid gives it (the core-dump bit
// included) and, when usage is given, what it used (as wait4 gives it), 0
// while it runs (noHang only), -1 with errno (ECHILD: reaped by someone
// else). An interrupted wait is repeated.
int ReapChild(const ChildId& child, bool noHang, int& rawStatus, struct rusage* usage = nullptr);

// Whether /proc shows this process under its own id: not so when it is the
// /proc of another PID namespace (or none is mounted), and then it tells
// nothing about our children.
bool ProcShowsThisProcess();

}  // namespace spawn_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_PIDFD_H
