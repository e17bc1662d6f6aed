// A scratch directory for one test, under $TMPDIR (default /tmp), removed
// with everything in it when the object goes; and the fixture that holds one.
#ifndef VANTIX_TESTS_SCRATCH_DIR_H
#define VANTIX_TESTS_SCRATCH_DIR_H

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantix_test {

// $TMPDIR when it is set and not empty, else /tmp.
inline std::string TempRoot() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "vantix") {
    std::string tmpl = TempRoot() + "/" + prefix + "_XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
      throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path_ = buf.data();
  }
  ~ScratchDir() {
    // Depth first, without following links: a fixture may hold link loops.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return std::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Root() const { return path_; }
  // The path of `rel` inside the directory; nothing is created.
  std::string Path(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes `bytes` to `rel`, creating missing parent directories; returns
  // the file's path.
  std::string Write(const std::string& rel, const std::string& bytes) const {
    const std::string path = Path(rel);
    MakeParents(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("write " + path);
    return path;
  }
  // Creates the directory `rel` and its parents; returns its path.
  std::string Dir(const std::string& rel) const {
    const std::string path = Path(rel);
    MakeParents(path + "/");
    return path;
  }
  // Creates the symbolic link `rel` to `target`; returns its path.
  std::string Link(const std::string& rel, const std::string& target) const {
    const std::string path = Path(rel);
    MakeParents(path);
    if (symlink(target.c_str(), path.c_str()) != 0)
      throw std::runtime_error("symlink " + path + ": " + std::strerror(errno));
    return path;
  }

 private:
  void MakeParents(const std::string& path) const {
    for (size_t slash = path.find('/', path_.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string dir = path.substr(0, slash);
      if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + dir + ": " + std::strerror(errno));
    }
  }

  std::string path_;
};

// A test fixture with a scratch directory of its own, dir_.
class ScratchDirTest : public testing::Test {
 protected:
  const ScratchDir dir_;
};

}  // namespace vantix_test

#endif  // VANTIX_TESTS_SCRATCH_DIR_H
