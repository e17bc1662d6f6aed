// Inside the spawn module only: a thread the library keeps for the life of
// the process, for the starts whose children must follow the process, not
// the calling thread (PR_SET_PDEATHSIG fires when the thread that started a
// child ends).
#ifndef VANTIX_INTERNAL_LASTING_THREAD_H
#define VANTIX_INTERNAL_LASTING_THREAD_H

#include <functional>

namespace vantix {
namespace spawn_internal {

// Runs work on the lasting thread (made at the first call, and again in a
// forked child, which has no copy of it) and returns when it is done: 0, or
// the errno of a thread that could not be made (work then never runs).
// Calls from several threads take turns.
int RunOnLastingThread(const std::function<void()>& work);

}  // namespace spawn_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_LASTING_THREAD_H
