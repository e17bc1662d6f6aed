// The process status record: parsing the leading fields of a
// /proc/<pid>/stat line, and reading one for the command pipe.
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <vantix/buffer.h>
#include <vantix/error_base.h>
#include <vantix/popen_cmd.h>
#include <vantix/proc_stat.h>
#include <vantix/str_utils.h>

namespace vantix {

namespace {

// A status line is a few hundred bytes; the read stops here regardless.
constexpr size_t kStatLineMax = 1024;

// Unchecked decimal conversion keeping the low 32 bits, as the kernel's
// numbers are 32-bit process ids.
int LowBitsOf(const std::string& field) {
  return static_cast<int>(static_cast<uint32_t>(std::strtoull(field.c_str(), nullptr, 10)));
}

}  // namespace

bool VCProcStat::Parse(const char* line) {
  const std::string text(line);
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  std::vector<std::string> items;
  if (open != std::string::npos && close != std::string::npos && open < close) {
    // The kernel puts the command name in parentheses but does not escape
    // it: it may hold blanks and parentheses itself, so it runs from the
    // first "(" to the last ")" (as proc(5) advises). The items are the
    // field before it, the name, and the fields after it.
    const std::vector<std::string> before = Tokenize(text.substr(0, open), " ");
    if (!before.empty()) {
      items.push_back(before.back());
      items.push_back(text.substr(open, close - open + 1));
      for (std::string& field : Tokenize(text.substr(close + 1), " ")) {
        items.push_back(std::move(field));
      }
    }
  } else {
    items = Tokenize(text, " ");
  }
  if (items.size() < 4) {
    setErr("get buf is not valid ,size < 4,buf:%s", line);
    return false;
  }
  pid_ = LowBitsOf(items[0]);
  binName_ = Trim(items[1], "()");
  state_ = items[2];
  ppid_ = LowBitsOf(items[3]);
  return true;
}

std::string VCProcStat::String() {
  Buffer text;
  text.Printf("pid:%lu,bin:%s,state:%s,ppid:%lu",
              static_cast<unsigned long>(static_cast<uint32_t>(pid_)), binName_.c_str(),
              state_.c_str(), static_cast<unsigned long>(static_cast<uint32_t>(ppid_)));
  return text.AsString();
}

// A member of the command pipe, but the status record's reading: the exec
// confirmation and the kill both check the child through it.
bool VPopenCmd::GetProcStat(int pid, VCProcStat& stat) {
  Buffer path;
  path.Printf("/proc/%lu/stat", static_cast<unsigned long>(static_cast<long>(pid)));
  Buffer line;
  char msg[kMessageSize] = {0};
  if (!ReadBufferFromFile(path.c_str(), line, kStatLineMax, msg)) return false;
  return stat.Parse(line.c_str());
}

}  // namespace vantix
