// VPopenCmd: a shell command run as a child process, with pipes to its
// standard streams.
//
// Ownership: the object owns the parent's streams, the descriptors under
// them and the duty to wait for the child. The caller never closes them;
// Close(), CloseReadFp(), CloseWriteFp() and the destructor do.
//
// Guarantees that set it apart from popen():
//  - no pipe end that the child moves onto a standard descriptor is ever
//    0, 1 or 2 itself, so opening with those descriptors closed is safe;
//  - every pipe end is close-on-exec in the parent from its creation, so no
//    other program started later, by this object or another, inherits one;
//  - the child gets the default SIGPIPE action even when the parent
//    ignores SIGPIPE;
//  - an open can confirm that the child has really executed the shell, and
//    kills it (and fails) when that has not happened after about 11 s;
//  - starting a command costs the same in a caller of 8 GiB as in one of
//    16 MiB, and as posix_spawn: the child runs in the caller's memory,
//    on the calling thread's stack, until its exec, and the kernel holds
//    the calling thread (that thread alone) until the child has executed
//    the shell or ended, as posix_spawn's vfork does. So the open returns
//    with the exec already confirmed, and debuggers, tracers and
//    sanitizers see the start they know (a vfork: gdb keeps the caller's
//    breakpoints, strace -f follows the child);
//  - where the kernel or an emulator does not let the child share the
//    caller's memory (qemu's and valgrind's user-mode emulation, a seccomp
//    filter), the child is forked instead, and the confirmation watches it
//    until it has executed, waking at its exec;
//  - the kill on close and the wait go through a pidfd that comes with the
//    child from the kernel (Linux 5.2 and later; where the kernel or a
//    seccomp filter refuses that, taken before the child can run its
//    program, so before anything but this process could reap it): they
//    never reach a process that reused its id, and need no /proc. A child
//    without a pidfd can be started only where pidfds do not exist at all
//    (before Linux 5.3, or refused by a filter). No signal or wait of the
//    library ever goes to an id of 1 or less, whatever goes wrong.
//
// Gotchas: Close() closes the streams before it waits, so a child still
// writing gets SIGPIPE; a child reading its input sees end-of-file. An
// object whose exec confirmation once killed a child fails every later
// open (after starting and waiting for that open's child). The streams are
// plain stdio streams: with a signal handler installed without SA_RESTART,
// a read or write on them can fail with EINTR (check ferror/errno). Close()
// kills only the shell it started: what the shell started in the
// background lives on unless the command ends it ("exec cmd" avoids the
// extra shell). No pthread_atfork handler runs for the child, on either
// way of starting it: it never runs any of the caller's code, and none of
// the caller's signal handlers. The gotchas that the library's users meet
// most, here once for all of them:
//  - A child held before its exec: one that a debugger or tracer stops, or
//    that gets SIGSTOP, before its exec holds the thread that opens it until
//    it goes on or is killed, with or without the confirmation, as under
//    posix_spawn: the kernel lets that thread go only at the exec. The 11 s
//    limit of the confirmation serves the forked child alone, which the
//    caller waits for only as long as it chooses to.
//  - Signal mask: the shell starts with the calling thread's blocked-signal
//    mask and ignored signals (SIGPIPE aside); a /bin/sh that keeps the
//    mask (bash does; dash unblocks everything at startup) hands it on to
//    the command, which then cannot be stopped with a signal the caller
//    blocks. Ignored signals stay ignored whatever the shell.
//  - SIGCHLD: a process that reaps every child in a SIGCHLD handler, or
//    ignores SIGCHLD, takes the child's status away: Close() then returns 1
//    (and ExecuteCmd() reports ECHILD).
//  - Command size: a command text longer than about 128 KiB (the kernel's
//    limit on one argument) cannot be handed to the shell: the child ends
//    with status 127 and nothing says why.
//
// Every descriptor the object opens is close-on-exec from its creation,
// and every call runs on a 32 KiB thread stack.
//
// Thread safety: distinct objects may run commands from distinct threads
// at once; one object belongs to one thread at a time.
//
// Typical use:
//   vantix::VPopenCmd cmd(0);
//   if (!cmd.OpenCmd("ls /", "r", true)) { puts(cmd.getErr()); return; }
//   while (fgets(line, sizeof line, cmd.GetReadFp())) ...
//   int exitCode = cmd.Close(false);
#ifndef VANTIX_POPEN_CMD_H
#define VANTIX_POPEN_CMD_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vantix/error_base.h>
#include <vantix/export.h>
#include <vantix/proc_stat.h>

namespace vantix {

namespace spawn_internal {
class SpawnedChild;
}  // namespace spawn_internal

class VANTIX_API VPopenCmd : public ErrorBase {
 public:
  // killOnClose nonzero: Close() sends SIGKILL to the child (after checking
  // that it is still this process's child) before waiting for it.
  explicit VPopenCmd(uint64_t killOnClose);
  // Closes an open object: closes the streams and waits for the child.
  ~VPopenCmd() override;

  VPopenCmd(const VPopenCmd&) = delete;
  VPopenCmd& operator=(const VPopenCmd&) = delete;

  // Starts `cmd` under "/bin/sh -c" with the pipes that `mode` asks for;
  // both texts must not be null. Mode letters, in any order, repeats
  // allowed; at least one of r and w:
  //   r  read the child's standard output through GetReadFp()
  //   w  write the child's standard input through GetWriteFp()
  //   2  with r: the child's standard error goes to the same pipe
  //   e  close-on-exec on the parent's ends (always done anyway)
  // waitExec: the child is confirmed to have executed the shell before the
  // open returns. Where it shares this process's memory, that is the
  // kernel's own answer, and the open returns at the exec with or without
  // waitExec. A forked child is watched until its exec, and killed when
  // that has not happened after about 11 s.
  // True: the child runs and the streams are in place. False: getErr()
  // says why ("unknown mode:%s", "mode must have read or write ...",
  // "pipe2 error:%d,%s", "fork error:%d:%s", "fdopen parent_end:...", or the
  // exec confirmation's message). A failed open leaves no child running,
  // but for a forked child that even SIGKILL could not reach (a filter that
  // refuses every kill): the open fails ("kill ret:-1") and leaves it alone
  // rather than wait for it. No room for the child's pidfd fails the open
  // ("fork error:24:...") before anything starts.
  // Open only a closed object (new, or after Close()).
  [[nodiscard]] bool OpenCmd(const char* cmd, const char* mode, bool waitExec);

  // Closes both streams, then (when there was a stream and a child) kills
  // the child if killOnClose, and waits for it unless noWait. Returns the
  // child's exit code; 0 when a signal ended it, when noWait, or when
  // nothing was open; 1 when the wait failed (e.g. the caller had already
  // reaped the child). With noWait the child is left to the caller.
  // Kill outcomes are reported on standard error:
  // "kill sub pid:%ld success\n" or "kill sub pid:%ld error:%s\n".
  int Close(bool noWait);
  // Close one stream (no-op when it is not open); the child is not waited
  // for. Closing the write stream gives the child end-of-file on its input.
  // What the close of the write stream returns is dropped: fflush(writeFp)
  // first to learn whether the last bytes written reached the pipe.
  void CloseReadFp();
  void CloseWriteFp();

  // Sends SIGKILL to the child only if /proc shows that its parent is
  // fatherPid. False (reason in getErr()) when the status cannot be read,
  // the parent differs, or kill fails. Where /proc cannot tell (none is
  // mounted, or it shows another PID namespace), the child's pidfd proves
  // that it is this object's child, whose parent is this process. The
  // signal goes through the pidfd, so a child that is gone is never
  // confused with a process that reused its id ("kill child pid:%ld
  // error:3,No such process"). Does not wait for the child.
  bool KillChildExecClose(int fatherPid);

  // Reads /proc/<pid>/stat into `stat`. False when the process does not
  // exist or its status cannot be read (stat untouched, message not set),
  // or when the line has too few fields (stat's own message says so).
  [[nodiscard]] bool GetProcStat(int pid, VCProcStat& stat);

  // The exec confirmation that OpenCmd(..., true) runs on its new child:
  // checks /proc every 4 ms for a second, then once a second, until the
  // child no longer runs this program (it has executed, or is gone).
  // After about 11 s a child that still runs this program gets SIGKILL;
  // the open then fails with "child stat:... is waiting too long,kill
  // ret:0 \n" in getErr(). This program's path serves the messages only:
  // when it cannot be read ("readlink error:%d,%s" is left in getErr()) or
  // its file is gone, the child is confirmed all the same. Called on its
  // own, outside an open, it knows the child by its executable only.
  void WaitChildToExec();
  // Text of the /proc/self/exe link, or "" with "readlink error:%d,%s" set.
  std::string GetCmdPath();
  // Closes every descriptor in `fds`, ignoring errors, then empties it.
  void CloseAllFdFromVec(std::vector<int>& fds);

  // Child's process id: 0 when there is none, -1 after a failed fork.
  int GetChildPid() const { return childPid; }
  // Parent's streams and descriptors; null / -1 when not open. Owned by
  // the object: read and write them, never close them. The descriptors are
  // for waiting on the pipes (poll, select, epoll) and for fstat or fcntl
  // flags (O_NONBLOCK); do not read or write them while the stream is in
  // use, as the bytes a stream has buffered come before them, nor close or
  // dup2 over them.
  FILE* GetReadFp() { return readFp; }
  FILE* GetWriteFp() { return writeFp; }
  int GetReadFd() const { return readFd; }
  int GetWriteFd() const { return writeFd; }

 protected:
  bool openImp(const char* cmd, const char* mode, bool waitExec);

 private:
  // What one open asks for and what it holds until it hands it on
  // (defined with the open).
  struct VANTIX_LOCAL OpenPlan;

  // The steps of openImp, in order; each sets the message when it fails.
  VANTIX_LOCAL bool ParseMode(const char* mode, OpenPlan& plan);
  VANTIX_LOCAL bool MakePipes(OpenPlan& plan);
  VANTIX_LOCAL bool StartChild(const char* command, OpenPlan& plan);
  VANTIX_LOCAL bool MakeParentStreams(OpenPlan& plan);
  VANTIX_LOCAL bool ConfirmExec(bool waitExec, spawn_internal::SpawnedChild& child);
  // The one way back from a failed open: releases what the open made.
  VANTIX_LOCAL void AbandonOpen(OpenPlan& plan);

  // The exec confirmation of a forked child: true once it has executed or
  // ended; false when it was killed for not doing so in time (or when even
  // that failed).
  VANTIX_LOCAL bool WatchForkedChild(spawn_internal::SpawnedChild& child);
  VANTIX_LOCAL std::string SelfPathForMessages();
  VANTIX_LOCAL void KillChildThatNeverExecuted(VCProcStat& stat);
  // Sends sig to this object's child through its pidfd where there is
  // one, so that it can never reach a process that reused the id. 0, or
  // -1 with errno.
  VANTIX_LOCAL int SignalChild(int sig);
  // Waits for the child through its pidfd where there is one, so that it
  // can never reap another's child that reused the id. The wait status, or
  // -1 with errno.
  VANTIX_LOCAL int WaitChild();
  VANTIX_LOCAL void StopAndReapChild();
  // Once reaped or left to the caller, the id may soon name another process.
  VANTIX_LOCAL void ForgetChild();

  uint64_t killOnClose;
  std::string cmd;
  int childPid = 0;
  FILE* readFp = nullptr;
  int readFd = -1;
  FILE* writeFp = nullptr;
  int writeFd = -1;
  bool execWaitKilled = false;

  // A pidfd naming the child for good (close-on-exec); -1 where pidfds do
  // not exist, or the child known to be gone (see the library's pidfd.h).
  int childPidFd_ = -1;
};

// Adds FD_CLOEXEC to the descriptor's flags, keeping the others. On failure
// writes "fcntl F_GETFD error:[%d:%s]" or "fcntl F_SETFD error:[%d:%s]" to
// standard error and returns false.
VANTIX_API bool SetFdCloexec(int fd);

// Canonical absolute path (links, "." and ".." resolved), or "" when it
// cannot be resolved or does not fit in 2047 bytes.
[[nodiscard]] VANTIX_API std::string ConvertToAbsolutePath(const char* path);

// Milliseconds of the monotonic clock (unaffected by wall-clock changes).
[[nodiscard]] VANTIX_API uint64_t GetClockMonoMSec();

}  // namespace vantix

#endif  // VANTIX_POPEN_CMD_H
