// Fixture trees standing in for /sys. The probes read them through their
// root seam, unprivileged; the mirvel program, which has no seam, sees one
// mounted over /sys in a private mount namespace, which needs root.
#ifndef VANTIX_TESTS_FAKE_SYS_H
#define VANTIX_TESTS_FAKE_SYS_H

#include <functional>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace vantix_test {

// A scratch tree laid out like /sys, removed with the object.
class FakeSys {
 public:
  FakeSys();

  // The directory that stands for /sys.
  const std::string& Root() const { return root_; }
  // A private directory beside the tree, never part of it.
  const std::string& Scratch() const { return dir_.Root(); }

  // Paths are relative to Root(); missing parent directories are created.
  void File(const std::string& rel, const std::string& bytes) const {
    dir_.Write("sys/" + rel, bytes);
  }
  void Dir(const std::string& rel) const { dir_.Dir("sys/" + rel); }
  void Link(const std::string& rel, const std::string& target) const {
    dir_.Link("sys/" + rel, target);
  }

  // block/<name>/device as a directory holding a serial attribute. The
  // attribute is padded with zero bytes to 4096 bytes, the size sysfs
  // reports for its attributes.
  void Device(const std::string& name, const std::string& serial) const;

  // Entry names of a directory in the order readdir() gives them.
  std::vector<std::string> Listing(const std::string& rel) const;

 private:
  ScratchDir dir_;
  std::string root_;
};

// Points the probes at a fixture for the scope's life.
class SysRootScope {
 public:
  explicit SysRootScope(const FakeSys& sys);
  ~SysRootScope();
  SysRootScope(const SysRootScope&) = delete;
  SysRootScope& operator=(const SysRootScope&) = delete;
};

struct Outcome {
  int exitCode = -1;  // -1 unless the child exited normally
  int signal = 0;     // the signal that ended the child, or 0
  std::string out;
  std::string err;
};

// Runs `body` in a forked child with its standard output and error
// captured; the child exits with the value `body` returns. With `merged`,
// standard error goes into `out` too, in the order it was written.
Outcome RunCaptured(const FakeSys& sys, const std::function<int()>& body, bool merged = false);

// Like RunCaptured, but the child sees `sys` mounted over /sys.
Outcome RunWithFakeSys(const FakeSys& sys, const std::function<int()>& body, bool merged = false);

// Why a fixture cannot be mounted over /sys here, or "" when it can.
const std::string& FakeSysUnavailable();

}  // namespace vantix_test

#endif  // VANTIX_TESTS_FAKE_SYS_H
