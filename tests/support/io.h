// Whole byte strings in and out of descriptors, streams and files.
#ifndef VANTIX_TESTS_IO_H
#define VANTIX_TESTS_IO_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace vantix_test {

// Everything left to read on a stream, up to its end.
inline std::string ReadAll(FILE* fp) {
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), fp)) > 0) out.append(chunk, n);
  return out;
}

// What read(2) gives on fd until it returns 0 or fails: the rest of the
// input, or all that is there now on a non-blocking descriptor.
inline std::string ReadAll(int fd) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof(chunk))) > 0) out.append(chunk, static_cast<size_t>(n));
  return out;
}

// The bytes of a file as plain read(2) calls give them, to compare
// against; "" when it cannot be opened.
inline std::string ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string all = ReadAll(fd);
  ::close(fd);
  return all;
}

// Writes all of s to fd, failing the test on an error.
inline void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(n, 0) << std::strerror(errno);
    done += static_cast<size_t>(n);
  }
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_IO_H
