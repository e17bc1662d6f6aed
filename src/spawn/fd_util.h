// Inside the library: the descriptor helpers that every start of a child
// shares (the command pipe, the runner, the spawn engine).
#ifndef VANTIX_INTERNAL_FD_UTIL_H
#define VANTIX_INTERNAL_FD_UTIL_H

namespace vantix {
namespace spawn_internal {

// Closes fd if it is open and marks it closed (-1).
void CloseIfOpen(int& fd);

// Moves fd above 2, close-on-exec, so that it can never be mistaken for, or
// clobbered as, a standard descriptor of a child. 0 with fd its new number
// (the old one closed; a descriptor already above 2 stays as it is), or the
// errno of the failed move with fd left open where it was, for the caller
// to release as it must.
int MoveAboveStandardFds(int& fd);

// A pipe with both ends above 2, close-on-exec from its creation: no
// program that another thread starts meanwhile inherits an end. 0, or the
// errno of the failure with both ends -1 and nothing left open.
int MakePipeAboveStandardFds(int (&fds)[2]);

// Both ends of a new pipe or socket pair, moved above 2: 0, or the errno of
// the failure with both closed and -1.
int MovePairAboveStandardFds(int (&fds)[2]);

}  // namespace spawn_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_FD_UTIL_H
