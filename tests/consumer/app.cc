// Uses a little of each kind of vantix interface: a free function, a
// class, the version macros. Prints what the consumer check compares;
// exits nonzero when a result is wrong.
#include <cstdio>
#include <cstring>
#include <string>

#include <vantix/vantix.h>

#define VANTIX_STR2(x) #x
#define VANTIX_STR(x) VANTIX_STR2(x)

int main() {
  int failures = 0;
  const std::string trimmed = vantix::Trim("((word))", "()");
  if (trimmed != "word") {
    std::fprintf(stderr, "Trim gave [%s]\n", trimmed.c_str());
    ++failures;
  }
  vantix::Buffer buffer;
  const int written = buffer.Printf("%d-%s", 42, "x");
  if (written != 4 || std::strcmp(buffer.c_str(), "42-x") != 0) {
    std::fprintf(stderr, "Buffer gave %d, [%s]\n", written, buffer.c_str());
    ++failures;
  }
  const char* parts = VANTIX_STR(VANTIX_VERSION_MAJOR) "." VANTIX_STR(
      VANTIX_VERSION_MINOR) "." VANTIX_STR(VANTIX_VERSION_PATCH);
  if (std::strcmp(parts, VANTIX_VERSION_STRING) != 0) {
    std::fprintf(stderr, "version %s, string %s\n", parts, VANTIX_VERSION_STRING);
    ++failures;
  }
  std::printf("vantix %s, C++ %ld\n", VANTIX_VERSION_STRING, static_cast<long>(__cplusplus));
  return failures;
}
