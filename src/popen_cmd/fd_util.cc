// The descriptor helpers of the command pipe.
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

int MakePipeAboveStandardFds(int (&fds)[2], std::vector<int>& lowFds) {
  for (;;) {
    if (pipe2(fds, O_CLOEXEC) < 0) {
      const int err = errno;
      fds[0] = fds[1] = -1;
      return err;
    }
    if (fds[0] > 2 && fds[1] > 2) return 0;
    lowFds.push_back(fds[0]);
    lowFds.push_back(fds[1]);
  }
}

int AboveStandardFds(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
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
  fds.clear();
}

}  // namespace vantix
