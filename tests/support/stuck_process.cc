#include "support/stuck_process.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/namespaces.h"
#include "support/scratch_dir.h"

namespace vantix_test {
namespace {

constexpr uint64_t kFileNode = 2;   // Path(): its opens are held
constexpr uint64_t kProbeNode = 3;  // held once, to turn interrupts off
constexpr char kFileName[] = "stuck";
constexpr char kProbeName[] = "interrupt-probe";
// Long enough for any test: the kernel then asks for nothing but the opens.
constexpr uint64_t kValidSeconds = 3600;
// How long construction waits for its own process to be held, at most.
constexpr std::chrono::seconds kSetupWait{10};

// What failed, with errno's reason (read before anything can change it).
std::string Failed(const char* what) {
  const char* reason = std::strerror(errno);
  return std::string(what) + ": " + reason;
}

fuse_attr AttrOf(uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.mode = node == FUSE_ROOT_ID ? (S_IFDIR | 0755) : (S_IFREG | 0444);
  attr.nlink = node == FUSE_ROOT_ID ? 2 : 1;
  attr.blksize = 4096;
  return attr;
}

// The file that aborts the FUSE connection mounted on dir, "" when it is
// not found. Read from mountinfo, as a stat of the mount would wait for its
// server.
std::string AbortFileOf(const std::string& dir) {
  const std::string name = dir.substr(dir.rfind('/'));  // unique: made by mkdtemp
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    unsigned major = 0, minor = 0;
    if (point.size() < name.size() ||
        point.compare(point.size() - name.size(), name.size(), name) != 0 ||
        std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2)
      continue;
    // Named by the kernel's own encoding of the device number.
    return "/sys/fs/fuse/connections/" +
           std::to_string((static_cast<unsigned long>(major) << 20) | minor) + "/abort";
  }
  return "";
}

}  // namespace

std::string UninterruptibleFile::Unavailable() {
  if (geteuid() != 0) return "needs root, to mount a FUSE file system";
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Failed("no FUSE here: /dev/fuse");
  close(fd);
  // Where the kernel ends unanswered requests after a while, nothing is held
  // until the test lets it go.
  for (const char* name : {"default_request_timeout", "max_request_timeout"}) {
    std::ifstream in(std::string("/proc/sys/fs/fuse/") + name);
    long seconds = 0;
    if (in >> seconds && seconds != 0) {
      return "the kernel ends FUSE requests after " + std::to_string(seconds) +
             " s here (fs.fuse." + name + ")";
    }
  }
  return "";
}

UninterruptibleFile::UninterruptibleFile() {
  why_ = Unavailable();
  if (why_.empty()) why_ = Mount();
  if (why_.empty()) {
    server_ = std::thread([this] { Serve(); });
    why_ = TurnInterruptsOff();
  }
  if (why_.empty()) path_ = dir_ + "/" + kFileName;
}

UninterruptibleFile::~UninterruptibleFile() {
  Release();
  // Ends the connection even where a forked child still holds a copy of
  // the descriptor; closing ours below does where none does.
  if (mounted_) AbortConnection();
  if (server_.joinable()) {
    const uint64_t one = 1;
    if (write(stopFd_, &one, sizeof(one)) != sizeof(one)) {
      // Cannot fail on an eventfd far from its limit; the abort above ends
      // the server's reads all the same.
    }
    server_.join();
  }
  if (fuseFd_ >= 0) close(fuseFd_);
  if (stopFd_ >= 0) close(stopFd_);
  if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  if (!dir_.empty()) rmdir(dir_.c_str());
}

std::string UninterruptibleFile::Mount() {
  const std::string ns = EnterOwnNamespaces();
  if (!ns.empty()) return "no mount namespace of its own: " + ns;
  fuseFd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fuseFd_ < 0) return Failed("/dev/fuse");
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (stopFd_ < 0) return Failed("eventfd");
  std::string tmpl = TempRoot() + "/vantix-stuck-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return Failed("mkdtemp below $TMPDIR");
  dir_ = tmpl;
  // allow_other: a command run as another user is held as well.
  const std::string options =
      "fd=" + std::to_string(fuseFd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (mount("vantix-stuck", dir_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return Failed("mount of a FUSE file system refused");
  mounted_ = true;
  abortFile_ = AbortFileOf(dir_);
  probePath_ = dir_ + "/" + kProbeName;
  return "";
}

// A request the server has read is waited for interruptibly at first
// (state S): a signal queues FUSE_INTERRUPT, and only then does the wait
// ignore all but SIGKILL (state D). A server that answers one
// FUSE_INTERRUPT with ENOSYS is sent none again, and every later request
// is waited for in state D from the start; after SIGKILL, when the request
// cannot be taken back, without regard to any signal. So one process of
// our own is held once and signalled, and with that the file system is
// known to answer as well.
std::string UninterruptibleFile::TurnInterruptsOff() {
  const char* probe = probePath_.c_str();  // nothing allocates after the fork
  const pid_t child = fork();
  if (child < 0) return Failed("fork");
  if (child == 0) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, nullptr);
    const int fd = open(probe, O_RDONLY | O_CLOEXEC);
    _exit(fd < 0 ? 0 : 1);
  }
  std::string why;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, kSetupWait, [this] { return probeHeld_; })) {
      why = "the FUSE file system never answered";
    } else {
      kill(child, SIGUSR1);
      if (!changed_.wait_for(lock, kSetupWait, [this] { return interruptsOff_; }))
        why = "the kernel sent no FUSE_INTERRUPT for a signalled request";
    }
    if (!why.empty()) kill(child, SIGKILL);
    // The child wakes at this answer, or at the end of the connection.
    if (probeHeld_) Reply(probe_.unique, EIO);
    probeHeld_ = false;
  }
  if (!why.empty()) AbortConnection();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    why = "the open of a file held and answered with EIO did not fail";
  return why;
}

void UninterruptibleFile::Serve() {
  // Room for the largest request a connection may send (256 pages of
  // data and their header), as the kernel refuses a read into less.
  std::vector<char> buffer(static_cast<size_t>(sysconf(_SC_PAGESIZE)) * 257);
  for (;;) {
    pollfd fds[2] = {{fuseFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = read(fuseFd_, buffer.data(), buffer.size());
    if (n < 0) {
      // EAGAIN: nothing there after all; ENOENT: a request taken back.
      if (errno == EAGAIN || errno == EINTR || errno == ENOENT) continue;
      return;  // ENODEV: the connection ended
    }
    if (static_cast<size_t>(n) >= sizeof(fuse_in_header))
      Handle(buffer.data(), static_cast<size_t>(n));
  }
}

void UninterruptibleFile::Handle(const char* message, size_t size) {
  fuse_in_header in;
  std::memcpy(&in, message, sizeof(in));
  const char* body = message + sizeof(in);
  const size_t bodySize = size - sizeof(in);
  switch (in.opcode) {
    case FUSE_INIT: {
      fuse_init_in init{};
      std::memcpy(&init, body, std::min(bodySize, sizeof(init)));
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
      out.max_readahead = init.max_readahead;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = 4096;
      out.time_gran = 1;
      Reply(in.unique, 0, &out, sizeof(out));
      return;
    }
    case FUSE_LOOKUP: {
      const std::string name(body, strnlen(body, bodySize));
      uint64_t node = 0;
      if (in.nodeid == FUSE_ROOT_ID && name == kFileName) node = kFileNode;
      if (in.nodeid == FUSE_ROOT_ID && name == kProbeName) node = kProbeNode;
      if (node == 0) return Reply(in.unique, ENOENT);
      fuse_entry_out out{};
      out.nodeid = node;
      out.entry_valid = kValidSeconds;
      out.attr_valid = kValidSeconds;
      out.attr = AttrOf(node);
      return Reply(in.unique, 0, &out, sizeof(out));
    }
    case FUSE_GETATTR: {
      if (in.nodeid > kProbeNode) return Reply(in.unique, ENOENT);
      fuse_attr_out out{};
      out.attr_valid = kValidSeconds;
      out.attr = AttrOf(in.nodeid);
      return Reply(in.unique, 0, &out, sizeof(out));
    }
    case FUSE_OPEN: {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (in.nodeid == kFileNode && !released_) {
        held_.push_back({in.unique, static_cast<pid_t>(in.pid)});
      } else if (in.nodeid == kProbeNode && !probeHeld_ && !interruptsOff_) {
        probe_ = {in.unique, static_cast<pid_t>(in.pid)};
        probeHeld_ = true;
      } else {
        // Not ENOSYS, which the kernel takes for "opens need no answer".
        return Reply(in.unique, EIO);
      }
      changed_.notify_all();
      return;
    }
    case FUSE_INTERRUPT: {
      Reply(in.unique, ENOSYS);
      const std::lock_guard<std::mutex> lock(mutex_);
      interruptsOff_ = true;
      changed_.notify_all();
      return;
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET: return;  // never answered
    default: return Reply(in.unique, ENOSYS);
  }
}

void UninterruptibleFile::Reply(uint64_t unique, int error, const void* body, size_t size) const {
  fuse_out_header out{};
  out.unique = unique;
  out.error = -error;
  // An error is its header alone.
  if (error != 0) size = 0;
  out.len = static_cast<uint32_t>(sizeof(out) + size);
  iovec parts[2] = {{&out, sizeof(out)}, {const_cast<void*>(body), size}};
  // Fails only for a request that is gone (its connection ended): nothing
  // waits for it any more.
  if (writev(fuseFd_, parts, size == 0 ? 1 : 2) < 0) return;
}

void UninterruptibleFile::AbortConnection() const {
  if (abortFile_.empty()) return;
  const int fd = open(abortFile_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (write(fd, "1", 1) != 1) {
    // Closing our descriptor ends the connection all the same.
  }
  close(fd);
}

bool UninterruptibleFile::WaitUntilHeld(std::chrono::milliseconds timeout, size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_.size() >= count; });
}

std::vector<pid_t> UninterruptibleFile::Holders() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<pid_t> pids;
  for (const Request& r : held_) pids.push_back(r.pid);
  return pids;
}

void UninterruptibleFile::Release() {
  const std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  for (const Request& r : held_) Reply(r.unique, EIO);
  held_.clear();
}

}  // namespace vantix_test
