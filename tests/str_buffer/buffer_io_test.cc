// The buffer's descriptor and file I/O on pipes, fifos and scratch files.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <vantix/buffer.h>

#include "support/blocked_file_read.h"
#include "support/buffer_append.h"
#include "support/emulation.h"
#include "support/io.h"
#include "support/pipe.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"
#include "support/small_stack.h"
#include "support/test_bytes.h"

namespace vantix {
namespace {

using vantix_test::Append;
using vantix_test::Bytes;
using vantix_test::ClosedDescriptor;
using vantix_test::Pipe;
using vantix_test::ReadAll;
using vantix_test::Text;
using vantix_test::WriteAll;

// ---------------------------------------------------------------- ReadFD

TEST(ReadFDTest, SpilledBytesGrowTheBlockByWhatArrived) {
  Pipe p;
  const std::string data = Bytes(10000);
  // Nobody reads yet, so the data must fit into the pipe at once or this write would block for
  // good.
  WriteAll(p.Writer(), data);
  Buffer b;
  int err = 0;
  EXPECT_EQ(b.ReadFD(p.Reader(), err), 10000);
  EXPECT_EQ(b.ReadableBytes(), 10000u);
  // 4096 bytes fit into the first block and 5904 spill. The total of 10000 is too much for 8192,
  // so the block goes to 16384.
  EXPECT_EQ(b.Capacity(), 16384u);
  EXPECT_EQ(b.AsString(), data);
}

TEST(ReadFDTest, ReadThatFillsTheRoomExactlyDoesNotGrow) {
  Pipe p;
  const std::string data = Bytes(100);
  WriteAll(p.Writer(), data);
  Buffer b;
  Append(b, Bytes(3996, 7));
  int err = 0;
  EXPECT_EQ(b.ReadFD(p.Reader(), err), 100);
  EXPECT_EQ(b.Capacity(), 4096u);
  // 3996 + 100 = 4096: the block is full, and growth waits until something needs more room.
  EXPECT_FALSE(b.Writeable());
  EXPECT_EQ(b.AsString(), Bytes(3996, 7) + data);
}

// The spill area is offered only while the free room is at most 64 KiB,
// so one call takes room + 65536 bytes, or just room.
TEST(ReadFDTest, SpillAreaOnlyWhileTheRoomIsAtMost64KiB) {
  // With 60000 free the call takes 60000 + 65536 = 125536 bytes; on top of the 71072 already there
  // that makes 196608, hence a block of 262144. With 65537 free it only fills the room, and the
  // capacity stays.
  struct Case {
    size_t room, count, capacity;
  };
  const Case cases[] = {
      {70000, 70000, 131072},
      {65537, 65537, 131072},
      {65536, 131072, 262144},
      {60000, 125536, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    Pipe p;
    // The pipe has to hold all 300000 bytes before the single ReadFD: a smaller one would block
    // WriteAll, with no reader to empty it.
    if (::fcntl(p.Writer(), F_SETPIPE_SZ, 1 << 20) < 0) {
      GTEST_SKIP() << "cannot enlarge the pipe: " << std::strerror(errno);
    }
    const std::string data = Bytes(300000);
    WriteAll(p.Writer(), data);
    Buffer b;
    ASSERT_TRUE(b.EnsureWritableBytes(131072, false));
    ASSERT_EQ(b.Capacity(), 131072u);
    // Fills the block up to exactly c.room free bytes.
    const std::string prefix = Bytes(131072 - c.room, 3);
    Append(b, prefix);
    int err = 0;
    EXPECT_EQ(b.ReadFD(p.Reader(), err), static_cast<int>(c.count));
    EXPECT_EQ(b.Capacity(), c.capacity);
    EXPECT_EQ(b.AsString(), prefix + data.substr(0, c.count));
  }
}

TEST(ReadFDTest, EndOfInputAndFailuresLeaveTheBufferAsItWas) {
  Pipe eof;
  eof.CloseWriter();
  // Its writer stays open, so a non-blocking read gives EAGAIN here and not end of input.
  Pipe empty;
  ASSERT_EQ(::fcntl(empty.Reader(), F_SETFL, O_NONBLOCK), 0);
  struct Case {
    const char* what;
    int fd, result, err;
  };
  const Case cases[] = {
      {"end of input", eof.Reader(), 0, -7},
      {"closed descriptor", ClosedDescriptor(), -1, EBADF},
      {"nothing to read yet", empty.Reader(), -1, EAGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer b;
    Append(b, "abc");
    // A value no system call reports: it is still there after end of input, which shows that err
    // is set on failure only.
    int err = -7;
    EXPECT_EQ(b.ReadFD(c.fd, err), c.result);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(b.AsString(), "abc");
    EXPECT_EQ(b.Capacity(), 4096u);
  }
}

// --------------------------------------------------------------- WriteFD

TEST(WriteFDTest, NothingToWriteMakesNoSystemCall) {
  Buffer b;
  int err = -7;
  // An invalid descriptor would give EBADF if write were called.
  EXPECT_EQ(b.WriteFD(-1, err), 0);
  EXPECT_EQ(err, -7);
}

TEST(WriteFDTest, FailureLeavesTheBytesReadable) {
  Buffer b;
  Append(b, "abc");
  int err = 0;
  EXPECT_EQ(b.WriteFD(ClosedDescriptor(), err), -1);
  EXPECT_EQ(err, EBADF);
  EXPECT_EQ(b.AsString(), "abc");
}

TEST(WriteFDTest, ShortWritesConsumeOnlyWhatWasTaken) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // A small send buffer on a non-blocking socket makes sure that 1 MiB cannot go out in one call.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
  ASSERT_EQ(::fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
  // The other end stays open, so a blocking reader would wait for more once the socket is drained.
  ASSERT_EQ(::fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);

  const std::string data = Bytes(1 << 20);
  Buffer b;
  Append(b, data);
  int err = 0;
  const int first = b.WriteFD(sv[0], err);
  ASSERT_GT(first, 0);
  ASSERT_LT(static_cast<size_t>(first), data.size());
  EXPECT_EQ(b.ReadableBytes(), data.size() - first);
  EXPECT_EQ(b.AsString(), data.substr(first));

  // The socket is full now: the failure keeps every unsent byte.
  EXPECT_EQ(b.WriteFD(sv[0], err), -1);
  EXPECT_EQ(err, EAGAIN);
  EXPECT_EQ(b.ReadableBytes(), data.size() - first);

  std::string received = ReadAll(sv[1]);
  EXPECT_EQ(received, data.substr(0, first));
  // Writing and draining take turns, since the socket holds only a part of the data. The limit on
  // rounds turns a stall into a failed comparison instead of an endless loop.
  for (int rounds = 0; b.Readable() && rounds < 100000; ++rounds) {
    if (b.WriteFD(sv[0], err) < 0) {
      ASSERT_EQ(err, EAGAIN);
    }
    received += ReadAll(sv[1]);
  }
  EXPECT_EQ(received, data);
  // Everything is consumed, but the indexes only return to 0 on Clear().
  EXPECT_EQ(b.ReadableBytes(), 0u);
  EXPECT_EQ(b.GetWriteIndex(), data.size());
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(WriteFDTest, ConsumedBytesStayInTheBlock) {
  Pipe p;
  Buffer b;
  Append(b, "he");
  int err = 0;
  // Moves the read index to 2 while the write index stays, so the next append lands behind the
  // consumed bytes and the block holds "hello".
  ASSERT_EQ(b.WriteFD(p.Writer(), err), 2);
  Append(b, "llo");
  EXPECT_EQ(b.AsString(), "llo");
  EXPECT_STREQ(b.c_str(), "llo");
  // Indexes count from the start of the block, not from the read index.
  EXPECT_EQ(b.IndexOf("lo", 2), 3);
  // By default the search begins at the read index and misses consumed bytes; the explicit range 0
  // to 5 on the next line reaches them.
  EXPECT_EQ(b.IndexOf("he", 2), -1);
  EXPECT_EQ(b.IndexOf("he", 2, 0, 5), 0);

  // Growth copies the consumed bytes too and keeps both indexes.
  const std::string more = Bytes(5000);
  Append(b, more);
  // The consumed bytes count as well: 5 + 5000 = 5005 needs 8192.
  EXPECT_EQ(b.Capacity(), 8192u);
  EXPECT_EQ(std::string(b.GetRawBuffer(), 5), "hello");
  EXPECT_EQ(b.AsString(), "llo" + more);
}

// ------------------------------------------------------ ReadBufferFromFD

TEST(ReadBufferFromFDTest, ReadsUpToMaxAfterTheContent) {
  struct Case {
    const char* what;
    std::string prefix;
    size_t available, max, count, capacity;
  };
  // Room is made for max and not for what arrives: 3 + 4094 = 4097 grows the block to 8192
  // although only 300 bytes come. A max that fits, such as 1024, leaves it at 4096.
  const Case cases[] = {
      {"less than max", "", 300, 1024, 300, 4096},
      {"cut at max", "", 5000, 1000, 1000, 4096},
      {"nothing", "", 0, 1024, 0, 4096},
      {"max 0", "", 300, 0, 0, 4096},
      {"appended", "abc", 300, 1024, 300, 4096},
      {"max above the room", "", 6000, 10000, 6000, 16384},
      {"max above the room after content", "abc", 300, 4094, 300, 8192},
      // More than a pipe holds: it comes in several reads.
      {"several reads", "abc", 300000, 300000, 300000, 524288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe p;
    const std::string data = Bytes(c.available);
    // The largest row does not fit into the pipe, so writing and reading must overlap. Closing the
    // writer gives the end of input that lets a read return with less than max.
    std::thread writer([&] {
      WriteAll(p.Writer(), data);
      p.CloseWriter();
    });
    Buffer b;
    Append(b, c.prefix);
    const ssize_t count = ReadBufferFromFD(p.Reader(), b, c.max);
    // A reader that stops at max leaves the writer's end to close here.
    ReadAll(p.Reader());
    writer.join();
    EXPECT_EQ(count, static_cast<ssize_t>(c.count));
    EXPECT_EQ(b.Capacity(), c.capacity);
    EXPECT_EQ(b.AsString(), c.prefix + data.substr(0, c.count));
  }
}

TEST(ReadBufferFromFDTest, ReadFailureKeepsTheIndexes) {
  Buffer b;
  Append(b, "abc");
  errno = 0;
  EXPECT_EQ(ReadBufferFromFD(ClosedDescriptor(), b, 100), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(b.AsString(), "abc");
}

TEST(ReadBufferFromFDTest, WouldBlockIsRetriedUntilDataComes) {
  Pipe p;
  ASSERT_EQ(::fcntl(p.Reader(), F_SETFL, O_NONBLOCK), 0);
  std::thread late([&p] {
    // Gives the reader time to meet the empty pipe first, so that it really sees EAGAIN.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriteAll(p.Writer(), "late");
    // Four bytes are fewer than the max of 100, so without the end of input the reader would go on
    // retrying.
    p.CloseWriter();
  });
  Buffer b;
  EXPECT_EQ(ReadBufferFromFD(p.Reader(), b, 100), 4);
  late.join();
  EXPECT_EQ(b.AsString(), "late");
}

// ---------------------------------------------------- ReadBufferFromFile

class ReadBufferFromFileTest : public vantix_test::ScratchDirTest {
 protected:
  std::string File(const std::string& name, const std::string& content) {
    return dir_.Write(name, content);
  }
  std::string Fifo(const std::string& name) {
    const std::string path = dir_.Path(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  // The text expected in the caller's message array: what names the step that failed, "open" or
  // "readn", followed by the path, the error number and its description.
  static std::string Message(const char* what, const std::string& path, int err) {
    return std::string(what) + " file[" + path + "] fail[" + std::to_string(err) + "," +
           std::strerror(err) + "]";
  }

  // Successful reads must leave this text alone; only a failure writes a message.
  char msg_[1024] = "untouched";
};

TEST_F(ReadBufferFromFileTest, ReadsAtMostMaxMinusOneBytes) {
  struct Case {
    const char* what;
    std::string prefix;
    size_t size, max, count, capacity;
    bool fifo = false;  // the file is a fifo that a thread writes
  };
  // One byte of max is kept for the terminator, so 1024 yields 1023 bytes and 1 yields none, still
  // as a success. Max also decides the growth: after three bytes of content, 4094 needs 4097 and
  // so a block of 8192.
  const Case cases[] = {
      {"300 bytes", "", 300, 1024, 300, 4096},
      {"longer than max", "", 5000, 1024, 1023, 4096},
      {"empty file", "", 0, 1024, 0, 4096},
      {"max 1", "", 300, 1, 0, 4096},
      {"max is the capacity", "", 5000, 4096, 4095, 4096},
      {"max above the capacity", "", 5000, 8000, 5000, 8192},
      {"after content", "abc", 300, 1024, 300, 4096},
      {"after content, grows for max", "abc", 300, 4094, 300, 8192},
      // More than a pipe holds: it comes in several reads.
      {"fifo, several reads", "abc", 300000, 300001, 300000, 524288, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = Text(c.size);
    const std::string path = c.fifo ? Fifo("p") : File("f", text);
    // Opening a fifo for writing waits for a reader, which is the call under test on the main
    // thread. For plain files the thread returns at once.
    std::thread writer([&] {
      if (!c.fifo) return;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      WriteAll(fd, text);
      ::close(fd);
    });
    Buffer b;
    Append(b, c.prefix);
    const bool ok = ReadBufferFromFile(path.c_str(), b, c.max, msg_);
    writer.join();
    if (c.fifo) ::unlink(path.c_str());
    // Checked only after the join: a failed ASSERT returns from the test, and destroying a thread
    // not yet joined would terminate the program.
    ASSERT_TRUE(ok);
    const std::string expected = c.prefix + text.substr(0, c.count);
    EXPECT_EQ(b.AsString(), expected);
    EXPECT_EQ(b.Capacity(), c.capacity);
    // The terminator fits without another growth.
    EXPECT_TRUE(b.Writeable());
    EXPECT_STREQ(b.c_str(), expected.c_str());
    EXPECT_STREQ(msg_, "untouched");
  }
}

TEST_F(ReadBufferFromFileTest, FailuresExplainThemselvesAndKeepTheContent) {
  const std::string missing = dir_.Root() + "/missing";
  const std::string plain = File("plain", "data");
  struct Case {
    std::string path;
    size_t max;
    std::string message;
  };
  // A directory can be opened for reading but not read, so its failure is reported by the second
  // step. A max of 0 has no place even for the terminator and is refused with EINVAL, unlike a max
  // of 1.
  const Case cases[] = {
      {missing, 1024, Message("open", missing, ENOENT)},
      {dir_.Root(), 1024, Message("readn", dir_.Root(), EISDIR)},
      // No room can hold that (errno left by the row above must not show).
      {plain, SIZE_MAX, Message("readn", plain, ENOMEM)},
      {plain, 0, Message("readn", plain, EINVAL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Buffer empty;
    EXPECT_FALSE(ReadBufferFromFile(c.path.c_str(), empty, c.max, msg_));
    EXPECT_EQ(msg_, c.message);
    EXPECT_EQ(empty.ReadableBytes(), 0u);
    // The impossible SIZE_MAX request must not have touched the block either.
    EXPECT_EQ(empty.Capacity(), 4096u);

    Buffer full;
    Append(full, "abc");
    EXPECT_FALSE(ReadBufferFromFile(c.path.c_str(), full, c.max, msg_));
    EXPECT_EQ(full.AsString(), "abc");
  }
}

TEST_F(ReadBufferFromFileTest, LongMessageIsCutTo1024Bytes) {
  // The names and slashes alone make 1007 bytes, and with the root, the wording and the error text
  // the message passes 1023. Each name stays below the usual limit of 255, so the error is ENOENT
  // and not one about length.
  const std::string missing = dir_.Root() + "/" + std::string(200, 'm') + "/" +
                              std::string(200, 'n') + "/" + std::string(200, 'o') + "/" +
                              std::string(200, 'p') + "/" + std::string(200, 'q') + "/x";
  char area[2048];
  // A filler other than zero: the terminator found at 1023 must have been written by the call, and
  // the byte at 1024 shows that it stopped there. The call is given no array size, so callers must
  // provide 1024 bytes.
  std::memset(area, 0x7f, sizeof(area));
  Buffer b;
  EXPECT_FALSE(ReadBufferFromFile(missing.c_str(), b, 1024, area));
  EXPECT_EQ(std::strlen(area), 1023u);
  EXPECT_EQ(std::string(area, 1023), Message("open", missing, ENOENT).substr(0, 1023));
  EXPECT_EQ(area[1024], 0x7f);
}

std::atomic<int> gSignals{0};
// Runs as a signal handler, so it does no more than an atomic addition.
void CountSignal(int) { gSignals.fetch_add(1); }

// The number of the system call the thread tid is blocked in, or -1.
long SyscallOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  // For a thread that is not blocked the file holds the word "running" instead of a number; the
  // extraction then fails and gives -1, as it does when the file cannot be opened.
  return in ? number : -1;
}

bool InRead(pid_t tid) {
  const long number = SyscallOf(tid);
  // Under qemu the kernel sees the host's call, x86-64's read being 0.
  return number == SYS_read || (vantix_test::UnderEmulation() && number == 0);
}

// Polls, because nothing announces that a thread has blocked. After five seconds it gives up with
// false, so a reader that never gets there fails the test instead of hanging it.
bool WaitUntilInRead(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (InRead(tid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST_F(ReadBufferFromFileTest, InterruptedReadIsRepeated) {
  const std::string fifo = Fifo("slow");
  struct sigaction action = {}, old = {};
  action.sa_handler = CountSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the read fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  gSignals = 0;

  const pthread_t reader = ::pthread_self();
  // The thread is needed under two ids: the kernel's for its entry in /proc, and the pthread_t for
  // aiming the signal at this thread alone.
  const pid_t readerTid = ::gettid();
  std::atomic<bool> interruptedInRead{false}, readAgain{false};
  std::thread writer([&] {
    // If the reader gave up early, a write must fail, not kill the test.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    // Returns once the reader has opened the fifo. Holding the descriptor open without writing
    // keeps the reader blocked in read; closing it would give end of input.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    // A signal sent before the reader is in read would not interrupt that read, and the test would
    // prove nothing.
    interruptedInRead = WaitUntilInRead(readerTid);
    ::pthread_kill(reader, SIGUSR1);
    while (gSignals.load() == 0) std::this_thread::yield();
    // Looked at only after the handler has run; otherwise this could still see the first read, not
    // yet interrupted, and take it for the repeated one.
    readAgain = WaitUntilInRead(readerTid);
    const std::string data = "after the signal";
    // A (void) cast does not quiet -Wunused-result under _FORTIFY_SOURCE.
    [[maybe_unused]] const ssize_t written = ::write(fd, data.data(), data.size());
    ::close(fd);
  });

  Buffer b;
  const bool ok = ReadBufferFromFile(fifo.c_str(), b, 1024, msg_);
  // The join comes before the old handler is restored, since SIGUSR1 arriving under the default
  // action would end the process.
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_TRUE(interruptedInRead);
  EXPECT_TRUE(readAgain);
  EXPECT_EQ(gSignals.load(), 1);
  EXPECT_TRUE(ok) << msg_;
  EXPECT_EQ(b.AsString(), "after the signal");
}

// A descriptor the library holds must not reach a program that another
// thread starts meanwhile: it is close-on-exec while the read is under way.
TEST(ReadBufferFromFileDescriptor, IsCloseOnExec) {
  // Keeps a library read waiting, so that its descriptor is open and can be inspected from here.
  vantix_test::BlockedFileRead read;
  ASSERT_GE(read.LibraryFd(), 0) << "the library's descriptor was not seen";
  EXPECT_EQ(::fcntl(read.LibraryFd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(read.Finish("content"), "content");
}

// Every call but ReadFD works on a 32 KiB thread stack; ReadFD needs its
// 64 KiB spill area on top of that.
TEST(BufferStack, CallsRunOnASmallThreadStack) {
  const vantix_test::ScratchDir dir;
  const std::string path = dir.Write("f", "file text");
  // Overrunning a stack kills the process, so the calls run in a child and a crash shows as a
  // nonzero rc. Codes 10 to 14 tell which check failed.
  const int rc = vantix_test::RunInChild([&path] {
    std::string fromFile, formatted, written;
    int found = 0, spilled = 0;
    const bool ran = vantix_test::RunOnSmallStack(32 * 1024, [&] {
      Buffer b;
      // This array lies on the small stack too and takes 1 KiB of the 32.
      char msg[1024];
      if (ReadBufferFromFile(path.c_str(), b, 1024, msg)) fromFile = b.c_str();
      Buffer f;
      f.Printf("%s-%d-%.1f", "x", 42, 1.5);
      f.PrintString(std::string("a\0\n", 3));
      // The text and the index are taken before WriteFD below consumes the bytes, after which
      // neither would find them.
      formatted = f.AsString();
      found = f.IndexOf("42", 2);
      int fds[2];
      if (::pipe(fds) == 0) {
        int err = 0;
        if (f.WriteFD(fds[1], err) > 0) {
          char got[64] = {0};
          written.assign(got, static_cast<size_t>(::read(fds[0], got, sizeof(got))));
        }
        ::close(fds[0]);
        ::close(fds[1]);
      }
    });
    // 64 KiB for the spill area plus the same 32 KiB as above. The 10000 bytes exceed a new
    // buffer's 4096, so the spill area is really used.
    const bool ranReadFD = vantix_test::RunOnSmallStack((64 + 32) * 1024, [&] {
      int fds[2];
      if (::pipe(fds) != 0) return;
      const std::string data = Bytes(10000);
      if (::write(fds[1], data.data(), data.size()) == 10000) {
        Buffer b;
        int err = 0;
        spilled = b.ReadFD(fds[0], err);
      }
      ::close(fds[0]);
      ::close(fds[1]);
    });
    // Printf gives x-42-1.5, with "42" at index 2, and PrintString adds the quoted part, in which
    // the zero byte becomes \x00 and the newline \n.
    const std::string expected = "x-42-1.5\"a\\x00\\n\"";
    if (!ran || !ranReadFD) return 10;
    if (fromFile != "file text") return 11;
    if (formatted != expected || written != expected) return 12;
    if (found != 2) return 13;
    return spilled == 10000 ? 0 : 14;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vantix
