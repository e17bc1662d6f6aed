// A pipe for one test, closed with the object.
#ifndef VANTIX_TESTS_PIPE_H
#define VANTIX_TESTS_PIPE_H

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace vantix_test {

// Both ends close when the object goes; the writing end may close first,
// so that the reader meets the end of input.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fd_), 0) << std::strerror(errno); }
  ~Pipe() {
    CloseWriter();
    if (fd_[0] >= 0) ::close(fd_[0]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int Reader() const { return fd_[0]; }
  int Writer() const { return fd_[1]; }
  void CloseWriter() {
    if (fd_[1] >= 0) ::close(fd_[1]);
    fd_[1] = -1;
  }

 private:
  int fd_[2] = {-1, -1};
};

// A descriptor number that is certainly not open.
inline int ClosedDescriptor() {
  const Pipe p;
  return p.Reader();
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_PIPE_H
