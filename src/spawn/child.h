// Inside the spawn module only: the new child's side of a start, from
// its first instruction to its exec (see spawn.h for the two ways it is
// started; the same code runs for both).
#ifndef VANTIX_INTERNAL_CHILD_H
#define VANTIX_INTERNAL_CHILD_H

#include <vantix/internal/spawn.h>

namespace vantix {
namespace spawn_internal {

// Everything the child reads, prepared by the parent: the child allocates
// nothing and calls nothing of the C library.
struct ChildArgs {
  const SpawnPlan* plan;
  char* const* envp;
  // The mask the child execs with (the kernel's 64-bit set).
  unsigned long execMask;
  // Fork path: the child's end of the watch channel, where it sends its
  // ChildFailure; -1 on the shared-memory path, where it writes `failure`.
  int watchFd;
  // Fork path without a pidfd from the kernel: wait for one byte on the
  // watch channel, sent once the parent holds a pidfd for the child.
  bool awaitGo;
  // Shared-memory path without a pidfd from the kernel: where the child
  // sends its own pidfd first thing (SCM_RIGHTS); -1 otherwise.
  int pidFdChannel;
  // The plan's cgroup, where the child was not started in it: it writes
  // itself into its cgroup.procs first thing; -1 otherwise.
  int joinCgroupFd;
  bool holdBeforeExec;
  // The process the child expects as its parent, to tell whether it is
  // already gone when parentDeathSignal is armed.
  long parentPid;
  ChildFailure failure;
};

// The child's whole life up to its exec (never returns when that works);
// its result, 127 once shifted by the kernel, is its exit status when not.
int ChildMain(void* args);

// The child of the check whether a vfork-style child really shares this
// process's memory here: sets *flag to 1 and ends.
int MarkSharedMemory(void* flag);

}  // namespace spawn_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_CHILD_H
