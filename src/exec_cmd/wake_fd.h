// Inside the exec_cmd module only: how a cancel from another thread wakes
// a wait in poll(2). An eventfd, made by the first wait that needs it,
// written by the cancel and read by the wait it woke; kept until its owner
// goes, as a cancel may be writing it at any moment. Where no descriptor
// is left for one, Fd() stays -1 and the wait looks for a cancel every
// kEndCheckMs (deadline.h) instead.
#ifndef VANTIX_INTERNAL_WAKE_FD_H
#define VANTIX_INTERNAL_WAKE_FD_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include <vantix/internal/fd_util.h>

namespace vantix {
namespace run_internal {

class WakeFd {
 public:
  WakeFd() = default;
  ~WakeFd() {
    const int fd = fd_.load();
    if (fd >= 0) close(fd);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // Made once, above the standard descriptors; -1 where none can be.
  void Ensure() {
    if (fd_.load() >= 0) return;
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0 && spawn_internal::MoveAboveStandardFds(fd) != 0) spawn_internal::CloseIfOpen(fd);
    fd_.store(fd);
  }
  int Fd() const { return fd_.load(); }
  // From any thread.
  void Wake() const {
    const int fd = fd_.load();
    if (fd >= 0) eventfd_write(fd, 1);
  }
  // After a poll it woke: ready for the next.
  void Clear() const {
    eventfd_t ignored;
    eventfd_read(fd_.load(), &ignored);
  }

 private:
  std::atomic<int> fd_{-1};
};

}  // namespace run_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_WAKE_FD_H
