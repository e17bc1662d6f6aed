// Fixture trees standing in for /sys, and running a piece of a test on
// one: through the probes' root seam, or mounted over /sys in a child.
#include "support/fake_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <vantix/internal/probe_internal.h>

#include "support/io.h"
#include "support/namespaces.h"

namespace vantix_test {
namespace {

// Exit code of the child's own set-up, told apart from the body's.
constexpr int kSetupFailed = 252;

// In the child: isolate the mount table and put the fixture over /sys.
// Returns the failing step, or "" on success.
std::string EnterFakeSys(const std::string& root) {
  // The private mount table has to come first: the bind mount below then covers /sys for this
  // child alone, and it goes away with the child.
  const std::string failed = EnterOwnNamespaces();
  if (!failed.empty()) return failed;
  if (mount(root.c_str(), "/sys", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind mount over /sys: ") + std::strerror(errno);
  return "";
}

// Forks, runs body in the child with stdout and stderr sent to files in the scratch directory,
// then waits and reads them back. Changes body makes to memory stay in the child, so the caller
// learns of them only through the output, the exit code or the signal.
Outcome Run(const FakeSys& sys, const std::function<int()>& body, bool merged, bool mountOverSys) {
  const std::string outPath = sys.Scratch() + "/out";
  const std::string errPath = merged ? outPath : sys.Scratch() + "/err";
  // The child would otherwise write out the parent's pending buffers.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // In merged mode stderr is a dup of this descriptor, so both streams share one file offset and
    // their writes land in the order they were made.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    const int err =
        merged ? dup(out) : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(kSetupFailed);
    close(out);
    close(err);
    const std::string failed = mountOverSys ? EnterFakeSys(sys.Root()) : "";
    if (!failed.empty()) {
      std::fprintf(stderr, "%s", failed.c_str());
      _exit(kSetupFailed);
    }
    const int code = body();
    // _exit does not flush stdio, so output still buffered would be lost without this. It also
    // skips the atexit handlers inherited from the parent.
    std::fflush(nullptr);
    // Only the low 8 bits reach the parent: a body returning 256 is seen as 0.
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  }

  Outcome result;
  result.out = ReadFile(outPath);
  if (!merged) result.err = ReadFile(errPath);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // A body that itself returns 252 also ends up here, so tests must not use that code.
  if (result.exitCode == kSetupFailed)
    throw std::runtime_error("child set-up failed: " + result.err);
  return result;
}

}  // namespace

FakeSys::FakeSys() : dir_("vantix_fake_sys"), root_(dir_.Dir("sys")) {}

void FakeSys::Device(const std::string& name, const std::string& serial) const {
  // A short serial is filled up with zero bytes: "ABC" gives 3 characters and 4093 zeros. One of
  // 4096 bytes or more is written unchanged.
  std::string padded = serial;
  if (padded.size() < 4096) padded.resize(4096, '\0');
  File("block/" + name + "/device/serial", padded);
}

// Names come in readdir order, which is unspecified, so sort them before comparing with a fixed
// list.
std::vector<std::string> FakeSys::Listing(const std::string& rel) const {
  std::vector<std::string> names;
  DIR* dir = opendir((root_ + "/" + rel).c_str());
  if (dir == nullptr) throw std::runtime_error("opendir " + rel + ": " + std::strerror(errno));
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

SysRootScope::SysRootScope(const FakeSys& sys) {
  vantix::probe_internal::SetSysRoot(sys.Root().c_str());
}
// Passes null whatever root was set before, so the end of a nested scope does not bring the outer
// one's root back.
SysRootScope::~SysRootScope() { vantix::probe_internal::SetSysRoot(nullptr); }

Outcome RunCaptured(const FakeSys& sys, const std::function<int()>& body, bool merged) {
  return Run(sys, body, merged, /*mountOverSys=*/false);
}

Outcome RunWithFakeSys(const FakeSys& sys, const std::function<int()>& body, bool merged) {
  return Run(sys, body, merged, /*mountOverSys=*/true);
}

const std::string& FakeSysUnavailable() {
  // Worked out once per process, on the first call; an empty string means the tests can run.
  static const std::string reason = []() -> std::string {
    if (geteuid() != 0)
      return "end-to-end test of the mirvel program: needs root to mount a fixture over /sys "
             "in a private mount namespace";
    try {
      FakeSys sys;
      // A trial run with an empty body goes through the real fork, namespace and mount steps, and
      // a failure in them arrives as an exception.
      RunWithFakeSys(sys, [] { return 0; });
    } catch (const std::exception& e) {
      return std::string("end-to-end test of the mirvel program: needs CAP_SYS_ADMIN: ") + e.what();
    }
    return "";
  }();
  return reason;
}

}  // namespace vantix_test
