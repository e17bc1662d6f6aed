// A cgroup v2 of the test's own, the one parent of every cgroup a test
// makes: <this process's cgroup v2>/vantix-test-<pid>, with the controllers
// that it may have enabled for the cgroups below it. At the end everything
// in it is killed and removed, and then itself; no other cgroup of the
// machine is touched. Found without the library's own code, so that a
// fault there cannot hide behind the fixture.
//
// Where no cgroup v2 can be written (no cgroup2 mount, a host with cgroup
// v1 alone, not root and no delegated subtree) it is not made, and the
// tests that need it skip, saying why.
#ifndef VANTIX_TESTS_CGROUP_PARENT_H
#define VANTIX_TESTS_CGROUP_PARENT_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantix_test {

// The first value of key in a "key value" file (cgroup.events, pids.events,
// cpu.stat), -1 when it cannot be read.
inline long long CgroupValue(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string k;
  long long v = 0;
  while (in >> k >> v) {
    if (k == key) return v;
  }
  return -1;
}

// The process ids a cgroup.procs file lists.
inline std::vector<pid_t> CgroupProcs(const std::string& cgroup) {
  std::ifstream in(cgroup + "/cgroup.procs");
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// The names of the directories in dir (cgroups, in a cgroup's directory).
inline std::vector<std::string> SubDirs(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* e = readdir(d)) {
    if (e->d_type == DT_DIR && e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

class CgroupParent {
 public:
  CgroupParent() {
    std::string own;
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
      if (line.compare(0, 3, "0::") == 0) own = line.substr(3);
    }
    // A mount of the whole hierarchy (root "/"), whose point has no blank
    // (those would be escaped).
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line) && mount_.empty();) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point, field;
      fields >> id >> parent >> device >> root >> point;
      while (fields >> field && field != "-") {
      }
      if (fields >> field && field == "cgroup2" && root == "/") mount_ = point;
    }
    if (own.empty() || mount_.empty()) {
      why_ = "no cgroup v2 here: no 0:: line in /proc/self/cgroup or no cgroup2 mount";
      return;
    }
    const std::string base =
        mount_ + (own == "/" ? "" : own) + "/vantix-test-" + std::to_string(getpid());
    std::string path = base;
    for (int n = 1; mkdir(path.c_str(), 0755) != 0; ++n) {
      if (errno != EEXIST || n > 100) {
        why_ = "no writable cgroup v2 here: cannot make " + path + ": " + std::strerror(errno);
        return;
      }
      path = base + "-" + std::to_string(n);  // left by an earlier process of this id
    }
    path_ = path;
    std::ifstream offered(path_ + "/cgroup.controllers");
    for (std::string c; offered >> c;) {
      if (c == "memory" || c == "pids") WriteFile(path_ + "/cgroup.subtree_control", "+" + c);
    }
  }
  ~CgroupParent() {
    if (path_.empty()) return;
    Clear(path_);
    RemoveDir(path_);
  }
  CgroupParent(const CgroupParent&) = delete;
  CgroupParent& operator=(const CgroupParent&) = delete;

  // "" when none could be made; Why() then says why.
  const std::string& Path() const { return path_; }
  const std::string& Why() const { return why_; }
  // The cgroup2 mount point it is below.
  const std::string& Mount() const { return mount_; }
  // Whether the cgroups made in it get controller ("memory", "pids").
  bool Enables(const std::string& controller) const {
    std::ifstream in(path_ + "/cgroup.subtree_control");
    for (std::string c; in >> c;) {
      if (c == controller) return true;
    }
    return false;
  }
  // The cgroups in it, left behind when a test is done.
  std::vector<std::string> Children() const { return SubDirs(path_); }

  static bool WriteFile(const std::string& path, const std::string& value) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
    close(fd);
    return ok;
  }

 private:
  // Kills and removes every cgroup below dir, the deepest first.
  static void Clear(const std::string& dir) {
    for (const std::string& name : SubDirs(dir)) {
      const std::string child = dir + "/" + name;
      if (!WriteFile(child + "/cgroup.kill", "1")) {
        for (const pid_t pid : CgroupProcs(child)) kill(pid, SIGKILL);
      }
      Clear(child);
      RemoveDir(child);
    }
  }
  // rmdir, tried again for 10 s while killed processes leave.
  static void RemoveDir(const std::string& dir) {
    for (int i = 0; i < 1000 && rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) {
      const struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }

  std::string mount_;
  std::string path_;
  std::string why_;
};

// A fixture for tests that make cgroups, all below parent_: they skip where
// it cannot be made, and each must leave it empty.
class CgroupParentTest : public testing::Test {
 protected:
  void SetUp() override {
    if (parent_.Path().empty()) GTEST_SKIP() << parent_.Why();
  }
  void TearDown() override {
    EXPECT_EQ(parent_.Children(), std::vector<std::string>()) << "cgroups left behind";
  }

  const CgroupParent parent_;
};

}  // namespace vantix_test

#endif  // VANTIX_TESTS_CGROUP_PARENT_H
