// Refusing chosen system calls in this process and its children, as an
// older kernel or a container's seccomp profile does. For a forked child
// (see RunInChild): a filter cannot be removed again.
#ifndef VANTIX_TESTS_SECCOMP_H
#define VANTIX_TESTS_SECCOMP_H

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace vantix_test {

// A system call refused with err; with `flags` set, only when its first
// argument carries one of those bits (clone's flags).
struct Refusal {
  long number;
  int err;
  unsigned flags = 0;
};

// Installs the refusals. False where a filter cannot be installed (no
// seccomp, or user-mode emulation, which keeps the host's numbers).
inline bool RefuseSyscalls(std::initializer_list<Refusal> refusals) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  const auto load = [](size_t offset) {
    return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<unsigned>(offset));
  };
  const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  std::vector<sock_filter> prog = {load(offsetof(seccomp_data, arch)),
                                   BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0), allow};
  for (const Refusal& r : refusals) {
    const sock_filter refuse =
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(r.err));
    prog.push_back(load(offsetof(seccomp_data, nr)));
    if (r.flags == 0) {
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.number), 0, 1));
      prog.push_back(refuse);
    } else {
      // The low word of the first argument, on these little-endian machines.
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.number), 0, 3));
      prog.push_back(load(offsetof(seccomp_data, args)));
      prog.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, r.flags, 0, 1));
      prog.push_back(refuse);
    }
  }
  prog.push_back(allow);
  const sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_SECCOMP_H
