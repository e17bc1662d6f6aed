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

// glibc's reporter behind assert(); declared here so the check below stays
// active even where NDEBUG is defined.
extern "C" void __assert_fail(const char* assertion, const char* file,
                              unsigned int line, const char* function) noexcept
    __attribute__((__noreturn__));

namespace vantix {

class ErrorBase {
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
  char* getErr() { return err_; }

 private:
  char err_[1024];
};

// printf-style formatting into a string of exactly the formatted length.
// The arguments go to snprintf unchanged and must match the format. A NUL
// produced by the format (e.g. "%c" of 0) ends the result. A format the C
// library cannot render is a programming error and fails the assertion
// "length >= 0".
template <typename... Args>
std::string string_sprintf(const char* format, Args... args) {
  int length = std::snprintf(nullptr, 0, format, args...);
  // A negative length would size the buffer wrongly; stop like assert().
  if (length < 0) __assert_fail("length >= 0", __FILE__, __LINE__, __func__);
  char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (buf == nullptr) throw std::bad_alloc();
  std::snprintf(buf, static_cast<size_t>(length) + 1, format, args...);
  std::string result(buf);
  std::free(buf);
  return result;
}

}  // namespace vantix

#endif  // VANTIX_ERROR_BASE_H
