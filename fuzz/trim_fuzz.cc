// Trim and the probes' trim_copy against reference definitions.
//
// Input: byte 0 gives the set length (mod 8), the next bytes are the set of
// Trim, the rest is the string. trim_copy gets the whole input.
#include <cstddef>
#include <cstdint>
#include <string>

#include <vantix/internal/probe_internal.h>
#include <vantix/str_utils.h>

#include "fuzz_check.h"

namespace {

std::string StripEnds(const std::string& s, bool (*front)(unsigned char),
                      bool (*back)(unsigned char)) {
  size_t first = 0;
  size_t last = s.size();
  while (first < last && front(static_cast<unsigned char>(s[first]))) ++first;
  while (last > first && back(static_cast<unsigned char>(s[last - 1]))) --last;
  return s.substr(first, last - first);
}

std::string gSetChars;

bool InSet(unsigned char c) { return gSetChars.find(static_cast<char>(c)) != std::string::npos; }

// The C locale's whitespace, spelled out: bytes from 0x80 up never are.
bool IsCSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsCSpaceOrZero(unsigned char c) { return c == 0 || IsCSpace(c); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string whole(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK_EQ(vantix::probe_internal::trim_copy(whole),
                StripEnds(whole, IsCSpace, IsCSpaceOrZero));

  if (size == 0) return 0;
  const size_t setLen = std::min<size_t>(data[0] % 8, size - 1);
  gSetChars = whole.substr(1, setLen);
  const std::string str = whole.substr(1 + setLen);
  FUZZ_CHECK_EQ(vantix::Trim(str, gSetChars), StripEnds(str, InSet, InSet));
  return 0;
}
