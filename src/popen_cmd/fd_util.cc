// CloseIfOpen, MoveAboveStandardFds and MakePipeAboveStandardFds (see
// fd_util.h), and the command pipe's public descriptor helpers,
// SetFdCloexec and VPopenCmd::CloseAllFdFromVec.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vantix/internal/fd_util.h>
#include <vantix/popen_cmd.h>

namespace vantix {
namespace popen_internal {

void CloseIfOpen(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Returns 0 or an errno. On failure fd keeps its old number and stays open, so closing it is left
// to the caller.
int MoveAboveStandardFds(int& fd) {
  if (fd < 0 || fd > 2) return 0;
  // Picks the lowest free number from 3 up: with 3 and 4 in use, descriptor 1 becomes 5. A
  // duplicate does not inherit close-on-exec, hence this command.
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
  for (int& fd : fds) {
    const int err = MoveAboveStandardFds(fd);
    if (err != 0) {
      // Both ends are still open here, moved or not; closing them leaves the pair at -1.
      CloseIfOpen(fds[0]);
      CloseIfOpen(fds[1]);
      return err;
    }
  }
  return 0;
}

}  // namespace popen_internal

bool SetFdCloexec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags == -1) {
    std::fprintf(stderr, "fcntl F_GETFD error:[%d:%s]", errno, std::strerror(errno));
    return false;
  }
  if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) {
    std::fprintf(stderr, "fcntl F_SETFD error:[%d:%s]", errno, std::strerror(errno));
    return false;
  }
  return true;
}

void VPopenCmd::CloseAllFdFromVec(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  // Emptied so that a second call cannot close numbers reused since.
  fds.clear();
}

}  // namespace vantix
