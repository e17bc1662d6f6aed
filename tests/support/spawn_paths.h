// The ways the command pipe starts a child, for tests that must hold on
// each: sharing this process's memory (where the kernel allows it), forked,
// and forked where the kernel refuses kcmp (a seccomp profile). And the
// internal seams that choose between them and hold a child just before its
// exec.
#ifndef VANTIX_TESTS_SPAWN_PATHS_H
#define VANTIX_TESTS_SPAWN_PATHS_H

#include <sys/syscall.h>

#include <cerrno>

#include <vantix/internal/spawn_seams.h>

#include "support/emulation.h"
#include "support/syscall_fault.h"

namespace vantix_test {

struct SpawnPath {
  const char* name;
  bool forceFork;
  bool refuseKcmp;  // needs a process of its own: see EnterSpawnPath
};
// Under user-mode emulation, which refuses shared memory, both fork.
constexpr SpawnPath kSpawnPaths[] = {{"shared memory", false, false}, {"forked", true, false}};
// The same, and the fork path without kcmp: for tests that run each path in
// a child process.
constexpr SpawnPath kSpawnPathsInChild[] = {
    {"shared memory", false, false}, {"forked", true, false}, {"forked, kcmp refused", true, true}};

// Whether children on this path are forked: under user-mode emulation
// they always are.
inline bool Forks(const SpawnPath& path) { return path.forceFork || UnderEmulation(); }

// Sets the seams for one scope.
class SpawnSeams {
 public:
  explicit SpawnSeams(bool forceFork, bool holdBeforeExec = false) {
    vantix::spawn_internal::ForceForkForTesting(forceFork);
    vantix::spawn_internal::HoldChildrenBeforeExecForTesting(holdBeforeExec);
  }
  ~SpawnSeams() {
    vantix::spawn_internal::ForceForkForTesting(false);
    vantix::spawn_internal::HoldChildrenBeforeExecForTesting(false);
  }
  SpawnSeams(const SpawnSeams&) = delete;
  SpawnSeams& operator=(const SpawnSeams&) = delete;
};

// Takes `path` for the rest of this process's life, which should be a
// forked child's (see RunInChild). False when its filter cannot be
// installed here.
inline bool EnterSpawnPath(const SpawnPath& path, bool holdBeforeExec = false) {
  vantix::spawn_internal::ForceForkForTesting(path.forceFork);
  vantix::spawn_internal::HoldChildrenBeforeExecForTesting(holdBeforeExec);
#ifdef SYS_kcmp
  return !path.refuseKcmp || FailSystemCall(SYS_kcmp, ENOSYS);
#else
  return true;
#endif
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_SPAWN_PATHS_H
