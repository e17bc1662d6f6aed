// The /sys probes (firmware alias, device serials, the block scan), read
// below a root that the tests move (probe_internal.h), and the file reader
// under them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include <vantix/host_probe.h>
#include <vantix/internal/probe_internal.h>

namespace vantix {
namespace probe_internal {
namespace {

// isspace() of the C locale, spelled out so that a caller's setlocale()
// cannot turn bytes from 0x80 up into whitespace.
bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string trim_copy(const std::string& s) {
  size_t front = 0;
  size_t back = s.size();
  while (front < back && IsCSpace(s[front])) ++front;
  while (back > front && (s[back - 1] == '\0' || IsCSpace(s[back - 1]))) --back;
  return s.substr(front, back - front);
}

}  // namespace probe_internal

namespace {

using probe_internal::trim_copy;

const char kDefaultSysRoot[] = "/sys";
// Fits the string's own small buffer: nothing is allocated, so nothing thrown.
std::string gSysRoot = kDefaultSysRoot;  // NOLINT(cert-err58-cpp)

[[noreturn]] void ThrowErrno(int err) { throw std::runtime_error(std::strerror(err)); }

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Appends what fd gives to `out` until its end or until `out` holds `want`
// bytes. `out` grows with the bytes that arrive (each read asks for at
// most as much again as is there), never by a size the file claims.
// Returns 0, or the errno of the failed read.
int ReadInto(int fd, uint64_t want, std::string& out) {
  constexpr size_t kFirstRead = 4096;
  while (out.size() < want) {
    const size_t have = out.size();
    const size_t ask =
        static_cast<size_t>(std::min<uint64_t>(want - have, std::max(kFirstRead, have)));
    out.resize(have + ask);
    ssize_t n;
    do {
      n = ::read(fd, &out[have], ask);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      out.resize(have);
      return err;
    }
    out.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return 0;
}

// get_file_contents without the exception: 0 and the content in `out`, or
// the errno of the failed open or read.
int ReadFile(const char* path, uint64_t limit, std::string& out) {
  // Close-on-exec from its creation, so that a command another thread
  // starts meanwhile does not inherit it.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const FdCloser closer{fd};

  // Only a regular file has a size. The end offset of anything else is
  // not one: a directory on ext4 puts its end at LLONG_MAX, and a pipe has
  // no end to seek to.
  struct stat st;
  uint64_t size = 0;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    size = static_cast<uint64_t>(st.st_size);
  uint64_t want = size != 0 ? size : UINT64_MAX;
  if (limit != 0 && limit < want) want = limit;

  out.clear();
  if (const int err = ReadInto(fd, want, out)) return err;
  // Sized by what the file system reports, not by what was read: a /sys
  // attribute comes back as its content and then zero bytes.
  if (size != 0 && out.size() < want) out.resize(static_cast<size_t>(want), '\0');
  return 0;
}

}  // namespace

namespace probe_internal {

void SetSysRoot(const char* root) { gSysRoot = root != nullptr ? root : kDefaultSysRoot; }

}  // namespace probe_internal

std::string get_file_contents(const char* path, uint64_t limit) {
  std::string out;
  if (const int err = ReadFile(path, limit, out)) ThrowErrno(err);
  return out;
}

std::string get_bios_info() {
  try {
    const std::string modalias = gSysRoot + "/class/dmi/id/modalias";
    return trim_copy(get_file_contents(modalias.c_str(), 0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "get bios info failed: %s\n", e.what());
    return std::string();
  }
}

std::string get_device_serial(const std::string& path) {
  try {
    return trim_copy(get_file_contents(path.c_str(), 0));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "read device serial: %s failed: %s\n", path.c_str(), e.what());
    return std::string();
  }
}

namespace {

// Closes the directory stream on every way out of the scan.
struct DirCloser {
  DIR* dir;
  ~DirCloser() { closedir(dir); }
};

}  // namespace

int get_disk_id(DeviceMap& devices) {
  const std::string blockDir = gSysRoot + "/block";
  // glibc's and musl's opendir() make the descriptor close-on-exec.
  DIR* dir = opendir(blockDir.c_str());
  if (dir == nullptr) {
    const int err = errno;
    std::fprintf(stderr, "open sys block: %s failed: [%d],%s\n", blockDir.c_str(), err,
                 std::strerror(err));
    return 1;
  }
  DirCloser closer{dir};

  // A read error of the listing ends it like its last entry would.
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;

    std::string device = blockDir;
    device.append("/").append(name).append("/device");
    struct stat st;
    if (stat(device.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) continue;  // loop, dm, zram: no underlying device
      std::fprintf(stderr, "get device: %s state failed: [%d],%s\n", device.c_str(), err,
                   std::strerror(err));
      return 1;
    }

    std::string serial = get_device_serial(device + "/serial");
    if (serial.empty()) return 1;
    devices[name] = std::move(serial);
  }
  return 0;
}

namespace {

// The serial files of a block device, in the order they are tried.
const char* const kSerialFiles[] = {"device/serial", "serial"};

// Fills the serial of `device` from the files below `deviceDir`, its
// directory of /sys/block.
void ReadSerial(const std::string& deviceDir, BlockDevice& device) {
  for (const char* file : kSerialFiles) {
    std::string content;
    std::string path = deviceDir;
    path.append("/").append(file);
    const int err = ReadFile(path.c_str(), 0, content);
    // Missing: no device link, or nothing of that name below it.
    if (err == ENOENT || err == ENOTDIR) continue;
    if (err != 0) {
      device.serialFile = file;
      device.error = std::strerror(err);
      return;
    }
    std::string serial = trim_copy(content);
    if (serial.empty()) continue;
    device.serial = std::move(serial);
    device.serialFile = file;
    return;
  }
}

}  // namespace

BlockDeviceList list_block_devices() {
  BlockDeviceList list;
  const std::string blockDir = gSysRoot + "/block";
  DIR* dir = opendir(blockDir.c_str());
  if (dir == nullptr) {
    list.error = std::strerror(errno);
    return list;
  }
  DirCloser closer{dir};
  for (;;) {
    errno = 0;  // readdir() tells its end from its failure only by errno
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) list.error = std::strerror(errno);
      break;
    }
    BlockDevice device;
    device.name = entry->d_name;
    if (device.name == "." || device.name == "..") continue;
    ReadSerial(blockDir + "/" + device.name, device);
    list.devices.push_back(std::move(device));
  }
  std::sort(list.devices.begin(), list.devices.end(),
            [](const BlockDevice& a, const BlockDevice& b) { return a.name < b.name; });
  return list;
}

}  // namespace vantix
