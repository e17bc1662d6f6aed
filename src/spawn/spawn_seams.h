// Inside the spawn module only, and the tests: seams of the start of a
// child, never set by the library itself.
#ifndef VANTIX_INTERNAL_SPAWN_SEAMS_H
#define VANTIX_INTERNAL_SPAWN_SEAMS_H

namespace vantix {
namespace spawn_internal {

// Children stop just before their exec and stay there. On the
// shared-memory path the calling thread waits with them, until something
// kills the child.
void HoldChildrenBeforeExecForTesting(bool hold);
// Children are forked even where they could share this process's memory.
void ForceForkForTesting(bool force);
// Whether the calling thread's last start of a child started it in this
// process's memory.
bool LastStartSharedMemoryForTesting();
// The next start checks anew whether children can share this process's
// memory and whether the kernel gives their pidfd with them.
void ForgetHowChildrenStartForTesting();

}  // namespace spawn_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_SPAWN_SEAMS_H
