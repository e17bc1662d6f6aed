// Running a piece of a test on a thread with a small stack.
#ifndef VANTIX_TESTS_SMALL_STACK_H
#define VANTIX_TESTS_SMALL_STACK_H

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <functional>

namespace vantix_test {

// Runs body() on a new thread that has `usable` bytes of stack (its thread
// descriptor and thread-local storage included, as with
// pthread_attr_setstacksize) above an inaccessible region, so that a call
// needing more stack faults instead of passing unnoticed. The stack is
// mapped here rather than sized by pthread_attr_setstacksize because some
// platforms refuse sizes below their minimum (128 KiB on arm64). `usable`
// is rounded up to whole pages. Returns false when the thread cannot be
// made. The body should only record results: a failing gtest assertion
// needs more stack than the code under test.
inline bool RunOnSmallStack(size_t usable, const std::function<void()>& body) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const long minimum = sysconf(_SC_THREAD_STACK_MIN);
  usable = (usable + page - 1) / page * page;
  size_t stack = std::max(usable, minimum > 0 ? static_cast<size_t>(minimum) : usable);
  stack = (stack + page - 1) / page * page;
  // One page more than the stack, so that there is a guard even when the
  // whole stack is usable.
  const size_t mapped = stack + page;
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  char* const low = static_cast<char*>(base);
  bool ran = mprotect(low, mapped - usable, PROT_NONE) == 0;
  pthread_attr_t attr;
  ran = ran && pthread_attr_init(&attr) == 0;
  if (ran) {
    pthread_t thread;
    ran = pthread_attr_setstack(&attr, low + page, stack) == 0 &&
          pthread_create(
              &thread, &attr,
              [](void* arg) -> void* {
                (*static_cast<const std::function<void()>*>(arg))();
                return nullptr;
              },
              const_cast<std::function<void()>*>(&body)) == 0 &&
          pthread_join(thread, nullptr) == 0;
    pthread_attr_destroy(&attr);
  }
  munmap(base, mapped);
  return ran;
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_SMALL_STACK_H
