// The std::error_code view of an errno value, as the library returns them
// (RunResult::error, Process::Signal, a negative Process::Read or Write
// negated, Buffer's saved errno): compares equal to the std::errc values,
// and its message() is strerror's.
#ifndef VANTIX_ERROR_CODE_H
#define VANTIX_ERROR_CODE_H

#include <system_error>

namespace vantix {

// 0 is no error (a false error_code).
inline std::error_code ErrnoCode(int err) noexcept {
  return std::error_code(err, std::generic_category());
}

}  // namespace vantix

#endif  // VANTIX_ERROR_CODE_H
