// Feed a command's standard input and read its standard output.
#include <cstdio>

#include <vantix/popen_cmd.h>

int main() {
  vantix::VPopenCmd sorter(0);  // 0: Close waits, it does not kill
  if (!sorter.OpenCmd("sort", "rw", true)) {
    std::fprintf(stderr, "%s\n", sorter.getErr());
    return 1;
  }
  std::fputs("pear\napple\nfig\n", sorter.GetWriteFp());
  sorter.CloseWriteFp();  // sort sees the end of its input

  char line[256];
  while (std::fgets(line, sizeof line, sorter.GetReadFp()) != nullptr) {
    std::printf("sorted: %s", line);
  }
  return sorter.Close(false);  // sort's exit code; the object owns the streams
}
