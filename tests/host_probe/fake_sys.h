// Runs code against a fixture tree standing in for /sys: a forked child
// enters a private mount namespace, bind-mounts the tree over /sys and runs
// the code with its standard output and error captured. Needs root.
#ifndef VANTIX_TESTS_FAKE_SYS_H
#define VANTIX_TESTS_FAKE_SYS_H

#include <functional>
#include <string>
#include <vector>

namespace vantix {
namespace testing {

// A scratch directory tree that is removed with the object.
class FakeSys {
 public:
  FakeSys();
  ~FakeSys();
  FakeSys(const FakeSys&) = delete;
  FakeSys& operator=(const FakeSys&) = delete;

  // The directory that is mounted over /sys.
  const std::string& root() const { return root_; }
  // A private directory beside the tree, never mounted.
  const std::string& scratch() const { return base_; }

  // Paths are relative to root(); missing parent directories are created.
  void File(const std::string& rel, const std::string& bytes);
  void Dir(const std::string& rel);
  void Link(const std::string& rel, const std::string& target);

  // block/<name>/device as a directory holding a serial attribute. The
  // attribute is padded with zero bytes to 4096 bytes, the size sysfs
  // reports for its attributes.
  void Device(const std::string& name, const std::string& serial);

  // Entry names of a directory in the order readdir() gives them.
  std::vector<std::string> Listing(const std::string& rel) const;

 private:
  std::string base_;
  std::string root_;
};

struct Outcome {
  int exit_code = -1;  // -1 unless the child exited normally
  std::string out;
  std::string err;
};

// Runs `body` in a child that sees `sys` as /sys; the child exits with the
// value `body` returns. With `merged`, standard error goes into `out` too,
// in the order it was written.
Outcome RunWithFakeSys(const FakeSys& sys, const std::function<int()>& body,
                       bool merged = false);

// Why a fixture cannot be mounted over /sys here, or "" when it can.
const std::string& FakeSysUnavailable();

}  // namespace testing
}  // namespace vantix

#endif  // VANTIX_TESTS_FAKE_SYS_H
