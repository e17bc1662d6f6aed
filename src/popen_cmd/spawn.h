// Inside the popen_cmd module only: what one open of the command pipe
// makes, and the descriptor helpers that the open's steps share.
#ifndef VANTIX_INTERNAL_SPAWN_H
#define VANTIX_INTERNAL_SPAWN_H

#include <vantix/popen_cmd.h>

namespace vantix {

// An end is -1 when it was not made or has been handed on (to a stream, to
// the object), so that a failed open can close exactly what is left.
struct VPopenCmd::OpenPlan {
  bool doRead = false;
  bool doWrite = false;
  bool mixStderr = false;
  int readPipe[2] = {-1, -1};   // [0] parent's read end, [1] child's output end
  int writePipe[2] = {-1, -1};  // [0] child's input end, [1] parent's write end
  int watchPipe[2] = {-1, -1};  // exec watch: [1] is held by the child alone
  bool childStarted = false;    // this open's fork succeeded

  // Closes every end still held.
  void CloseEnds();
};

namespace popen_internal {

void CloseIfOpen(int& fd);

// Moves a descriptor above 2 (keeping close-on-exec) so that it can never be
// mistaken for, or clobbered as, a standard descriptor in the child. -1 with
// errno set, and fd closed, when it cannot be moved.
int AboveStandardFds(int fd);

}  // namespace popen_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_SPAWN_H
