// Property checks shared by the fuzz targets. A failed check prints the
// property and both sides, then aborts: libFuzzer reports that as a crash
// and saves the input that caused it.
#ifndef VANTIX_FUZZ_CHECK_H
#define VANTIX_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz_check {

// Bytes shown as a C literal, so that zero bytes and control bytes are
// visible in the report.
inline std::string Show(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7e && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02x", c);
      out += hex;
    }
  }
  out += "\" (" + std::to_string(s.size()) + " bytes)";
  return out;
}

inline std::string Show(const std::string& s) { return Show(std::string_view(s)); }

inline std::string Show(const char* s) {
  return s == nullptr ? std::string("(null)") : Show(std::string_view(s));
}

inline std::string Show(const std::vector<std::string>& v) {
  std::string out = "{";
  for (size_t k = 0; k < v.size(); ++k) {
    if (k != 0) out += ", ";
    out += Show(v[k]);
  }
  return out + "} (" + std::to_string(v.size()) + " pieces)";
}

template <typename T>
std::string Show(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what,
                              const std::string& detail) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n%s\n", file, line, what, detail.c_str());
  std::abort();
}

}  // namespace fuzz_check

#define FUZZ_CHECK(cond)                                            \
  do {                                                              \
    if (!(cond)) ::fuzz_check::Fail(__FILE__, __LINE__, #cond, ""); \
  } while (0)

#define FUZZ_CHECK_EQ(actual, expected)                                              \
  do {                                                                               \
    const auto& fuzz_actual_ = (actual);                                             \
    const auto& fuzz_expected_ = (expected);                                         \
    if (!(fuzz_actual_ == fuzz_expected_)) {                                         \
      ::fuzz_check::Fail(__FILE__, __LINE__, #actual " == " #expected,               \
                         "  actual:   " + ::fuzz_check::Show(fuzz_actual_) +         \
                             "\n  expected: " + ::fuzz_check::Show(fuzz_expected_)); \
    }                                                                                \
  } while (0)

#endif  // VANTIX_FUZZ_CHECK_H
