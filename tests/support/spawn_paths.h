// The ways the spawn engine starts a child, for tests that must hold on
// each: sharing this process's memory (where the kernel allows it) and
// forked. And the internal seams that choose between them and hold a child
// just before its exec.
#ifndef VANTIX_TESTS_SPAWN_PATHS_H
#define VANTIX_TESTS_SPAWN_PATHS_H

#include <vantix/internal/spawn_seams.h>

#include "support/emulation.h"

namespace vantix_test {

struct SpawnPath {
  const char* name;
  bool forceFork;
};
// Under user-mode emulation, which refuses shared memory, both fork.
constexpr SpawnPath kSpawnPaths[] = {{"shared memory", false}, {"forked", true}};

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

}  // namespace vantix_test

#endif  // VANTIX_TESTS_SPAWN_PATHS_H
