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

// qemu 7.2 copies its own fd-translation lock into a forked child as it
// was: locked, when another thread was reading or writing just then, and
// the child's first dup3 waits for it for good (fixed in later qemu). Tests
// that fork while other threads do I/O skip under it with this reason.
constexpr const char* kForkBesideIoHangs =
    "qemu 7.2 deadlocks a child forked while another thread does I/O";

}  // namespace vantix_test

#endif  // VANTIX_TESTS_EMULATION_H
