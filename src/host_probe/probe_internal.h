// Internals of the host probes, shared with their tests only: this header
// is not installed and no other module includes it.
#ifndef VANTIX_HOST_PROBE_INTERNAL_H
#define VANTIX_HOST_PROBE_INTERNAL_H

#include <cstdint>
#include <string>

namespace vantix {
namespace probe_internal {

// Copy of `s` without leading whitespace and without trailing whitespace
// or zero bytes. Whitespace is isspace() in the C locale (space, \t, \n,
// \v, \f, \r); bytes from 0x80 up never are. A leading zero byte stops the
// front trimming, so zero bytes go only from the end.
//   trim_copy(" \tword\n\0\0") -> "word"
//   trim_copy("\0 a")          -> "\0 a"
//   trim_copy(" \n\0")         -> ""
std::string trim_copy(const std::string& s);

struct CpuidWords {
  uint32_t eax, ebx, ecx, edx;
};

// Executes CPUID with EAX = `leaf` (no sub-leaf). The probes apply the
// rule of which leaves may be read on top of this.
using CpuidInstruction = CpuidWords (*)(uint32_t leaf);

// Seam for tests: makes the probes execute `fn` instead of the real
// instruction; nullptr puts the real instruction back.
void SetCpuidInstruction(CpuidInstruction fn);

// Seam for tests: the directory the firmware probe and the block scan read
// in place of /sys, so that they run on plain fixture trees; nullptr puts
// /sys back. The path is copied. Not thread-safe: set it before probing.
void SetSysRoot(const char* root);

}  // namespace probe_internal
}  // namespace vantix

#endif  // VANTIX_HOST_PROBE_INTERNAL_H
