// Calls of string_sprintf as a compiler sees them, not a program to run:
// the test command compiles this file once as it is, where every call is
// right and nothing may warn, and once for each mistake that must not
// compile (tests/common/CMakeLists.txt gives each one's flags and the
// message it must fail with).
#include <cstddef>
#include <string>

#include <vantix/string_sprintf.h>

namespace {

enum class Level { kLow = 1 };

[[maybe_unused]] std::string RightCalls(const std::string& name, const char* text, size_t size) {
  char area[8] = "abc";
  return vantix::string_sprintf("plain") +
         vantix::string_sprintf("%s:%d:%zu:%s", name.c_str(), 42, size, text) +
         vantix::string_sprintf("%s %c %x %.2f %p", area, 'c', 255u, 0.5f,
                                static_cast<const void*>(text)) +
         vantix::string_sprintf("%d", static_cast<int>(Level::kLow));
}

#if defined(VANTIX_CLASS_ARGUMENT)
// Refused whatever the warnings: a std::string instead of its c_str().
[[maybe_unused]] std::string Mistake() {
  return vantix::string_sprintf("%s=%d", std::string("k"), 3);
}
#elif defined(VANTIX_FORMAT_MISMATCH)
// A C string where the format asks for a number: -Wformat's to find.
[[maybe_unused]] std::string Mistake() { return vantix::string_sprintf("%d", "x"); }
#endif

}  // namespace
