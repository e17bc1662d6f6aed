// Inside the popen_cmd module only: the descriptor helpers that the open's
// steps share.
#ifndef VANTIX_INTERNAL_FD_UTIL_H
#define VANTIX_INTERNAL_FD_UTIL_H

#include <vector>

namespace vantix {
namespace popen_internal {

// Closes fd if it is open and marks it closed (-1).
void CloseIfOpen(int& fd);

// A pipe with both ends above 2, so that neither can be mistaken for, or
// clobbered as, a standard descriptor in the child. It is close-on-exec
// from its creation: no program that another thread starts meanwhile
// inherits an end. A pipe with an end at 0, 1 or 2 is set aside in
// lowFds, still open so that the next pipe gets higher numbers; the caller
// closes them. Returns 0, or the errno of a failed pipe2 (fds then -1).
int MakePipeAboveStandardFds(int (&fds)[2], std::vector<int>& lowFds);

// Moves a descriptor above 2 (close-on-exec) and returns it; -1 when fd is
// -1 or cannot be moved (fd is then closed).
int AboveStandardFds(int fd);

}  // namespace popen_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_FD_UTIL_H
