// Test data made of bytes of every value.
#ifndef VANTIX_TESTS_TEST_BYTES_H
#define VANTIX_TESTS_TEST_BYTES_H

#include <cstddef>
#include <string>

namespace vantix_test {

// n bytes covering all 256 values, zero included, so that no test passes by
// stopping at a terminator; `seed` shifts the pattern.
inline std::string Bytes(size_t n, size_t seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + seed) * 131 % 256);
  return s;
}

// n printable bytes (none of them zero), for tests that read the content
// back as a C string; `seed` shifts the pattern.
inline std::string Text(size_t n, size_t seed = 0) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i + seed) * 7 % 90);
  return s;
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_TEST_BYTES_H
