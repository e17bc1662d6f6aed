// Inside the popen_cmd module only: starting the command pipe's child, and
// telling when it has executed the shell.
//
// The child is started with clone(CLONE_VM) on a small stack of its own:
// it shares this process's memory until its exec, so starting it costs the
// same in a caller of 16 MiB as in one of 8 GiB (a fork copies the page
// tables of the whole caller). Unlike vfork, the caller goes on meanwhile,
// so that it can watch the child and kill one that never gets to its exec.
// Sharing memory with a running caller asks three things of the child: it
// makes raw system calls only (the C library's wrappers would write the
// caller's errno, in the caller's thread-local storage), it runs none of
// the caller's signal handlers (it starts with every signal blocked and
// resets caught signals to their default before unblocking), and its
// stack and instructions outlive its use of them (the kernel clears a word
// in them when the child leaves this memory, at its exec or its end).
// Where clone(CLONE_VM) is refused (user-mode emulators), the child is
// forked, and a close-on-exec watch pipe tells when it has executed.
// Either way no pthread_atfork handler runs in the child.
#ifndef VANTIX_INTERNAL_SPAWN_H
#define VANTIX_INTERNAL_SPAWN_H

#include <sys/types.h>

namespace vantix {
namespace popen_internal {

// What the child is to do: which pipe ends become its standard streams.
struct SpawnPlan {
  const char* command = nullptr;  // run as: /bin/sh -c command
  int outputEnd = -1;             // becomes its standard output (and error)
  int inputEnd = -1;              // becomes its standard input
  bool mixStderr = false;
  int pipeEnds[4] = {-1, -1, -1, -1};  // all pipe ends, closed in the child
  bool watchExec = false;              // the caller will confirm the exec
};

struct ChildArgs;

// Identity of an executable file, as reached through a /proc exe link.
struct ExeId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
};
ExeId ExeIdOf(const char* exeLink);
// Whether process pid runs the executable exe (false when it cannot be told).
bool RunsExecutable(pid_t pid, const ExeId& exe);

// A started child, as seen from the parent until the child has executed.
class SpawnedChild {
 public:
  SpawnedChild() = default;
  // Waits until the child no longer uses this process's memory before
  // releasing the child's stack: never frees memory that a child still runs on.
  ~SpawnedChild();
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;

  bool Started() const { return pid_ > 0; }
  // Started with clone(CLONE_VM): it runs in this process's memory until its exec.
  bool SharesMemory() const { return args_ != nullptr; }
  pid_t Pid() const { return pid_; }
  // Hands the child's pidfd on (close-on-exec); -1 where pidfds do not exist.
  int TakePidFd();

  // True while the child still runs this program: it has neither executed
  // nor ended. Never true for a child that has executed, whatever it
  // executed (this very program included).
  bool StillBeforeExec() const;
  // Blocks until the child no longer uses this process's memory: it has
  // executed or ended. At once for a forked child.
  void AwaitLeftMemory() const;

 private:
  friend pid_t SpawnChild(const SpawnPlan& plan, SpawnedChild& child, int& err,
                          bool& watchPipeFailed);
  bool Ended() const;
  void ReleaseStack();

  pid_t pid_ = -1;
  int pidFd_ = -1;
  // Shared memory: the child's stack, with its arguments and the word that
  // the kernel clears when it leaves this memory.
  void* stack_ = nullptr;
  size_t stackSize_ = 0;
  ChildArgs* args_ = nullptr;
  // Forked: a close-on-exec pipe that the child holds until its exec.
  // Either our own copy of its write end, to compare with the child's, or
  // its read end, which reads end-of-file once no write end is left.
  int watchEnd_ = -1;
  int watchFd_ = -1;
  // And this program's executable, for where neither can tell.
  ExeId selfExe_;
};

// Starts the child. Returns its pid, or -1 with errno in err; with
// watchPipeFailed set when it was the fork path's watch pipe that could not
// be made (nothing was started then).
pid_t SpawnChild(const SpawnPlan& plan, SpawnedChild& child, int& err, bool& watchPipeFailed);

// Test seams, never set by the library itself: children that stop just
// before their exec and stay there; and the fork path even where clone
// with shared memory works.
void HoldChildrenBeforeExecForTesting(bool hold);
void ForceForkForTesting(bool force);

}  // namespace popen_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_SPAWN_H
