// Making a system call fail, for faults that a test cannot provoke
// otherwise (a write error that only NFS reports at close, a kernel
// without a call): a seccomp filter, which this process's children and the
// programs it executes keep. It cannot be removed: install it in a child
// (see RunInChild), or just before the exec of the program under test.
#ifndef VANTIX_TESTS_SYSCALL_FAULT_H
#define VANTIX_TESTS_SYSCALL_FAULT_H

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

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

// From now on the system call `number` fails with `err` where its first
// argument is as `which` says. Each call adds a filter to those before.
// False when no filter can be installed here (an architecture this does
// not know, seccomp not allowed, or user-mode emulation, which keeps the
// host's numbers).
inline bool FailSystemCall(long number, int err, FirstArg which = FirstArg()) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr uint32_t kArch = 0;
#endif
  if (kArch == 0) return false;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint32_t kFirstArgLow = offsetof(seccomp_data, args);
#else
  constexpr uint32_t kFirstArgLow = offsetof(seccomp_data, args) + 4;
#endif
  // A comparison that fails jumps to the last statement, which allows the
  // call.
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(number), 0, 0),
  };
  if (which.kind != FirstArg::kAny) {
    const uint16_t test = which.kind == FirstArg::kEquals ? BPF_JEQ : BPF_JSET;
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgLow));
    filter.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, which.value, 0, 0));
  }
  filter.push_back(
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & 0xffff)));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const size_t allow = filter.size() - 1;
  for (size_t i = 0; i < allow; ++i) {
    if (BPF_CLASS(filter[i].code) == BPF_JMP) filter[i].jf = static_cast<uint8_t>(allow - i - 1);
  }
  const sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_SYSCALL_FAULT_H
