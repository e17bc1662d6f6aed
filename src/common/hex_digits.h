// The lower-case hexadecimal digits, for the library's own hex output (the
// digest, escaped bytes). Internal: not installed.
#ifndef VANTIX_INTERNAL_HEX_DIGITS_H
#define VANTIX_INTERNAL_HEX_DIGITS_H

namespace vantix {
namespace internal {

inline constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_HEX_DIGITS_H
