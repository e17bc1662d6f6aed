// Process status record: the leading fields of /proc/<pid>/stat.
#ifndef VANTIX_PROC_STAT_H
#define VANTIX_PROC_STAT_H

#include <string>

#include <vantix/error_base.h>
#include <vantix/export.h>

namespace vantix {

// The first four fields of a process's status line (see proc(5)): process
// id, command name without its parentheses, state and parent's process id.
// Filled by Parse or by VPopenCmd::GetProcStat; keeps the fields of the last
// successful parse through later failures. One record belongs to one
// thread at a time.
class VANTIX_API VCProcStat : public ErrorBase {
 public:
  VCProcStat() = default;
  ~VCProcStat() override = default;

  // Fills the four fields from a status line (not null). The command name
  // is the text from the first "(" to the last ")", with every "(" and ")"
  // at its ends removed, so blanks and parentheses inside it are kept; the
  // pid is the blank-separated field before it, the state and the ppid the
  // first two after it. A line without such a name is split at spaces
  // (runs collapsed) into pid, name, state and ppid.
  //   "77 (a b) S 1 ..."   -> pid 77, name "a b", state "S", ppid 1
  //   "5 ((x)) R 1"        -> name "x";  "5 (a)b) R 1" -> name "a)b"
  // False when one of the four is missing (no field before the name, fewer
  // than two after it, or fewer than four fields); the message is then
  // "get buf is not valid ,size < 4,buf:<line>" and the fields keep their
  // values. Numbers are not validated: text that is not a number gives 0.
  [[nodiscard]] bool Parse(const char* line);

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
