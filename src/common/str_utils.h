// String trimming, splitting and the SHA-512 hex digest.
//
// All strings are byte strings: bytes are compared as they are, with no
// locale, character set or case folding. Every function is thread-safe.
#ifndef VANTIX_STR_UTILS_H
#define VANTIX_STR_UTILS_H

#include <string>
#include <vector>

#include <vantix/export.h>

namespace vantix {

// Copy of `str` without the leading and trailing characters that occur
// anywhere in `set`; characters inside stay, also those of the set.
//   Trim("((x))", "()")  -> "x"
//   Trim("(a)b)", "()")  -> "a)b"
//   Trim("()", "()")     -> ""      (only set characters)
//   Trim("ab", "")       -> "ab"    (empty set strips nothing)
[[nodiscard]] VANTIX_API std::string Trim(const std::string& str, const std::string& set);

// Splits `str` at `delim`, a NUL-terminated text that must not be null.
// The two modes treat empty pieces differently:
//
// One character (or none): a set of separators. Runs of the separator
// collapse and no empty token is ever produced; an empty delimiter splits
// nothing.
//   Tokenize(" a  b ", " ") -> {"a", "b"}
//   Tokenize("   ", " ")    -> {}
//   Tokenize("a b", "")     -> {"a b"}
//
// Two or more characters: the whole text is one separator string (not a
// set), matched without overlap from the left (see Split_KMP).
//   Tokenize("::a", "::")   -> {"", "a"}     empty first piece
//   Tokenize("a::", "::")   -> {"a"}         no empty last piece
//   Tokenize("a::::b", "::")-> {"a", "", "b"}
//   Tokenize("a:::b", "::") -> {"a", ":b"}
//   Tokenize("::", "::")    -> {""}
[[nodiscard]] VANTIX_API std::vector<std::string> Tokenize(const std::string& str,
                                                           const char* delim);

// Appends to `out` (which is not cleared) the pieces of `text` between the
// non-overlapping occurrences of `delim`, found left to right by the
// Knuth-Morris-Pratt method in one pass. A delimiter at the start gives an
// empty first piece; adjacent delimiters give an empty piece between them;
// a delimiter at the end gives no empty last piece. `delim` must not be
// empty.
VANTIX_API void Split_KMP(std::string delim, const std::string& text,
                          std::vector<std::string>& out);

// Fills the Knuth-Morris-Pratt failure table of `pattern`: entry k is the
// length of the longest proper prefix of pattern[0..k] that is also its
// suffix. `table` must already hold at least max(1, pattern.size())
// entries; it is never resized.
//   "aabaaab" -> 0 1 0 1 2 2 3
VANTIX_API void lps_func(const std::string& pattern, std::vector<int>& table);

// SHA-512 of `len` bytes at `data` (NUL bytes included) as 128 lowercase
// hexadecimal digits.
[[nodiscard]] VANTIX_API std::string xxl_len512(const char* data, unsigned long len);

}  // namespace vantix

#endif  // VANTIX_STR_UTILS_H
