// Error holder. It includes <vantix/string_sprintf.h>, so string_sprintf comes with it.
//
// ErrorBase is the base of every library class whose operations can fail.
// A failing operation returns its failure result (false, -1, ...) and leaves
// the reason in the object, readable with getErr(). The text lives in a
// fixed area inside the object, so recording an error never allocates and
// cannot fail itself.
#ifndef VANTIX_ERROR_BASE_H
#define VANTIX_ERROR_BASE_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <vantix/export.h>
#include <vantix/string_sprintf.h>

namespace vantix {

// The size of every message area of the library: ErrorBase's, and the
// caller's area that free functions such as ReadBufferFromFile fill.
constexpr std::size_t kMessageSize = 1024;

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
  char err_[kMessageSize];
};

}  // namespace vantix

#endif  // VANTIX_ERROR_BASE_H
