// Build text in a Buffer, quote bytes safely, and read a file into one.
#include <unistd.h>

#include <cstdio>

#include <vantix/buffer.h>

int main() {
  vantix::Buffer text;
  text.Printf("pid %d got ", static_cast<int>(getpid()));
  text.PrintString("tab\there, \"quotes\", a byte \xff");
  std::printf("%s\n", text.c_str());  // pid 42 got "tab\there, \"quotes\", a byte \xff"

  vantix::Buffer file;
  char msg[1024];
  if (!vantix::ReadBufferFromFile("/proc/self/stat", file, 1024, msg)) {
    std::fprintf(stderr, "%s\n", msg);  // open file[...] fail[2,No such file or directory]
    return 1;
  }
  std::printf("%zu bytes: %.20s...\n", file.ReadableBytes(), file.c_str());
  return 0;
}
