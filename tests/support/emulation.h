// Whether the tests run under user-mode emulation (a cross build run
// through qemu): the few tests it cannot serve skip, saying why.
#ifndef VANTIX_TESTS_EMULATION_H
#define VANTIX_TESTS_EMULATION_H

#include <cstdlib>

namespace vantix_test {

inline bool UnderEmulation() {
  const char* flag = std::getenv("VANTIX_TEST_EMULATED");
  return flag != nullptr && flag[0] == '1';
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_EMULATION_H
