// Allocation failures. This program is linked with -Wl,--wrap=malloc, so
// every malloc call of the library (linked statically into it) comes here
// and can be told to fail.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <vantix/buffer.h>

#include "support/buffer_append.h"
#include "support/pipe.h"
#include "support/test_bytes.h"

namespace {
// Makes chosen malloc calls of the library fail and checks what a Buffer keeps when it cannot get
// a block. A test sets this counter through FailNext, __wrap_malloc takes one off for each call it
// refuses, and a counter back at zero shows that the failure was really reached. The counter is
// shared by the whole process, so a wrapped malloc between FailNext and the call under test would
// use up the failure meant for it.
std::atomic<int> gFailures{0};
}  // namespace

extern "C" void* __real_malloc(size_t size);
extern "C" void* __wrap_malloc(size_t size) {
  if (gFailures.load() > 0) {
    gFailures.fetch_sub(1);
    errno = ENOMEM;
    return nullptr;
  }
  // The linker binds this name to the real malloc; a plain malloc call here would come back to
  // __wrap_malloc and recurse.
  return __real_malloc(size);
}

namespace vantix {
namespace {

using vantix_test::Append;
using vantix_test::Bytes;

class BufferAllocTest : public testing::Test {
 protected:
  // A test that stops early may leave failures pending, which would hit the next test's
  // allocations.
  void TearDown() override { gFailures = 0; }
  static void FailNext(int calls) { gFailures = calls; }
};

TEST_F(BufferAllocTest, TheWrapIsInPlace) {
  Buffer b;
  Append(b, std::string(4096, 'x'));
  FailNext(1);
  EXPECT_EQ(b.Write("y", 1), -1);
  EXPECT_EQ(gFailures.load(), 0) << "the library's malloc was not wrapped";
}

TEST_F(BufferAllocTest, FailedGrowthLeavesTheBufferAsItWas) {
  struct Case {
    const char* what;
    size_t filled;
    bool (*grow)(Buffer&);
    size_t grown;  // the capacity once memory is back
  };
  // The rows with 4096 bytes start with a full block, so a single extra byte, or the terminator of
  // c_str, already needs a larger one.
  const Case cases[] = {
      {"EnsureWritableBytes", 4096, [](Buffer& b) { return b.EnsureWritableBytes(1, false); },
       8192},
      {"EnsureWritableBytes zero-filled", 4096,
       [](Buffer& b) { return b.EnsureWritableBytes(100, true); }, 8192},
      {"Write", 4096, [](Buffer& b) { return b.Write("abc", 3) >= 0; }, 8192},
      {"Printf", 4096, [](Buffer& b) { return b.Printf("%d", 42) >= 0; }, 8192},
      // The first attempt finds room but not enough; the growth for the
      // second one fails.
      {"Printf, second attempt", 100,
       [](Buffer& b) { return b.Printf("%s", std::string(5000, 'p').c_str()) >= 0; }, 16384},
      {"c_str", 4096, [](Buffer& b) { return b.c_str() != nullptr; }, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = Bytes(c.filled);
    Buffer b;
    Append(b, content);
    // The same address after the failure shows that the old block was neither moved nor replaced.
    const char* block = b.GetRawBuffer();
    FailNext(1);
    EXPECT_FALSE(c.grow(b));
    EXPECT_EQ(gFailures.load(), 0) << "no growth was tried";
    EXPECT_EQ(b.GetRawBuffer(), block);
    EXPECT_EQ(b.Capacity(), 4096u);
    EXPECT_EQ(b.AsString(), content);
    // Once memory is back the same call succeeds.
    EXPECT_TRUE(c.grow(b));
    EXPECT_EQ(b.Capacity(), c.grown);
  }
}

TEST_F(BufferAllocTest, BufferWithoutABlockReservesOnTheNextAppend) {
  // Set before the constructor runs, so it is the buffer's first block that cannot be had.
  FailNext(1);
  Buffer b;
  EXPECT_EQ(b.GetRawBuffer(), nullptr);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_FALSE(b.Writeable());
  EXPECT_EQ(b.WriteableBytes(), 0u);
  EXPECT_STREQ(b.c_str(), "");
  EXPECT_EQ(b.AsString(), "");
  EXPECT_EQ(b.IndexOf("a", 1), -1);
  int err = 0;
  EXPECT_EQ(b.WriteFD(-1, err), 0);

  struct Case {
    const char* what;
    void (*append)(Buffer&);
    std::string content;
    size_t capacity;
  };
  const Case cases[] = {
      {"Write", [](Buffer& x) { x.Write("ab", 2); }, "ab", 4096},
      {"large Write", [](Buffer& x) { x.Write(std::string(5000, 'w').data(), 5000); },
       std::string(5000, 'w'), 8192},
      {"Printf", [](Buffer& x) { x.Printf("%d", 42); }, "42", 4096},
      {"PrintString", [](Buffer& x) { x.PrintString("a"); }, "\"a\"", 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The constructor uses up this one failure; the append then finds malloc working and gets a
    // block sized for its content, such as 8192 for 5000 bytes.
    FailNext(1);
    Buffer empty;
    ASSERT_EQ(empty.Capacity(), 0u);
    c.append(empty);
    EXPECT_EQ(empty.AsString(), c.content);
    EXPECT_EQ(empty.Capacity(), c.capacity);
  }
}

TEST_F(BufferAllocTest, PrintStringLeavesOutOnlyThePiecesThatDoNotFit) {
  struct Case {
    std::string in, appended;
  };
  const Case cases[] = {
      {"abcdef", "\"ab"},  // a run of plain bytes is cut byte by byte
      {"\n", "\"\\n"},     // the closing quote has no room left
      {"\xff", "\"\""},    // the escape needs four bytes, the quote one
      {"a\xff"
       "b",
       "\"ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    Buffer b;
    // Leaves three bytes free in the 4096-byte block. In the last row the opening quote and the a
    // take two, the escape is skipped whole, and b takes the third, so the closing quote is
    // dropped.
    const std::string prefix(4093, '.');
    Append(b, prefix);
    // A high count, because more than one piece may ask for growth and none of them may get it.
    FailNext(1000);
    const size_t readable = b.PrintString(c.in);
    FailNext(0);
    EXPECT_EQ(readable, prefix.size() + c.appended.size());
    EXPECT_EQ(b.AsString(), prefix + c.appended);
    EXPECT_EQ(b.Capacity(), 4096u);
  }
}

TEST_F(BufferAllocTest, SpillGrowthFailureKeepsWhatFittedAndReportsENOMEM) {
  const vantix_test::Pipe p;
  const std::string data = Bytes(10000);
  ASSERT_EQ(::write(p.Writer(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  Buffer b;
  Append(b, "abc");
  int err = 0;
  FailNext(1);
  // The free room is 4096 - 3 = 4093 bytes and 5907 more need growth. So -1 does not mean an
  // unchanged buffer here: the bytes that fitted are readable.
  EXPECT_EQ(b.ReadFD(p.Reader(), err), -1);
  EXPECT_EQ(err, ENOMEM);
  EXPECT_EQ(b.Capacity(), 4096u);
  EXPECT_EQ(b.AsString(), "abc" + data.substr(0, 4093));
}

TEST_F(BufferAllocTest, FileReadWithoutRoomFailsWithENOMEM) {
  Buffer b;
  Append(b, "abc");
  char msg[1024] = "";
  FailNext(1);
  // A max above the free room needs a larger block first.
  EXPECT_FALSE(ReadBufferFromFile("/proc/self/stat", b, 8000, msg));
  EXPECT_EQ(std::string(msg), std::string("readn file[/proc/self/stat] fail[") +
                                  std::to_string(ENOMEM) + "," + std::strerror(ENOMEM) + "]");
  EXPECT_EQ(b.AsString(), "abc");

  FailNext(1);
  errno = 0;
  // Reading from -1 would give EBADF, so ENOMEM shows that the room for max is made before the
  // first read.
  EXPECT_EQ(ReadBufferFromFD(-1, b, 8000), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(b.AsString(), "abc");
}

}  // namespace
}  // namespace vantix
