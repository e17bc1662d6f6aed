// Inside the spawn module only: system calls without the C library, for
// the code that runs in a new child before its exec, and what the kernel
// or a sandbox answers when it refuses one.
//
// A child that shares this process's memory must not touch errno or any
// other thread-local state of the C library (they are the calling thread's),
// nor take the library's locks. RawSyscall returns -errno instead of setting
// errno, and RawClone starts a child through the kernel's clone directly: no
// public clone or fork symbol runs, so no sanitizer or pthread_atfork handler
// takes the child for a fork of the caller.
#ifndef VANTIX_INTERNAL_RAW_SYSCALL_H
#define VANTIX_INTERNAL_RAW_SYSCALL_H

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vantix {
namespace spawn_internal {

#if defined(__x86_64__) || defined(__aarch64__)
// This architecture has RawClone, so a child can share the caller's memory.
constexpr bool kHaveRawClone = true;

// A system call that returns its result, or -errno, and never writes errno.
// Always inlined: the child's code carries no instrumentation, and a call
// out of it, in an unoptimised build, would.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the kernel's own order
__attribute__((always_inline)) inline long RawSyscall(long n, long a = 0, long b = 0, long c = 0,
                                                      long d = 0, long e = 0, long f = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return ret;
#else
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc 0"
                   : "+r"(x0)
                   : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
                   : "memory");
  return x0;
#endif
}
#else
constexpr bool kHaveRawClone = false;

// Elsewhere through the C library: errno is written, which only a forked
// child (the one kind of child started there) may do.
inline long RawSyscall(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                       long f = 0) {
  const long r = syscall(n, a, b, c, d, e, f);
  return r == -1 ? -errno : r;
}
#endif

// The kernel's own struct sigaction and signal set, the same on both
// architectures.
struct KernelSigaction {
  unsigned long handler;
  unsigned long flags;
  unsigned long restorer;
  unsigned long mask;
};
constexpr long kKernelSigsetSize = 8;
constexpr int kKernelSignals = 64;

// The kernel's clone or clone3 (number, with its first three arguments;
// the others are 0) with the child running fn(arg) and then ending with
// fn's result as its exit status; it never returns into the caller's
// frames. The child runs just below the caller's own stack pointer (no
// stack is given): in a fork's copy of the caller's memory, or in the
// caller's memory itself while a CLONE_VFORK start suspends the caller.
// Returns the child's pid in the caller, or -errno. Only where
// kHaveRawClone.
extern "C" long VantixRawClone(long number, long a0, long a1, long a2, int (*fn)(void*), void* arg);

// clone(flags): with CLONE_PIDFD the kernel puts the child's pidfd in
// *pidFd.
inline long RawClone(unsigned long flags, int* pidFd, int (*fn)(void*), void* arg) {
  return VantixRawClone(SYS_clone, static_cast<long>(flags), 0, reinterpret_cast<long>(pidFd), fn,
                        arg);
}

// The kernel's struct clone_args as clone3 takes it (its size as of Linux
// 5.7, with the cgroup).
struct KernelCloneArgs {
  unsigned long long flags;
  unsigned long long pidFd;  // where the pidfd goes, with CLONE_PIDFD
  unsigned long long childTid;
  unsigned long long parentTid;
  unsigned long long exitSignal;
  unsigned long long stack;
  unsigned long long stackSize;
  unsigned long long tls;
  unsigned long long setTid;
  unsigned long long setTidSize;
  unsigned long long cgroup;  // a cgroup directory's descriptor, with CLONE_INTO_CGROUP
};
constexpr unsigned long long kCloneIntoCgroup = 0x200000000ULL;
#ifndef SYS_clone3
constexpr long kSysClone3 = 435;  // the same number on every architecture
#else
constexpr long kSysClone3 = SYS_clone3;
#endif

inline long RawClone3(KernelCloneArgs* args, int (*fn)(void*), void* arg) {
  return VantixRawClone(kSysClone3, reinterpret_cast<long>(args), sizeof(*args), 0, fn, arg);
}

// Whether err (an errno value, or a raw call's -errno) refuses a call or a
// flag that another way may get past: a seccomp filter (EPERM, or ENOSYS
// from allow-list profiles), or a kernel without the call or the flag
// (ENOSYS, EINVAL). The one test of it for every fallback of the engine.
inline bool RefusedHere(long err) {
  if (err < 0) err = -err;
  return err == EPERM || err == ENOSYS || err == EINVAL;
}

}  // namespace spawn_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_RAW_SYSCALL_H
