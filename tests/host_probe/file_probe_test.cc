// get_file_contents and get_device_serial on scratch files, pipes and the
// files of /proc and /sys. This program replaces lseek (below), so that a
// directory answers the same on every file system.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <vantix/host_probe.h>

#include "support/io.h"
#include "support/scratch_dir.h"

namespace {

// How lseek(fd, 0, SEEK_END) answers for a directory depends on the file
// system: ext4 gives LLONG_MAX, xfs and btrfs the directory's size, tmpfs
// refuses with EINVAL. This program's lseek can answer each way, so that a
// test shows the same wherever its fixtures lie.
enum class DirEnd { kAsTheFileSystem, kHuge, kSize, kRefused };

std::atomic<DirEnd> gDirEnd{DirEnd::kAsTheFileSystem};
// The directory descriptor left at a made-up end, and that position.
std::atomic<int> gMovedFd{-1};
std::atomic<off_t> gMovedTo{0};

off_t Seek(int fd, off_t offset, int whence) {
  struct stat st;
  const DirEnd end = gDirEnd.load();
  if (end != DirEnd::kAsTheFileSystem && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (whence == SEEK_END) {
      if (end == DirEnd::kRefused) {
        errno = EINVAL;
        return -1;
      }
      gMovedFd = fd;
      gMovedTo = (end == DirEnd::kHuge ? LLONG_MAX : 4096) + offset;
      return gMovedTo;
    }
    if (whence == SEEK_CUR && fd == gMovedFd) return gMovedTo += offset;
    gMovedFd = -1;
  }
  return static_cast<off_t>(syscall(SYS_lseek, fd, offset, whence));
}

// Answers the way `end` says for the scope's life.
class DirEndScope {
 public:
  explicit DirEndScope(DirEnd end) { gDirEnd = end; }
  ~DirEndScope() {
    gDirEnd = DirEnd::kAsTheFileSystem;
    gMovedFd = -1;
  }
  DirEndScope(const DirEndScope&) = delete;
  DirEndScope& operator=(const DirEndScope&) = delete;
};

}  // namespace

// They take the place of the C library's for the whole program (the C++
// library's file streams call them too).
extern "C" off_t lseek(int fd, off_t offset, int whence) noexcept {
  return Seek(fd, offset, whence);
}
extern "C" off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
  return Seek(fd, offset, whence);
}

namespace vantix {
namespace {

using vantix_test::ReadFile;

using FileContents = vantix_test::ScratchDirTest;

TEST_F(FileContents, RegularFileIsCutAtTheLimit) {
  const std::string content(
      "0123\0"
      "56789",
      10);
  const std::string path = dir_.Write("ten", content);
  const std::string empty = dir_.Write("empty", "");
  struct Case {
    const std::string& path;
    uint64_t limit;
    std::string want;
  } cases[] = {
      {path, 0, content},  {path, 1, "0"},      {path, 6, content.substr(0, 6)},
      {path, 10, content}, {path, 11, content}, {path, UINT64_MAX, content},
      {empty, 0, ""},      {empty, 5, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get_file_contents(c.path.c_str(), c.limit), c.want) << c.path << " limit " << c.limit;
  }
}

TEST_F(FileContents, FailedOpenThrowsTheSystemsDescription) {
  for (const std::string& path : {dir_.Path("missing"), dir_.Path("missing/below")}) {
    try {
      (void)get_file_contents(path.c_str(), 0);
      ADD_FAILURE() << "no exception for " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No such file or directory") << path;
    }
  }
  const std::string file = dir_.Write("plain", "x");
  try {
    (void)get_file_contents((file + "/below").c_str(), 0);
    ADD_FAILURE() << "no exception below a regular file";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Not a directory");
  }
}

TEST_F(FileContents, PipeIsReadToItsEnd) {
  const std::string fifo = dir_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // More than one read chunk, with a zero byte in it.
  std::string content(10000, 'p');
  content[5000] = '\0';
  // A reader that stops at its limit leaves the writer a broken pipe.
  const auto oldHandler = std::signal(SIGPIPE, SIG_IGN);
  for (uint64_t limit : {uint64_t{0}, uint64_t{4097}}) {
    std::thread writer([&] {
      std::ofstream(fifo, std::ios::binary)
          .write(content.data(), static_cast<std::streamsize>(content.size()));
    });
    std::string got;
    EXPECT_NO_THROW(got = get_file_contents(fifo.c_str(), limit));
    writer.join();
    EXPECT_EQ(got, limit == 0 ? content : content.substr(0, limit)) << "limit " << limit;
  }
  std::signal(SIGPIPE, oldHandler);
}

TEST(FileContentsProc, FilesWithoutASizeAreReadToTheirEnd) {
  // /proc/version refuses to seek to its end; /proc/self/cmdline reports 0.
  for (const char* path : {"/proc/version", "/proc/self/cmdline"}) {
    const std::string expected = ReadFile(path);
    ASSERT_FALSE(expected.empty()) << path;
    EXPECT_EQ(get_file_contents(path, 0), expected) << path;
    EXPECT_EQ(get_file_contents(path, 3), expected.substr(0, 3)) << path;
  }
}

TEST(FileContentsProc, ReadErrorOfAFileWithoutASizeThrows) {
  // Offset 0 of the process's memory is never mapped: reading it fails.
  try {
    (void)get_file_contents("/proc/self/mem", 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Input/output error");
  }
}

TEST(FileContentsSys, AttributeComesBackAtItsReportedSize) {
  const char* path = "/sys/devices/system/cpu/online";
  struct stat st;
  if (stat(path, &st) != 0 || st.st_size != 4096)
    GTEST_SKIP() << "no sysfs attribute of 4096 bytes at " << path;
  const std::string content = ReadFile(path);
  ASSERT_FALSE(content.empty());
  std::string want = content;
  want.resize(4096, '\0');
  EXPECT_EQ(get_file_contents(path, 0), want);
  EXPECT_EQ(get_file_contents(path, 2), content.substr(0, 2));
}

using DeviceSerial = vantix_test::ScratchDirTest;

TEST_F(DeviceSerial, ContentIsTrimmedAndNothingIsReported) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"S4EMNX0N123456\n", "S4EMNX0N123456"},
      {std::string("  WD-WX11A \n") + std::string(4084, '\0'), "WD-WX11A"},
      {"\n", ""},
      {"", ""},
      {std::string("\0SN\n", 4), std::string("\0SN", 3)},
      {"two words\t", "two words"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = dir_.Write("serial" + std::to_string(n++), c.content);
    testing::internal::CaptureStderr();
    const std::string got = get_device_serial(path);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(got, c.want) << "content=[" << c.content << "]";
  }
}

// A read error is told by its own description, wherever the file lies:
// the end offset of a directory (LLONG_MAX on ext4) is no size to read.
TEST_F(DeviceSerial, ReadErrorGivesItsOwnDescription) {
  const std::string dir = dir_.Dir("serial");
  const struct Case {
    const char* what;
    DirEnd end;
  } cases[] = {
      {"as the file system under TMPDIR answers", DirEnd::kAsTheFileSystem},
      {"end at LLONG_MAX, as on ext4", DirEnd::kHuge},
      {"end at its size, as on xfs", DirEnd::kSize},
      {"no end, as on tmpfs", DirEnd::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DirEndScope scope(c.end);
    std::string thrown = "<nothing thrown>";
    try {
      (void)get_file_contents(dir.c_str(), 0);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    } catch (const std::exception& e) {
      thrown = std::string("<not a runtime_error> ") + e.what();
    }
    EXPECT_EQ(thrown, "Is a directory");

    testing::internal::CaptureStderr();
    const std::string got = get_device_serial(dir);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read device serial: " + dir + " failed: Is a directory\n");
    EXPECT_EQ(got, "");
  }
}

TEST_F(DeviceSerial, UnreadableFileGivesOneLineAndEmpty) {
  const std::string path = dir_.Path("no_serial");
  testing::internal::CaptureStderr();
  const std::string got = get_device_serial(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "read device serial: " + path + " failed: No such file or directory\n");
  EXPECT_EQ(got, "");
}

}  // namespace
}  // namespace vantix
