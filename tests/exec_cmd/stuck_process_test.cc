// The file that holds its openers in an uninterruptible sleep
// (support/stuck_process.h), which the tests of a command's end lean on:
// an opener stays through SIGKILL, in state D, and in its cgroup through
// cgroup.kill, until the file lets it go, by Release() or by its end; and
// nothing of it is left behind.
#include "support/stuck_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/cgroup_parent.h"
#include "support/io.h"
#include "support/pipe.h"
#include "support/process_util.h"

namespace vantix {
namespace {

using std::chrono::milliseconds;
using vantix_test::ProcessState;
using vantix_test::UninterruptibleFile;

// What must happen does within this, however busy the machine.
constexpr std::chrono::seconds kWait{10};
// How long a held process is watched to stay held.
constexpr milliseconds kHeldFor{300};
constexpr int kKilled = 128 + SIGKILL;  // an exit code as ExitCodeOf gives it
constexpr int kOpenFailed = 1;          // cat's exit code when its file does not open
constexpr int kSkip = 77;

using File = std::optional<UninterruptibleFile>;

// `cat <file>`, started by fork and exec (so that it holds no copy of the
// file's FUSE descriptor), first moved into the cgroup whose cgroup.procs
// is open at procsFd, if any. When the object goes, a cat still there is
// let go, killed and reaped.
class Cat {
 public:
  explicit Cat(File& file, int procsFd = -1) : file_(file) {
    const std::string path = file->Path();
    const char* argv[] = {"cat", path.c_str(), nullptr};
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);  // cat's complaint at EIO
    pid_ = fork();
    if (pid_ == 0) {
      if (procsFd >= 0 && write(procsFd, "0", 1) != 1) _exit(126);
      dup2(null, STDERR_FILENO);
      execv("/bin/cat", const_cast<char* const*>(argv));
      _exit(127);
    }
    close(null);
  }
  // One that a broken file still holds is left: it ends with this
  // process's FUSE connection.
  ~Cat() {
    if (pid_ <= 0) return;
    if (file_) file_->Release();
    kill(pid_, SIGKILL);
    End();
  }
  Cat(const Cat&) = delete;
  Cat& operator=(const Cat&) = delete;

  pid_t Pid() const { return pid_; }
  // Its exit code (128 + signal number when a signal ended it) once it has
  // ended and is reaped, -1 when it is still there after kWait.
  int End() {
    int status = 0;
    for (const auto t0 = std::chrono::steady_clock::now();
         vantix_test::SecondsSince(t0) < kWait.count();) {
      const pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_ || (got < 0 && errno != EINTR)) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    return -1;
  }

 private:
  File& file_;
  pid_t pid_ = -1;
};

// Whether process pid comes to state D within kWait: it still runs for a
// moment after its open has been read.
bool ComesToD(pid_t pid) {
  const auto t0 = std::chrono::steady_clock::now();
  while (ProcessState(pid) != 'D' && vantix_test::SecondsSince(t0) < kWait.count()) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  return ProcessState(pid) == 'D';
}

std::string StateOf(pid_t pid) {
  const char state = ProcessState(pid);
  return state == '\0' ? "gone" : std::string(1, state);
}

struct Outcome {
  int code;          // 0, 1 when something failed, kSkip when no file could be made
  std::string text;  // what failed, or why nothing was made
  std::string dir;   // where the file was
};

// Runs body in a child process of its own, which the file takes into a
// mount namespace of its own, with a file made there; body returns "" or
// what failed.
Outcome WithFile(const std::function<std::string(File&)>& body) {
  vantix_test::Pipe report;
  const int code = vantix_test::RunInChild([&] {
    File file(std::in_place);
    const std::string path = file->Path();
    const std::string why = file->Why();
    const std::string text = why.empty() ? body(file) : why;  // body may end the file
    const std::string message = path.substr(0, path.rfind('/')) + "\n" + text;
    const int result = !why.empty() ? kSkip : text.empty() ? 0 : 1;
    file.reset();
    return write(report.Writer(), message.data(), message.size()) ==
                   static_cast<ssize_t>(message.size())
               ? result
               : 1;
  });
  report.CloseWriter();
  const std::string message = vantix_test::ReadAll(report.Reader());
  const size_t newline = message.find('\n');
  if (newline == std::string::npos) return {code, "the child reported nothing", ""};
  return {code, message.substr(newline + 1), message.substr(0, newline)};
}

// What the file left in this process's view once its child ended: its
// directory, a mount on it, a child process.
std::string LeftBehind(const Outcome& o) {
  std::string left;
  if (!o.dir.empty() && access(o.dir.c_str(), F_OK) == 0) left += "its directory; ";
  if (vantix_test::ReadFile("/proc/self/mountinfo").find("vantix-stuck") != std::string::npos)
    left += "a mount in this namespace; ";
  if (!vantix_test::HasNoChildren()) left += "a child process; ";
  return left;
}

class StuckProcess : public testing::Test {
 protected:
  void SetUp() override {
    const std::string why = UninterruptibleFile::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// Two openers, one killed: both stay in state D through the kill, the
// killed one not even a zombie, until the file lets them go; then the
// killed one ends at its SIGKILL and the other's open fails. Let go by
// Release(), or by the file's end.
TEST_F(StuckProcess, HeldThroughSigkillUntilLetGo) {
  struct Case {
    const char* name;
    bool byRelease;  // else by the file's destructor
  } cases[] = {{"Release()", true}, {"the destructor", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = WithFile([&](File& file) -> std::string {
      Cat killed(file);
      Cat spared(file);
      if (!file->WaitUntilHeld(kWait, 2)) return "the opens were not both held";
      std::vector<pid_t> holders = file->Holders();
      std::vector<pid_t> cats = {killed.Pid(), spared.Pid()};
      std::sort(holders.begin(), holders.end());
      std::sort(cats.begin(), cats.end());
      if (holders != cats) return "the holders are not the openers";
      if (!ComesToD(killed.Pid()) || !ComesToD(spared.Pid()))
        return "a holder is in state " + StateOf(killed.Pid()) + " and " + StateOf(spared.Pid());
      kill(killed.Pid(), SIGKILL);
      std::this_thread::sleep_for(kHeldFor);
      if (ProcessState(killed.Pid()) != 'D' || ProcessState(spared.Pid()) != 'D')
        return "after SIGKILL, states " + StateOf(killed.Pid()) + " and " + StateOf(spared.Pid());
      if (c.byRelease) {
        file->Release();
      } else {
        file.reset();
      }
      std::string failed;
      if (const int code = killed.End(); code != kKilled)
        failed += "the killed holder: " + std::to_string(code) + "; ";
      if (const int code = spared.End(); code != kOpenFailed)
        failed += "the spared holder: " + std::to_string(code) + "; ";
      if (c.byRelease) {
        // Released for good: a later open fails at once.
        Cat late(file);
        if (const int code = late.End(); code != kOpenFailed)
          failed += "an open after Release(): " + std::to_string(code) + "; ";
      }
      return failed;
    });
    if (o.code == kSkip) GTEST_SKIP() << o.text;
    EXPECT_EQ(o.code, 0) << o.text;
    EXPECT_EQ(o.text, "");
    EXPECT_EQ(LeftBehind(o), "");
  }
}

// A holder in a cgroup of the test's own keeps it populated through
// cgroup.kill until the file lets it go, and then leaves it.
TEST_F(StuckProcess, CgroupKillWaitsForTheHolder) {
  const vantix_test::CgroupParent parent;
  if (parent.Path().empty()) GTEST_SKIP() << parent.Why();
  const std::string cgroup = parent.Path() + "/held";
  ASSERT_EQ(mkdir(cgroup.c_str(), 0755), 0) << std::strerror(errno);
  const Outcome o = WithFile([&](File& file) -> std::string {
    const int procs = open((cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0) return "cannot open cgroup.procs: " + std::string(std::strerror(errno));
    Cat cat(file, procs);
    close(procs);
    if (!file->WaitUntilHeld(kWait)) return "the open was not held";
    if (file->Holders() != std::vector<pid_t>{cat.Pid()}) return "the holder is not the opener";
    if (vantix_test::CgroupProcs(cgroup) != std::vector<pid_t>{cat.Pid()})
      return "the holder is not in the cgroup";
    if (!vantix_test::CgroupParent::WriteFile(cgroup + "/cgroup.kill", "1"))
      return "cannot write cgroup.kill: " + std::string(std::strerror(errno));
    std::this_thread::sleep_for(kHeldFor);
    const std::string events = cgroup + "/cgroup.events";
    if (vantix_test::CgroupValue(events, "populated") != 1 || ProcessState(cat.Pid()) != 'D')
      return "after cgroup.kill, populated " +
             std::to_string(vantix_test::CgroupValue(events, "populated")) + ", state " +
             StateOf(cat.Pid());
    file->Release();
    const auto t0 = std::chrono::steady_clock::now();
    while (vantix_test::CgroupValue(events, "populated") != 0 &&
           vantix_test::SecondsSince(t0) < kWait.count()) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (vantix_test::CgroupValue(events, "populated") != 0) return "populated after Release()";
    if (const int code = cat.End(); code != kKilled)
      return "the holder ended with " + std::to_string(code);
    return "";
  });
  EXPECT_EQ(rmdir(cgroup.c_str()), 0) << std::strerror(errno);
  if (o.code == kSkip) GTEST_SKIP() << o.text;
  EXPECT_EQ(o.code, 0) << o.text;
  EXPECT_EQ(o.text, "");
  EXPECT_EQ(LeftBehind(o), "");
  EXPECT_EQ(parent.Children(), std::vector<std::string>());
}

}  // namespace
}  // namespace vantix
