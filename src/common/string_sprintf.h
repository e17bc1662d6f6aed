// printf-style formatting into a std::string of exactly the formatted
// length.
#ifndef VANTIX_STRING_SPRINTF_H
#define VANTIX_STRING_SPRINTF_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>

namespace vantix {

namespace detail {

// The standard assertion report, then abort(): what a failed assert() does,
// also where NDEBUG is defined.
[[noreturn]] inline void FailAssertion(const char* expr, const char* file, unsigned line,
                                       const char* function) noexcept {
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

// What printf-style formatting can be given: numbers, enumerations and
// pointers (C strings among them). A class object cannot: a std::string
// passed through "..." is no text, whatever the format says.
template <typename T>
constexpr bool kPrintfArgument = std::is_arithmetic<T>::value || std::is_enum<T>::value ||
                                 std::is_pointer<T>::value || std::is_null_pointer<T>::value;

template <typename... Args>
constexpr bool kPrintfArguments = (kPrintfArgument<std::decay_t<Args>> && ...);

}  // namespace detail

// printf-style formatting into a string of exactly the formatted length.
// The arguments go to snprintf unchanged and must match the format. A NUL
// produced by the format (e.g. "%c" of 0) ends the result. A format the C
// library cannot render is a programming error and fails the assertion
// "length >= 0". Thread-safe.
//   string_sprintf("%s:%d", "pid", 42) -> "pid:42"
// Every call is checked as a printf call is: with -Wformat (in -Wall) an
// argument that does not match its conversion is a warning at the call.
[[nodiscard]] inline std::string string_sprintf(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

inline std::string string_sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative length would size the buffer wrongly; stop like assert().
  if (length < 0) detail::FailAssertion("length >= 0", __FILE__, __LINE__, __func__);
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (buf == nullptr) {
    va_end(again);
    throw std::bad_alloc();
  }
  // The same arguments again: the same length, measured above.
  (void)std::vsnprintf(buf, static_cast<size_t>(length) + 1, format, again);
  va_end(again);
  std::string result(buf);
  std::free(buf);
  return result;
}

// A call with an argument that printf cannot take (a class object, such as
// a std::string whose c_str() was meant) comes here instead of through
// "...", and does not compile, whatever the warnings.
template <typename... Args, typename = std::enable_if_t<!detail::kPrintfArguments<Args...>>>
std::string string_sprintf(const char* /*format*/, Args&&... /*args*/) {
  static_assert(detail::kPrintfArguments<Args...>,
                "string_sprintf takes numbers, pointers and C strings only "
                "(a std::string as s.c_str())");
  return std::string();
}

}  // namespace vantix

#endif  // VANTIX_STRING_SPRINTF_H
