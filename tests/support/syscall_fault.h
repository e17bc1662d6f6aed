// Making a system call fail, or wait for a test's answer, for faults that a
// test cannot provoke otherwise (a write error that only NFS reports at
// close, a kernel without a call, a race at one exact call): a seccomp filter, which this process's
// children and the programs it executes keep. It cannot be removed: install it in a child (see
// RunInChild), or just before the exec of the program under test.
#ifndef VANTIX_TESTS_SYSCALL_FAULT_H
#define VANTIX_TESTS_SYSCALL_FAULT_H

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantix_test {

// Which calls fail, by the low 32 bits of their first argument: all of
// them, those where it is a value (a descriptor, say), or those where it
// has any of some bits (clone's flags).
struct FirstArg {
  enum Kind { kAny, kEquals, kHasBits };
  FirstArg() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): a plain value means "equals"
  FirstArg(uint32_t v) : kind(kEquals), value(v) {}
  static FirstArg HasBits(uint32_t bits) {
    FirstArg a(bits);
    a.kind = kHasBits;
    return a;
  }
  Kind kind = kAny;
  uint32_t value = 0;
};

namespace internal {

#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kAuditArch = 0;
#endif

// Installs a filter that gives `action` to the system call `number` where
// its first argument is as `which` says, and allows everything else; with
// SECCOMP_FILTER_FLAG_NEW_LISTENER in flags, returns the listener. -1 when
// no filter can be installed here.
inline int InstallFilter(long number, FirstArg which, uint32_t action, unsigned flags) {
  if (kAuditArch == 0) return -1;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint32_t kFirstArgLow = offsetof(seccomp_data, args);
#else
  constexpr uint32_t kFirstArgLow = offsetof(seccomp_data, args) + 4;
#endif
  // A comparison that fails jumps to the last statement, which allows the
  // call.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 0),
  };
  if (which.kind != FirstArg::kAny) {
    const uint16_t test = which.kind == FirstArg::kEquals ? BPF_JEQ : BPF_JSET;
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgLow));
    filter.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, which.value, 0, 0));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const size_t allow = filter.size() - 1;
  for (size_t i = 0; i < allow; ++i) {
    if (BPF_CLASS(filter[i].code) == BPF_JMP) filter[i].jf = static_cast<uint8_t>(allow - i - 1);
  }
  const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  // prctl, which qemu refuses rather than apply to itself, where no flag is needed.
  if (flags == 0) return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 ? 0 : -1;
  return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program));
}

}  // namespace internal

// From now on the system call `number` fails with `err` where its first
// argument is as `which` says. Each call adds a filter to those before.
// False when no filter can be installed here (an architecture this does
// not know, seccomp not allowed, or user-mode emulation, which keeps the
// host's numbers).
inline bool FailSystemCall(long number, int err, FirstArg which = FirstArg()) {
  return internal::InstallFilter(number, which,
                                 SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & 0xffff), 0) == 0;
}

// From now on the system call `number` of this thread (and of the threads
// and processes it starts later) waits until another thread answers it
// through the returned listener (SECCOMP_IOCTL_NOTIF_RECV and _SEND): for
// a test that must act at the exact moment of a call. -1 where no filter
// can be installed here. Make the thread that answers before this call,
// or it is held too.
inline int HoldSystemCall(long number) {
  return internal::InstallFilter(number, FirstArg(), SECCOMP_RET_USER_NOTIF,
                                 SECCOMP_FILTER_FLAG_NEW_LISTENER);
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_SYSCALL_FAULT_H
