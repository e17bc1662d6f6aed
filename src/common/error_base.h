// Error holder and printf-style formatting into std::string.
//
// ErrorBase is the base of every library class whose operations can fail.
// A failing operation returns its failure result (false, -1, ...) and leaves
// the reason in the object, readable with getErr(). The text lives in a
// fixed area inside the object, so recording an error never allocates and
// cannot fail itself.
#ifndef VANTIX_ERROR_BASE_H
#define VANTIX_ERROR_BASE_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <vantix/export.h>

namespace vantix {

// Not thread-safe: one object's message is written and read by one thread
// at a time, like the object that owns it.
class VANTIX_API ErrorBase {
 public:
  ErrorBase() { std::memset(err_, 0, sizeof(err_)); }
  virtual ~ErrorBase() = default;

  // Replaces the message with the formatted text (never appends). At most
  // 1022 characters are kept; the area's last byte is never written, so the
  // text is always terminated. Returns what vsnprintf returns: the full
  // length the message would have had, or a negative value on a formatting
  // error (the area's content is then unspecified).
  int setErr(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(err_, sizeof(err_) - 1, format, ap);
    va_end(ap);
    return n;
  }

  // The message area itself (not a copy): empty for a new object, valid as
  // long as the object lives, changed by the next setErr. Never null.
  [[nodiscard]] char* getErr() { return err_; }

 private:
  char err_[1024];
};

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

#endif  // VANTIX_ERROR_BASE_H
