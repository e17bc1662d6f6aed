// Filling a Buffer for a test.
#ifndef VANTIX_TESTS_BUFFER_APPEND_H
#define VANTIX_TESTS_BUFFER_APPEND_H

#include <string>

#include <gtest/gtest.h>

#include <vantix/buffer.h>

namespace vantix_test {

// Appends s to b, failing the test unless all of it was taken.
inline void Append(vantix::Buffer& b, const std::string& s) {
  ASSERT_EQ(b.Write(s.data(), s.size()), static_cast<int>(s.size()));
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_BUFFER_APPEND_H
