// Stream creation failing after the child has started: the open must stop
// and reap that child at once (not wait out its command) and release every
// descriptor it made, on both ways of starting it. This program is linked
// with --wrap=fdopen so that fdopen can be made to fail on demand.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <vantix/popen_cmd.h>

#include "support/process_util.h"
#include "support/spawn_paths.h"

namespace {
const char* gFailMode = nullptr;  // fdopen with this mode fails once
}

extern "C" FILE* __real_fdopen(int fd, const char* mode);
extern "C" FILE* __wrap_fdopen(int fd, const char* mode) {
  if (gFailMode != nullptr && std::string(mode) == gFailMode) {
    gFailMode = nullptr;
    errno = ENOMEM;
    return nullptr;
  }
  return __real_fdopen(fd, mode);
}

namespace vantix {
namespace {

using vantix_test::HasNoChildren;
using vantix_test::OpenFds;
using vantix_test::SecondsSince;

// A failed read stream leaves no stream; a failed write stream leaves the
// read stream made before it, on which the gone child's output ends.
TEST(OpenStreamFailure, StreamFailureStopsTheChildAtOnceAndLeavesNothingBehind) {
  struct Case {
    const char* failing;
    bool readStreamKept;
  } cases[] = {{"r", false}, {"w", true}};
  for (const vantix_test::SpawnPath& path : vantix_test::kSpawnPaths) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path.name) + ", mode " + c.failing);
      const vantix_test::SpawnSeams seams(path.forceFork);
      const auto fdsBefore = OpenFds();
      {
        const auto t0 = std::chrono::steady_clock::now();
        VPopenCmd cmd(0);
        gFailMode = c.failing;
        EXPECT_FALSE(cmd.OpenCmd("exec sleep 30", "rw", true));
        EXPECT_LT(SecondsSince(t0), 10.0) << "waited for the command";
        const std::string msg = cmd.getErr();
        EXPECT_EQ(msg.rfind("fdopen parent_end:", 0), 0u) << msg;
        EXPECT_NE(
            msg.find(std::string(",mode:") + c.failing + " is error:12:Cannot allocate memory"),
            std::string::npos)
            << msg;
        EXPECT_EQ(cmd.GetReadFp() != nullptr, c.readStreamKept);
        EXPECT_EQ(cmd.GetWriteFp(), nullptr);
        EXPECT_TRUE(HasNoChildren());
        if (c.readStreamKept) {
          EXPECT_EQ(std::fgetc(cmd.GetReadFp()), EOF);
        }
        EXPECT_EQ(cmd.Close(false), 0);
      }
      EXPECT_EQ(OpenFds(), fdsBefore);
    }
  }
}

}  // namespace
}  // namespace vantix
