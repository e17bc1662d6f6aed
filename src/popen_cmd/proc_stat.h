// Process status record: the leading fields of /proc/<pid>/stat.
#ifndef VANTIX_PROC_STAT_H
#define VANTIX_PROC_STAT_H

#include <string>

#include "vantix/error_base.h"

namespace vantix {

// The first four fields of a process's status line (see proc(5)): process
// id, command name without its parentheses, state and parent's process id.
// Filled by Parse or by VPopenCmd::GetProcStat; keeps the fields of the last
// successful parse through later failures.
class VCProcStat : public ErrorBase {
 public:
  VCProcStat() = default;
  ~VCProcStat() override = default;

  // Fills the four fields from a status line (not null), split at single
  // spaces with runs collapsed. False when the line has fewer than four
  // fields; the message is then "get buf is not valid ,size < 4,buf:<line>"
  // and the fields keep their values. Numbers are not validated: text that
  // is not a number gives 0. A command name holding a space therefore
  // shifts the later fields; the kernel's layout gives no way to tell.
  bool Parse(const char* line);

  // "pid:%lu,bin:%s,state:%s,ppid:%lu", e.g. "pid:1234,bin:sleep,state:S,ppid:1000".
  std::string String();

  int GetPpid() const { return ppid_; }
  const std::string& GetbinName() const { return binName_; }

 private:
  int pid_ = 0;
  std::string binName_;
  std::string state_;
  int ppid_ = 0;
};

}  // namespace vantix

#endif  // VANTIX_PROC_STAT_H
