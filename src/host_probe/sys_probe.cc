#include "host_probe.h"
#include "probe_internal.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace vantix {
namespace probe_internal {
namespace {

// isspace() of the C locale, spelled out so that a caller's setlocale()
// cannot turn bytes from 0x80 up into whitespace.
bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string trim_copy(const std::string& s) {
  size_t front = 0;
  size_t back = s.size();
  while (front < back && is_c_space(s[front])) ++front;
  while (back > front && (s[back - 1] == '\0' || is_c_space(s[back - 1]))) --back;
  return s.substr(front, back - front);
}

}  // namespace probe_internal

namespace {

using probe_internal::trim_copy;

const char kBlockDir[] = "/sys/block";
const char kDmiModalias[] = "/sys/class/dmi/id/modalias";

// For a stream whose size is unknown (a pipe, a /proc file that reports 0
// or refuses to seek to its end): read until end of file or `limit`.
std::string read_to_end(std::ifstream& in, uint64_t limit) {
  in.clear();
  std::string out;
  char chunk[4096];
  while (limit == 0 || out.size() < limit) {
    std::streamsize want = sizeof(chunk);
    if (limit != 0 && limit - out.size() < sizeof(chunk))
      want = static_cast<std::streamsize>(limit - out.size());
    errno = 0;
    in.read(chunk, want);
    const int err = errno;
    out.append(chunk, static_cast<size_t>(in.gcount()));
    if (in.bad()) throw std::runtime_error(std::strerror(err != 0 ? err : EIO));
    if (!in) break;
  }
  return out;
}

}  // namespace

std::string get_file_contents(const char* path, uint64_t limit) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    const int err = errno;
    throw std::runtime_error(std::strerror(err));
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();  // -1 when the seek was refused
  if (size <= 0) return read_to_end(in, limit);

  uint64_t len = static_cast<uint64_t>(size);
  if (limit != 0 && limit < len) len = limit;
  // Sized by what the file system reports, not by what is read: a /sys
  // attribute comes back as its content and then zero bytes.
  std::string out(len, '\0');
  in.seekg(0, std::ios::beg);
  in.read(&out[0], static_cast<std::streamsize>(len));
  return out;
}

std::string get_bios_info() {
  try {
    return trim_copy(get_file_contents(kDmiModalias, 0));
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
  DIR* dir = opendir(kBlockDir);
  if (dir == nullptr) {
    const int err = errno;
    std::fprintf(stderr, "open sys block: %s failed: [%d],%s\n", kBlockDir, err,
                 std::strerror(err));
    return 1;
  }
  DirCloser closer{dir};

  // A read error of the listing ends it like its last entry would.
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;

    const std::string device = std::string(kBlockDir) + "/" + name + "/device";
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

}  // namespace vantix
