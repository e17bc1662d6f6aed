/*
 * Builds throwaway directory trees under /tmp and runs a callback in a forked child that sees such
 * a tree as /sys. The parent creates the entries first, then the child redirects its output to
 * files beside the tree, enters its own mount namespace, mounts the tree and calls the body. After
 * waiting, the parent reads those files back together with the exit status. Set-up errors on
 * either side reach the caller as std::runtime_error.
 */
#include "fake_sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantix {
namespace testing {
namespace {

// The text after the colon comes from errno, so `ok` should be the direct result of the call being
// checked.
void Check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Creates each prefix that ends before a slash, never the last component: "/a/b/c" makes "/a" and
// "/a/b".
void MakeParents(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    Check(mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + dir);
  }
}

// A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Exit codes of the child's own set-up, told apart from the body's.
constexpr int kSetupFailed = 252;

// In the child: isolate the mount table and put the fixture over /sys.
// Returns the failing step, or "" on success.
std::string EnterFakeSys(const std::string& root) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
  // A new namespace keeps the propagation type of the mounts it copies, so on shared mounts the
  // bind below could otherwise show up in the parent's /sys.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  if (mount(root.c_str(), "/sys", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind mount over /sys: ") + std::strerror(errno);
  return "";
}

}  // namespace

FakeSys::FakeSys() {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array.
  char tmpl[] = "/tmp/vantix_fake_sys_XXXXXX";
  Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  base_ = tmpl;
  root_ = base_ + "/sys";
  Check(mkdir(root_.c_str(), 0755) == 0, "mkdir " + root_);
}

FakeSys::~FakeSys() {
  // FTW_DEPTH visits contents before their directory, which must be empty for remove(). FTW_PHYS
  // removes links themselves instead of following them.
  nftw(
      base_.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); },
      16, FTW_DEPTH | FTW_PHYS);
}

void FakeSys::File(const std::string& rel, const std::string& bytes) {
  const std::string path = root_ + "/" + rel;
  MakeParents(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(out.good(), "write " + path);
}

void FakeSys::Dir(const std::string& rel) {
  const std::string path = root_ + "/" + rel;
  // The added slash makes MakeParents create the last component too.
  MakeParents(path + "/");
}

void FakeSys::Link(const std::string& rel, const std::string& target) {
  const std::string path = root_ + "/" + rel;
  MakeParents(path);
  Check(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}

void FakeSys::Device(const std::string& name, const std::string& serial) {
  std::string padded = serial;
  // "SN-A" gets 4092 zero bytes; a serial of 4096 bytes or more is written uncut.
  if (padded.size() < 4096) padded.resize(4096, '\0');
  File("block/" + name + "/device/serial", padded);
}

std::vector<std::string> FakeSys::Listing(const std::string& rel) const {
  std::vector<std::string> names;
  DIR* dir = opendir((root_ + "/" + rel).c_str());
  Check(dir != nullptr, "opendir " + rel);
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

Outcome RunWithFakeSys(const FakeSys& sys, const std::function<int()>& body, bool merged) {
  const std::string out_path = sys.scratch() + "/out";
  const std::string err_path = merged ? out_path : sys.scratch() + "/err";
  // The child would otherwise write out the parent's pending buffers.
  std::fflush(nullptr);
  const pid_t pid = fork();
  Check(pid >= 0, "fork");
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    const int err =
        merged ? dup(out) : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // Set-up failures leave through _exit, so the forked copy never runs the parent's exit
    // handlers.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(kSetupFailed);
    close(out);
    close(err);
    const std::string failed = EnterFakeSys(sys.root());
    if (!failed.empty()) {
      std::fprintf(stderr, "%s", failed.c_str());
      _exit(kSetupFailed);
    }
    const int code = body();
    // _exit does not flush stdio, so buffered output of the body would be lost without this.
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) Check(errno == EINTR, "waitpid");

  Outcome result;
  result.out = Slurp(out_path);
  if (!merged) result.err = Slurp(err_path);
  // A child killed by a signal keeps the default of -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  // This value is reserved: a body that returns 252 is taken for a failed set-up.
  if (result.exit_code == kSetupFailed)
    throw std::runtime_error("fake /sys set-up failed: " + result.err);
  return result;
}

const std::string& FakeSysUnavailable() {
  // The trial run happens once per process, on the first call; later calls return the stored
  // answer.
  static const std::string reason = []() -> std::string {
    if (geteuid() != 0) return "needs root: mounting a fixture over /sys takes a private mount namespace";
    try {
      FakeSys sys;
      RunWithFakeSys(sys, [] { return 0; });
    } catch (const std::exception& e) {
      return std::string("needs root with CAP_SYS_ADMIN: ") + e.what();
    }
    return "";
  }();
  return reason;
}

}  // namespace testing
}  // namespace vantix
