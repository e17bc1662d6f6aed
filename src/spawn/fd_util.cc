// CloseIfOpen, MoveAboveStandardFds, MakePipeAboveStandardFds and
// MovePairAboveStandardFds (see fd_util.h).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <vantix/internal/fd_util.h>

namespace vantix {
namespace spawn_internal {

void CloseIfOpen(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

int MoveAboveStandardFds(int& fd) {
  // A negative fd, one already closed, counts as success and stays as it is.
  if (fd < 0 || fd > 2) return 0;
  // Takes the lowest free number from 3 up: with 3 and 4 in use, fd 1 becomes 5.
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  close(fd);
  fd = moved;
  return 0;
}

int MakePipeAboveStandardFds(int (&fds)[2]) {
  if (pipe2(fds, O_CLOEXEC) < 0) {
    fds[0] = fds[1] = -1;
    return errno;
  }
  return MovePairAboveStandardFds(fds);
}

int MovePairAboveStandardFds(int (&fds)[2]) {
  // By reference, so that fds holds the new numbers: if the second move fails, the first end is
  // closed where it is now.
  for (int& fd : fds) {
    const int err = MoveAboveStandardFds(fd);
    if (err != 0) {
      // err already holds the cause, since these closes may change errno.
      CloseIfOpen(fds[0]);
      CloseIfOpen(fds[1]);
      return err;
    }
  }
  return 0;
}

}  // namespace spawn_internal
}  // namespace vantix
