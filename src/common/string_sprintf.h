// printf-style formatting into a std::string of exactly the formatted
// length.
#ifndef VANTIX_STRING_SPRINTF_H
#define VANTIX_STRING_SPRINTF_H

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace vantix {

namespace detail {

// The standard assertion report, then abort(): what a failed assert() does,
// also where NDEBUG is defined.
[[noreturn]] inline void FailAssertion(const char* expr, const char* file, unsigned line,
                                       const char* function) noexcept {
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

}  // namespace detail

// printf-style formatting into a string of exactly the formatted length.
// The arguments go to snprintf unchanged and must match the format. A NUL
// produced by the format (e.g. "%c" of 0) ends the result. A format the C
// library cannot render is a programming error and fails the assertion
// "length >= 0". Thread-safe.
//   string_sprintf("%s:%d", "pid", 42) -> "pid:42"
// The format cannot be checked against the arguments here (a template has
// no printf attribute), so the warning about a non-literal format is off
// inside: the caller's format is the caller's to check.
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#endif
template <typename... Args>
[[nodiscard]] std::string string_sprintf(const char* format, Args... args) {
  const int length = std::snprintf(nullptr, 0, format, args...);
  // A negative length would size the buffer wrongly; stop like assert().
  if (length < 0) detail::FailAssertion("length >= 0", __FILE__, __LINE__, __func__);
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (buf == nullptr) throw std::bad_alloc();
  std::snprintf(buf, static_cast<size_t>(length) + 1, format, args...);
  std::string result(buf);
  std::free(buf);
  return result;
}
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vantix

#endif  // VANTIX_STRING_SPRINTF_H
