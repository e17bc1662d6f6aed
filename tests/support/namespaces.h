// Entering namespaces of one's own, for tests that must change what the
// whole system looks like to this process (mounts, process ids), with or
// without root. Run it in a child (see RunInChild).
#ifndef VANTIX_TESTS_NAMESPACES_H
#define VANTIX_TESTS_NAMESPACES_H

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vantix_test {

// Unshares the mount namespace and `moreFlags` (CLONE_NEWPID, ...); without
// root, inside a new user namespace of its own. Every mount is then made
// private. Returns "" or the step that failed, with its reason.
inline std::string EnterOwnNamespaces(int moreFlags = 0) {
  const int flags = CLONE_NEWNS | moreFlags | (geteuid() == 0 ? 0 : CLONE_NEWUSER);
  if (unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  return "";
}

}  // namespace vantix_test

#endif  // VANTIX_TESTS_NAMESPACES_H
