#include <vantix/host_probe.h>
#include <vantix/internal/probe_internal.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <utility>

#if defined(__GLIBCXX__)
#include <ext/stdio_filebuf.h>
#endif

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
std::string sysRoot = kDefaultSysRoot;

// For a stream whose size is unknown (a pipe, a /proc file that reports 0
// or refuses to seek to its end): read until end of file or `limit`.
std::string ReadToEnd(std::istream& in, uint64_t limit) {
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

[[noreturn]] void ThrowErrno(int err) { throw std::runtime_error(std::strerror(err)); }

#if defined(__GLIBCXX__)
int OpenForReading(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowErrno(errno);
  return fd;
}

// A file stream whose descriptor is close-on-exec from the start, so that a
// command another thread starts meanwhile does not inherit it. The standard
// std::ifstream cannot ask for that; libstdc++'s filebuf over a descriptor
// is the same stream otherwise, and closes the descriptor with itself.
class InputFile {
 public:
  explicit InputFile(const char* path)
      : fd_(OpenForReading(path)), buf_(fd_, std::ios::in | std::ios::binary), in_(&buf_) {
    if (!buf_.is_open()) {
      const int err = errno;
      ::close(fd_);
      ThrowErrno(err);
    }
  }
  std::istream& stream() { return in_; }

 private:
  int fd_;
  __gnu_cxx::stdio_filebuf<char> buf_;
  std::istream in_;
};
#else
// Other standard libraries offer no close-on-exec file stream.
class InputFile {
 public:
  explicit InputFile(const char* path) : in_(path, std::ios::in | std::ios::binary) {
    if (!in_.is_open()) ThrowErrno(errno);
  }
  std::istream& stream() { return in_; }

 private:
  std::ifstream in_;
};
#endif

}  // namespace

namespace probe_internal {

void set_sys_root(const char* root) { sysRoot = root != nullptr ? root : kDefaultSysRoot; }

}  // namespace probe_internal

std::string get_file_contents(const char* path, uint64_t limit) {
  InputFile file(path);
  std::istream& in = file.stream();
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();  // -1 when the seek was refused
  if (size <= 0) return ReadToEnd(in, limit);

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
    const std::string modalias = sysRoot + "/class/dmi/id/modalias";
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
  const std::string blockDir = sysRoot + "/block";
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

    const std::string device = blockDir + "/" + name + "/device";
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
