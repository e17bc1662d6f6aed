// A file whose opening holds the process that opens it in an uninterruptible
// sleep until the test lets it go: what a hung NFS server or a stuck device
// does to a process, which then does not end at SIGKILL (nor leave its
// cgroup) before the sleep ends. For tests of code that kills processes and
// waits for their end.
//
// It is a FUSE file system that this process mounts and serves itself, from
// a thread of its own, on a directory below $TMPDIR, in a mount namespace of
// its own: the machine's mount table is not touched, and the mount goes with
// the namespace. Every open of Path() is read by that thread and left
// unanswered; the kernel waits for a request that its server has read
// without regard to any signal, SIGKILL included, so the opener sleeps in
// state D until Release() answers it or the connection ends (the
// destructor, or the end of this process). Any other request is answered at
// once (a lookup, the attributes), or refused, so nothing else waits.
//
// Construction moves this process into a mount namespace of its own, for
// good: make it in a child process (RunInChild), before that child starts
// threads (the namespace changes for the calling thread and the threads and
// processes it starts later). A process started from there after
// construction, e.g. a command the library runs as `cat <Path()>`, sees the
// file.
//
//   if (std::string why = UninterruptibleFile::Unavailable(); !why.empty())
//     GTEST_SKIP() << why;
//   RunInChild([] {
//     UninterruptibleFile file;
//     if (!file.Why().empty()) return 77;  // the mount was refused
//     ... start `cat file.Path()` ...
//     if (!file.WaitUntilHeld(std::chrono::seconds(10))) return 1;
//     ... kill(file.Holders()[0], SIGKILL): it stays, in state D ...
//     file.Release();  // it wakes, and ends
//     ...
//   });
//
// Know:
// - Holders() are thread ids (a FUSE request names the thread that made
//   it), as seen from this process's pid namespace.
// - An opener is in state D from the moment it sleeps on its request; for a
//   short time after WaitUntilHeld() returns it may still run toward that
//   sleep. No signal wakes it: one that ends the process (SIGKILL, SIGTERM
//   at its default action) does so once it is let go.
// - Start holders with an exec (a command, `cat`): a child forked from this
//   process that does not exec holds a copy of the FUSE descriptor, which
//   keeps the connection up after this process ends. (The destructor also
//   aborts the connection through /sys/fs/fuse/connections where that is
//   mounted, which lets go of every holder even so.)
// - The object belongs to one thread; its server thread is its own.
#ifndef VANTIX_TESTS_STUCK_PROCESS_H
#define VANTIX_TESTS_STUCK_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantix_test {

class UninterruptibleFile {
 public:
  // Why none can be made here, "" when one may be: not root, no /dev/fuse,
  // or a kernel told to end FUSE requests after a while by itself
  // (fs.fuse.*_request_timeout). Makes nothing, and may be asked in the
  // test's own process. A mount that is refused all the same shows in Why().
  static std::string Unavailable();

  // Enters a mount namespace of its own, mounts and serves; Why() says why
  // when any step fails, and the object then holds nothing. Returns once
  // the file system answers.
  UninterruptibleFile();
  // Releases whatever is held, ends the connection, stops the server,
  // unmounts and removes the directory.
  ~UninterruptibleFile();
  UninterruptibleFile(const UninterruptibleFile&) = delete;
  UninterruptibleFile& operator=(const UninterruptibleFile&) = delete;

  // "" when it serves, else the step that failed and its reason.
  const std::string& Why() const { return why_; }
  // The file whose opening holds the opener; "" when none was made.
  const std::string& Path() const { return path_; }

  // True once `count` opens of Path() are held at the same time; false when
  // the timeout passed first.
  bool WaitUntilHeld(std::chrono::milliseconds timeout, size_t count = 1);
  // The thread ids of the openers held now, in the order they came.
  std::vector<pid_t> Holders() const;
  // Answers every held open with EIO, and from now on every new one at
  // once: the held openers wake, and those killed meanwhile end.
  void Release();

 private:
  struct Request {
    uint64_t unique;
    pid_t pid;
  };

  std::string Mount();
  std::string TurnInterruptsOff();
  void Serve();
  void Handle(const char* message, size_t size);
  void Reply(uint64_t unique, int error, const void* body = nullptr, size_t size = 0) const;
  void AbortConnection() const;

  std::string why_;
  std::string dir_;
  std::string path_;
  std::string probePath_;
  std::string abortFile_;
  int fuseFd_ = -1;
  int stopFd_ = -1;
  bool mounted_ = false;
  std::thread server_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> held_;
  bool released_ = false;
  Request probe_ = {0, 0};
  bool probeHeld_ = false;
  bool interruptsOff_ = false;
};

}  // namespace vantix_test

#endif  // VANTIX_TESTS_STUCK_PROCESS_H
