// The floor of a program that reads a file through a C++ stream, as the
// probes do: it reads the first line of one file (argument 1, or the DMI
// identity line the firmware probe reads) through std::ifstream. The first
// stream builds the classic locale, which is most of this program's cost
// over a do-nothing C program. A missing file is not an error: the stream
// has been built either way.
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::ifstream in(argc > 1 ? argv[1] : "/sys/class/dmi/id/modalias");
  std::string line;
  std::getline(in, line);
  return 0;
}
