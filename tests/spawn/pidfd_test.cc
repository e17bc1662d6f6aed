// The functions that signal and wait for a child by its id never act on an
// id of 1 or less, whatever a caller passes: kill(-1) would reach every
// process, kill(0) the caller's own group. Shown in a pid namespace of its
// own, so that a fault cannot reach past it.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include <vantix/internal/pidfd.h>

#include "support/namespaces.h"
#include "support/process_util.h"

namespace vantix {
namespace {

using spawn_internal::ChildId;

constexpr int kCannotSetUp = 77;

// Pid 1 of a namespace, leading a group of its own with a neighbour in
// it: every call with such an id fails with its error, and the neighbour
// is still there.
int CallEachWithLowIds() {
  if (setpgid(0, 0) != 0) return kCannotSetUp;
  const pid_t neighbour = fork();
  if (neighbour == 0) {
    pause();
    _exit(0);
  }
  int wrong = 0;
  for (const pid_t id : {1, 0, -1}) {
    const ChildId child = {id, -1};
    int raw = 0;
    errno = 0;
    if (spawn_internal::SignalChild(child, SIGKILL) != -1 || errno != ESRCH) wrong |= 1;
    errno = 0;
    if (spawn_internal::SignalChildGroup(child, SIGKILL) != -1 || errno != ESRCH) wrong |= 2;
    errno = 0;
    if (spawn_internal::ReapChild(child, false, raw) != -1 || errno != ECHILD) wrong |= 4;
    if (!spawn_internal::ChildEnded(child)) wrong |= 8;
  }
  // Still running, and still ours to reap.
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(neighbour), &info, WEXITED | WNOHANG) != 0 ||
      info.si_pid != 0)
    wrong |= 16;
  kill(neighbour, SIGKILL);
  waitpid(neighbour, nullptr, 0);
  return wrong;
}

TEST(PidFd, NoSignalOrWaitByAnIdOfOneOrLess) {
  const int rc = vantix_test::RunInChild([] {
    if (!vantix_test::EnterOwnNamespaces(CLONE_NEWPID).empty()) return kCannotSetUp;
    const pid_t init = fork();
    if (init == 0) _exit(CallEachWithLowIds());
    return vantix_test::ExitCodeOf(init);
  });
  if (rc == kCannotSetUp) GTEST_SKIP() << "no pid namespace of our own here";
  EXPECT_EQ(rc, 0) << "bits: 1 signal, 2 group signal, 4 reap, 8 ended, 16 neighbour gone";
}

// A group whose leader, a child of ours, was reaped by someone else lives
// on in its other members: no signal to the group goes out by the
// leader's id once the leader cannot be seen unreaped, with its pidfd or
// without.
TEST(PidFd, NoGroupSignalOnceTheLeaderIsReapedElsewhere) {
  for (const bool withPidFd : {true, false}) {
    SCOPED_TRACE(withPidFd ? "with its pidfd" : "by its id");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t leader = fork();
    if (leader == 0) {
      close(report[0]);
      setpgid(0, 0);
      const pid_t member = fork();
      if (member == 0) {
        pause();
        _exit(0);
      }
      const std::string line = std::to_string(member) + "\n";
      _exit(write(report[1], line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0
                                                                                            : 1);
    }
    close(report[1]);
    char text[32] = {0};
    ASSERT_GT(read(report[0], text, sizeof(text) - 1), 0);
    close(report[0]);
    const pid_t member = static_cast<pid_t>(std::atoi(text));
    const int pidFd = withPidFd ? spawn_internal::OpenPidFd(leader) : -1;
    ASSERT_EQ(waitpid(leader, nullptr, 0), leader);  // as a SIGCHLD handler would
    EXPECT_EQ(spawn_internal::SignalChildGroup({leader, pidFd}, SIGKILL), -1);
    usleep(100 * 1000);
    EXPECT_TRUE(vantix_test::ProcessAlive(member)) << "the group was signalled by the old id";
    kill(member, SIGKILL);
    if (pidFd >= 0) close(pidFd);
  }
}

}  // namespace
}  // namespace vantix
