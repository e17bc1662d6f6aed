// The CPU probes: vendor and brand from CPUID, executed through a seam
// that the tests replace (probe_internal.h).
#include <vantix/host_probe.h>
#include <vantix/internal/probe_internal.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VANTIX_HAS_CPUID 1
#endif

#include <cstring>

namespace vantix {
namespace probe_internal {
namespace {

// Other processors have no CPUID: they answer like an x86 processor that
// supports no leaf, so the vendor is twelve zero bytes and the brand "NA".
CpuidWords ExecuteCpuid(uint32_t leaf) {
  CpuidWords w{};
#if defined(VANTIX_HAS_CPUID)
  __cpuid(leaf, w.eax, w.ebx, w.ecx, w.edx);
#else
  (void)leaf;
#endif
  return w;
}

CpuidInstruction gCpuid = ExecuteCpuid;

}  // namespace

void SetCpuidInstruction(CpuidInstruction fn) { gCpuid = fn ? fn : ExecuteCpuid; }

}  // namespace probe_internal

namespace {

using probe_internal::CpuidWords;
using probe_internal::gCpuid;

constexpr uint32_t kFirstExtendedLeaf = 0x80000000u;
constexpr uint32_t kLastBrandLeaf = 0x80000004u;

// A leaf is read only when the first leaf of its range reports a non-zero
// highest leaf not below it; otherwise its words stay zero. CPUID is a
// hypervisor exit under virtualisation, so the range query is not repeated
// when it is the leaf wanted.
CpuidWords ReadLeaf(uint32_t leaf) {
  const uint32_t first = leaf & kFirstExtendedLeaf;
  const CpuidWords range = gCpuid(first);
  if (range.eax == 0 || range.eax < leaf) return CpuidWords{};
  return leaf == first ? range : gCpuid(leaf);
}

}  // namespace

std::string CPUVendorID::toString() const {
  static_assert(sizeof(CPUVendorID) == 12, "three words, no padding");
  return std::string(reinterpret_cast<const char*>(this), sizeof(*this));
}

std::string get_cpu_vendor() {
  const CpuidWords w = ReadLeaf(0);
  const CPUVendorID id{w.ebx, w.edx, w.ecx};
  return id.toString();
}

std::string get_cpu_brand() {
  const uint32_t highest = gCpuid(kFirstExtendedLeaf).eax;
  if (highest < kLastBrandLeaf) return "NA";

  // 48 bytes of brand; the zeroed tail terminates a brand that fills them.
  char text[64] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    const CpuidWords w = gCpuid(kFirstExtendedLeaf + 2 + i);
    const uint32_t words[4] = {w.eax, w.ebx, w.ecx, w.edx};
    std::memcpy(text + sizeof(words) * i, words, sizeof(words));
  }
  return probe_internal::trim_copy(text);
}

}  // namespace vantix
