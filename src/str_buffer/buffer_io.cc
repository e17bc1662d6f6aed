// The buffer's descriptor and file I/O: ReadFD, WriteFD, ReadBufferFromFD
// and ReadBufferFromFile.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <vantix/buffer.h>
#include <vantix/error_base.h>

namespace vantix {

namespace {

constexpr size_t kSpillSize = 65536;

void FileMessage(char* msg, const char* what, const char* path, int err) {
  std::snprintf(msg, kMessageSize, "%s file[%s] fail[%d,%s]", what, path, err, std::strerror(err));
}

}  // namespace

int Buffer::ReadFD(int fd, int& err) {
  char spill[kSpillSize];
  const size_t room = WriteableBytes();
  iovec vec[2];
  vec[0].iov_base = storage_ + writeIndex_;
  // Bounded so that the count always fits the int result.
  vec[0].iov_len = std::min(room, static_cast<size_t>(INT_MAX));
  vec[1].iov_base = spill;
  vec[1].iov_len = kSpillSize;
  const int count = room <= kSpillSize ? 2 : 1;
  const ssize_t n = ::readv(fd, vec, count);
  if (n < 0) {
    err = errno;
    return -1;
  }
  const size_t got = static_cast<size_t>(n);
  if (got <= room) {
    HasWritten(got);
  } else {
    writeIndex_ = capacity_;
    if (Write(spill, got - room) < 0) {
      err = ENOMEM;
      return -1;
    }
  }
  return static_cast<int>(n);
}

int Buffer::WriteFD(int fd, int& err) {
  const size_t len = std::min(ReadableBytes(), static_cast<size_t>(INT_MAX));
  if (len == 0) return 0;
  const ssize_t n = ::write(fd, storage_ + readIndex_, len);
  if (n < 0) {
    err = errno;
    return -1;
  }
  readIndex_ += static_cast<size_t>(n);
  return static_cast<int>(n);
}

ssize_t ReadBufferFromFD(int fd, Buffer& buf, size_t max) {
  if (!buf.EnsureWritableBytes(max, false)) {
    errno = ENOMEM;
    return -1;
  }
  char* place = buf.GetRawBuffer() + buf.GetWriteIndex();
  size_t left = max;
  while (left > 0) {
    const ssize_t n = ::read(fd, place, left);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (n == 0) break;
    place += n;
    left -= static_cast<size_t>(n);
  }
  const size_t got = max - left;
  buf.HasWritten(got);
  return static_cast<ssize_t>(got);
}

bool ReadBufferFromFile(const char* path, Buffer& buf, size_t max, char* msg) {
  // max - 1 bytes are read, which for 0 would be no limit at all.
  if (max == 0) {
    FileMessage(msg, "readn", path, EINVAL);
    return false;
  }
  // Close-on-exec from its creation: a program that another thread starts
  // while the file is read must not inherit the descriptor.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FileMessage(msg, "open", path, errno);
    return false;
  }
  // Room for max - 1 bytes and the terminator c_str() will place.
  bool ok = buf.EnsureWritableBytes(max, false);
  if (!ok) {
    errno = ENOMEM;
  } else {
    ok = ReadBufferFromFD(fd, buf, max - 1) >= 0;
  }
  if (!ok) FileMessage(msg, "readn", path, errno);
  ::close(fd);
  return ok;
}

}  // namespace vantix
