// A ReadBufferFromFile held in the middle of its read, so that a test can
// look at the descriptor it opened while it is open.
#ifndef VANTIX_TESTS_BLOCKED_FILE_READ_H
#define VANTIX_TESTS_BLOCKED_FILE_READ_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <vantix/buffer.h>

#include "support/process_util.h"
#include "support/scratch_dir.h"

namespace vantix_test {

// The file read is a FIFO: the library's open and read block until this
// object writes and closes the other end. Construction returns once the
// library's descriptor is open; Finish() lets the read end.
class BlockedFileRead {
 public:
  BlockedFileRead() : path_(dir_.Path("fifo")) {
    if (mkfifo(path_.c_str(), 0600) != 0) return;
    reader_ =
        std::thread([this] { ok_ = vantix::ReadBufferFromFile(path_.c_str(), buf_, 1024, msg_); });
    writer_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the library's open
    const auto t0 = std::chrono::steady_clock::now();
    while (writer_ >= 0 && (libraryFd_ = FindLibraryFd()) < 0 && SecondsSince(t0) < 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~BlockedFileRead() { Finish(""); }

  // The descriptor the library opened, or -1 when it was not seen.
  int LibraryFd() const { return libraryFd_; }
  const std::string& Path() const { return path_; }

  // Writes `content`, closes the writing end and returns what the library
  // read ("<failed>" when the read failed).
  std::string Finish(const std::string& content) {
    if (writer_ >= 0) {
      if (write(writer_, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        content_ = "<short write>";
      }
      close(writer_);
      writer_ = -1;
    }
    if (reader_.joinable()) {
      reader_.join();
      if (content_.empty()) content_ = ok_ ? buf_.AsString() : "<failed>";
    }
    return content_;
  }

 private:
  int FindLibraryFd() const {
    for (const auto& [fd, target] : OpenFds()) {
      if (target == path_ && fd != writer_) return fd;
    }
    return -1;
  }

  ScratchDir dir_;
  std::string path_;
  std::thread reader_;
  vantix::Buffer buf_;
  char msg_[1024] = {0};
  bool ok_ = false;
  int writer_ = -1;
  int libraryFd_ = -1;
  std::string content_;
};

}  // namespace vantix_test

#endif  // VANTIX_TESTS_BLOCKED_FILE_READ_H
