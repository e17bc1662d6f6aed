// The process status record: parsing status lines, and reading one from
// /proc.
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <vantix/popen_cmd.h>
#include <vantix/proc_stat.h>

#include "support/emulation.h"

namespace vantix {
namespace {

TEST(VCProcStat, ParsesTheLeadingFields) {
  struct Case {
    const char* line;
    const char* text;  // String() afterwards
    const char* bin;
    int ppid;
  } cases[] = {
      {"1234 (sleep) S 1000 1234 1234 0 -1 4194560\n", "pid:1234,bin:sleep,state:S,ppid:1000",
       "sleep", 1000},
      // The name runs from the first "(" to the last ")": blanks and
      // parentheses inside it do not shift the fields after it.
      {"77 (a b) S 1 77\n", "pid:77,bin:a b,state:S,ppid:1", "a b", 1},
      {"77 (a b) S 1", "pid:77,bin:a b,state:S,ppid:1", "a b", 1},
      {"8 (x) R 1 (y) S 3 4", "pid:8,bin:x) R 1 (y,state:S,ppid:3", "x) R 1 (y", 3},
      {"8 ( ) S 2", "pid:8,bin: ,state:S,ppid:2", " ", 2},
      {"8 () S 2", "pid:8,bin:,state:S,ppid:2", "", 2},
      {"8(x)S 2", "pid:8,bin:x,state:S,ppid:2", "x", 2},
      {"1 8 (x) S 2", "pid:8,bin:x,state:S,ppid:2", "x", 2},  // the field before the name
      // Parentheses at the ends of the name go, as before.
      {"5 ((x)) R 1", "pid:5,bin:x,state:R,ppid:1", "x", 1},
      {"5 (a)b) R 1", "pid:5,bin:a)b,state:R,ppid:1", "a)b", 1},
      {"  9   (sh)  Z   3  ", "pid:9,bin:sh,state:Z,ppid:3", "sh", 3},
      // Without a "(...)" name the line is four blank-separated fields.
      {"7 sh S 3", "pid:7,bin:sh,state:S,ppid:3", "sh", 3},
      {"7 sh) S 3", "pid:7,bin:sh,state:S,ppid:3", "sh", 3},
      {"7 ) S ( 3", "pid:7,bin:,state:S,ppid:0", "", 0},
      // Numbers are not validated and keep their low 32 bits.
      {"x (y) S -1", "pid:0,bin:y,state:S,ppid:4294967295", "y", -1},
      {"4294967298 (y) S 2", "pid:2,bin:y,state:S,ppid:2", "y", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    VCProcStat stat;
    EXPECT_TRUE(stat.Parse(c.line));
    EXPECT_EQ(stat.String(), c.text);
    EXPECT_EQ(stat.GetbinName(), c.bin);
    EXPECT_EQ(stat.GetPpid(), c.ppid);
    EXPECT_STREQ(stat.getErr(), "");
  }
}

TEST(VCProcStat, ShortLineFailsAndKeepsFields) {
  VCProcStat stat;
  EXPECT_EQ(stat.String(), "pid:0,bin:,state:,ppid:0");
  ASSERT_TRUE(stat.Parse("1234 (sleep) S 1000"));
  // A "(...)" name needs a field before it and two after it.
  for (const char* line : {"1 (a) S", "", "   ", "77 (a b) S", "(a) S 1 2", "77 (a) S) 1",
                           "77 (a b c d)", "a\tb\tc\td"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(stat.Parse(line));
    EXPECT_EQ(std::string(stat.getErr()),
              std::string("get buf is not valid ,size < 4,buf:") + line);
    EXPECT_EQ(stat.String(), "pid:1234,bin:sleep,state:S,ppid:1000");
  }
  // A later success does not clear the message.
  EXPECT_TRUE(stat.Parse("1 (init) S 0"));
  EXPECT_STREQ(stat.getErr(), "get buf is not valid ,size < 4,buf:a\tb\tc\td");
}

TEST(VCProcStat, OverlongLineIsCutInTheMessage) {
  VCProcStat stat;
  const std::string line(3000, 'z');
  EXPECT_FALSE(stat.Parse(line.c_str()));
  EXPECT_EQ(std::string(stat.getErr()).size(), 1022u);
}

TEST(GetProcStat, ReadsOwnProcess) {
  if (vantix_test::UnderEmulation())
    GTEST_SKIP() << "qemu answers for this process's own status line (state 0, its own name)";
  VPopenCmd cmd(0);
  VCProcStat stat;
  ASSERT_TRUE(cmd.GetProcStat(getpid(), stat));
  EXPECT_EQ(stat.GetPpid(), getppid());
  const std::string prefix = "pid:" + std::to_string(getpid()) + ",bin:";
  EXPECT_EQ(stat.String().rfind(prefix, 0), 0u) << stat.String();
  EXPECT_NE(stat.String().find(",state:R,"), std::string::npos) << stat.String();
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(stat.GetbinName(), name);
}

TEST(GetProcStat, MissingProcessLeavesRecordAndMessageAlone) {
  VPopenCmd cmd(0);
  VCProcStat stat;
  ASSERT_FALSE(stat.Parse("only two"));
  ASSERT_TRUE(stat.Parse("42 (kept) S 7"));
  int pidMax = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  for (int pid : {pidMax + 1, -1, -4242}) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(cmd.GetProcStat(pid, stat));
    EXPECT_EQ(stat.String(), "pid:42,bin:kept,state:S,ppid:7");
    EXPECT_STREQ(stat.getErr(), "get buf is not valid ,size < 4,buf:only two");
  }
  // Success after a failed parse keeps the old message too.
  EXPECT_TRUE(cmd.GetProcStat(getpid(), stat));
  EXPECT_STREQ(stat.getErr(), "get buf is not valid ,size < 4,buf:only two");
  EXPECT_STREQ(cmd.getErr(), "");
}

}  // namespace
}  // namespace vantix
