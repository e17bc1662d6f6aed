// Buffer in memory: growth, appends (of its own bytes too), escapes,
// search and moves.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/buffer.h>

#include "support/buffer_append.h"
#include "support/emulation.h"
#include "support/test_bytes.h"

namespace vantix {
namespace {

using vantix_test::Append;
using vantix_test::Bytes;
using vantix_test::Text;

TEST(BufferTest, NewBufferHasAnEmpty4096ByteBlock) {
  Buffer b;
  EXPECT_NE(b.GetRawBuffer(), nullptr);
  EXPECT_EQ(b.Capacity(), 4096u);
  EXPECT_EQ(b.GetWriteIndex(), 0u);
  EXPECT_FALSE(b.Readable());
  EXPECT_TRUE(b.Writeable());
  EXPECT_EQ(b.ReadableBytes(), 0u);
  EXPECT_EQ(b.WriteableBytes(), 4096u);
  EXPECT_STREQ(b.c_str(), "");
  EXPECT_EQ(b.AsString(), "");
}

TEST(BufferTest, WriteGrowsByDoublingAtTheBoundaries) {
  struct Case {
    std::vector<size_t> writes;
    size_t capacity;
  };
  const Case cases[] = {
      {{4096}, 4096}, {{4095, 1}, 4096}, {{4096, 1}, 8192},           {{5000}, 8192},
      {{8192}, 8192}, {{8193}, 16384},   {{4000, 4000, 4000}, 16384}, {{100000}, 131072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    Buffer b;
    std::string expected;
    for (size_t n : c.writes) {
      const std::string piece = Bytes(n, expected.size());
      Append(b, piece);
      expected += piece;
    }
    EXPECT_EQ(b.Capacity(), c.capacity);
    EXPECT_EQ(b.GetWriteIndex(), expected.size());
    EXPECT_EQ(b.ReadableBytes(), expected.size());
    EXPECT_EQ(b.WriteableBytes(), c.capacity - expected.size());
    EXPECT_EQ(b.Writeable(), expected.size() < c.capacity);
    EXPECT_EQ(b.AsString(), expected);
  }
}

TEST(BufferTest, EnsureWritableBytesDoublesUntilTheRequestFits) {
  struct Case {
    size_t filled, n, capacity;
  };
  const Case cases[] = {
      {4000, 200, 8192}, {4096, 10000, 16384}, {0, 4096, 4096}, {0, 4097, 8192},
      {10, 4086, 4096},  {10, 4087, 8192},     {4096, 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filled << " + " << c.n);
    Buffer b;
    const std::string content = Bytes(c.filled);
    Append(b, content);
    const char* before = b.GetRawBuffer();
    ASSERT_TRUE(b.EnsureWritableBytes(c.n, false));
    EXPECT_EQ(b.Capacity(), c.capacity);
    EXPECT_GE(b.WriteableBytes(), c.n);
    EXPECT_EQ(b.GetRawBuffer() == before, c.capacity == 4096u);
    EXPECT_EQ(b.AsString(), content);
  }
}

TEST(BufferTest, ZeroFillClearsTheNewPartOfTheBlock) {
  Buffer b;
  Append(b, std::string(4096, 'x'));
  ASSERT_TRUE(b.EnsureWritableBytes(1, true));
  ASSERT_EQ(b.Capacity(), 8192u);
  const std::string tail(b.GetRawBuffer() + 4096, 4096);
  EXPECT_EQ(tail, std::string(4096, '\0'));
  EXPECT_EQ(b.AsString(), std::string(4096, 'x'));
}

TEST(BufferTest, SizesThatWouldOverflowFailAndChangeNothing) {
  Buffer b;
  Append(b, "0123456789");
  const char* block = b.GetRawBuffer();
  // Write index + n wraps; doubling passes SIZE_MAX.
  for (size_t n : {SIZE_MAX, SIZE_MAX - 100, SIZE_MAX / 2 + 2}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(b.EnsureWritableBytes(n, false));
    EXPECT_EQ(b.GetRawBuffer(), block);
    EXPECT_EQ(b.Capacity(), 4096u);
    EXPECT_EQ(b.AsString(), "0123456789");
  }
  // The int result cannot carry such a length; nothing may be appended.
  EXPECT_EQ(b.Write(block, static_cast<size_t>(INT_MAX) + 1), -1);
  EXPECT_EQ(b.Capacity(), 4096u);
  EXPECT_EQ(b.AsString(), "0123456789");
}

TEST(BufferTest, EmptyWriteChangesNothing) {
  Buffer b;
  Append(b, "ab");
  EXPECT_EQ(b.Write(nullptr, 0), 0);
  EXPECT_EQ(b.Write("zz", 0), 0);
  EXPECT_EQ(b.GetWriteIndex(), 2u);
  EXPECT_EQ(b.Capacity(), 4096u);
  EXPECT_EQ(b.AsString(), "ab");
}

TEST(BufferTest, ClearKeepsTheBlockAndRestartsAtIndexZero) {
  Buffer b;
  Append(b, Bytes(5000));
  const char* block = b.GetRawBuffer();
  b.Clear();
  EXPECT_EQ(b.ReadableBytes(), 0u);
  EXPECT_EQ(b.GetWriteIndex(), 0u);
  EXPECT_EQ(b.Capacity(), 8192u);
  EXPECT_EQ(b.GetRawBuffer(), block);
  Append(b, "xy");
  EXPECT_EQ(std::string(b.GetRawBuffer(), 2), "xy");
  EXPECT_EQ(b.AsString(), "xy");
}

TEST(BufferTest, AdvanceWriteIndexTakesBytesPlacedDirectly) {
  Buffer b;
  std::memcpy(b.GetRawBuffer(), "hello", 5);
  b.AdvanceWriteIndex(5);
  EXPECT_EQ(b.AsString(), "hello");
  b.AdvanceWriteIndex(-2);
  EXPECT_EQ(b.AsString(), "hel");
}

TEST(BufferTest, AsStringKeepsZeroBytesWhileCStrStopsAtThem) {
  Buffer b;
  Append(b, std::string("a\0b", 3));
  EXPECT_EQ(b.AsString(), std::string("a\0b", 3));
  EXPECT_STREQ(b.c_str(), "a");
  EXPECT_EQ(b.ReadableBytes(), 3u);
}

TEST(BufferTest, CStrOfAFullBlockGrowsForTheTerminator) {
  Buffer b;
  Append(b, std::string(4096, 'x'));
  ASSERT_FALSE(b.Writeable());
  const char* text = b.c_str();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::strlen(text), 4096u);
  EXPECT_EQ(b.Capacity(), 8192u);
  EXPECT_EQ(b.GetWriteIndex(), 4096u);
  EXPECT_EQ(b.ReadableBytes(), 4096u);
}

TEST(BufferTest, PrintfFormatsANumberAndTerminatesInPlace) {
  Buffer b;
  EXPECT_EQ(b.Printf("%d", 42), 2);
  EXPECT_EQ(b.ReadableBytes(), 2u);
  EXPECT_EQ(b.GetRawBuffer()[b.GetWriteIndex()], '\0');
  EXPECT_STREQ(b.c_str(), "42");
  EXPECT_EQ(b.Printf("/proc/%d/%s", 7, "stat"), 12);
  EXPECT_EQ(b.AsString(), "42/proc/7/stat");
}

// Printf needs room for the text and its terminator: 64 bytes before the
// first attempt, twice the length before the second.
TEST(BufferTest, PrintfGrowsWhenTextAndTerminatorDoNotFit) {
  struct Case {
    size_t filled, text, capacity;
  };
  const Case cases[] = {
      {4090, 1, 8192},   // fewer than 64 bytes free before formatting
      {4032, 63, 4096},  // exactly 64 free: text and terminator fit
      {4032, 64, 8192},  // the terminator needs one byte more
      {4000, 95, 4096},  //
      {4000, 96, 8192},  //
      {0, 5000, 16384},  // second attempt reserves 2 x 5000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filled << " + " << c.text);
    Buffer b;
    const std::string prefix = Bytes(c.filled);
    const std::string text(c.text, 'p');
    Append(b, prefix);
    EXPECT_EQ(b.Printf("%s", text.c_str()), static_cast<int>(c.text));
    EXPECT_EQ(b.Capacity(), c.capacity);
    EXPECT_EQ(b.AsString(), prefix + text);
    ASSERT_TRUE(b.Writeable());
    EXPECT_EQ(b.GetRawBuffer()[b.GetWriteIndex()], '\0');
  }
}

TEST(BufferTest, PrintfThatCannotAppendReturnsMinusOneAndAppendsNothing) {
  struct Case {
    const char* what;
    int (*print)(Buffer&);
    bool formatsAGibibyte;  // seconds natively, a minute under emulation
  };
  const Case cases[] = {
      // No multibyte form for this wide character in the C locale.
      {"format error", [](Buffer& b) { return b.Printf("%ls", L"\x100"); }, false},
      // Twice its length, the room asked for, would leave the int range.
      {"piece of 2^30 bytes", [](Buffer& b) { return b.Printf("%*s", 1 << 30, ""); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.formatsAGibibyte && vantix_test::UnderEmulation()) {
      std::printf("not run under user-mode emulation: %s (formats 1 GiB)\n", c.what);
      continue;
    }
    Buffer b;
    Append(b, "keep");
    EXPECT_EQ(c.print(b), -1);
    EXPECT_EQ(b.AsString(), "keep");
    EXPECT_EQ(b.Capacity(), 4096u);
  }
}

// An append may take its source from the buffer itself, even when it grows
// the block: what is appended is the content as it was before the call,
// as std::string::append gives it.
TEST(BufferTest, AppendOfItsOwnBytesTakesThemAsTheyWere) {
  struct Case {
    const char* what;
    size_t filled;
    int (*append)(Buffer&);
    std::string (*appended)(const std::string& content);
  };
  const Case cases[] = {
      {"Write of all of a full block", 4096,
       [](Buffer& b) { return b.Write(b.GetRawBuffer(), b.ReadableBytes()); },
       [](const std::string& s) { return s; }},
      {"Write of 256 KiB", 256 * 1024,
       [](Buffer& b) { return b.Write(b.GetRawBuffer(), b.ReadableBytes()); },
       [](const std::string& s) { return s; }},
      {"Write of a slice that outgrows the block", 5000,
       [](Buffer& b) { return b.Write(b.GetRawBuffer() + 5, 4000); },
       [](const std::string& s) { return s.substr(5, 4000); }},
      {"Printf of c_str(), fits", 100, [](Buffer& b) { return b.Printf("<%s>", b.c_str()); },
       [](const std::string& s) { return "<" + s + ">"; }},
      {"Printf of c_str(), formatted again after growing", 3000,
       [](Buffer& b) { return b.Printf("%s", b.c_str()); }, [](const std::string& s) { return s; }},
      {"Printf of c_str(), grown before formatting", 4090,
       [](Buffer& b) { return b.Printf("%s", b.c_str()); }, [](const std::string& s) { return s; }},
      {"Printf of two slices", 3000,
       [](Buffer& b) {
         return b.Printf("%.*s|%.*s", 10, b.GetRawBuffer() + 5, 3000, b.GetRawBuffer());
       },
       [](const std::string& s) { return s.substr(5, 10) + "|" + s; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer b;
    const std::string content = Text(c.filled);
    Append(b, content);
    const std::string appended = c.appended(content);
    EXPECT_EQ(c.append(b), static_cast<int>(appended.size()));
    EXPECT_EQ(b.AsString(), content + appended);
  }
}

TEST(BufferTest, PrintStringEscapesEveryClassOfByte) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {std::string("a\"\n\xff", 4), R"("a\"\n\xff")"},
      {"\x07\x08\x09\x0a\x0d", R"("\a\b\t\n\r")"},
      {"\\", R"("\\")"},
      {std::string(1, '\0'), R"("\x00")"},
      {"\x06\x0b\x0c\x0e\x1f", R"("\x06\x0b\x0c\x0e\x1f")"},
      {"\x7f\x80\xab\xff", R"("\x7f\x80\xab\xff")"},
      {" ~AZaz09!'", R"(" ~AZaz09!'")"},
      {std::string("ab\0cd\tef", 8), R"("ab\x00cd\tef")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Buffer b;
    EXPECT_EQ(b.PrintString(c.in), c.out.size());
    EXPECT_EQ(b.AsString(), c.out);
  }
}

TEST(BufferTest, PrintStringReturnsTheWholeReadableCount) {
  Buffer b;
  Append(b, "xyz");
  EXPECT_EQ(b.PrintString("a\n"), 8u);
  EXPECT_EQ(b.AsString(), "xyz\"a\\n\"");
}

TEST(BufferTest, PrintStringGrowsAcrossTheBlockBoundary) {
  Buffer b;
  const std::string prefix(4090, '.');
  Append(b, prefix);
  const std::string in = Bytes(3000);
  Buffer whole;
  const size_t quoted = whole.PrintString(in);
  EXPECT_EQ(b.PrintString(in), prefix.size() + quoted);
  EXPECT_EQ(b.AsString(), prefix + whole.AsString());
}

TEST(BufferTest, IndexOfSearchesARangeOfTheBlock) {
  struct Case {
    const char* needle;
    size_t start, end;
    int index;
  };
  const Case cases[] =
      {
          {"lo", 0, 5, 3},      {"o", 0, 5, 4},   {"l", 0, 5, 2},
          {"l", 3, 5, 3},       {"he", 0, 5, 0},  {"hello", 0, 5, 0},
          {"lo", 0, 4, -1},  // would run past the end of the range
          {"hel", 0, 2, -1},    {"lo", 4, 5, -1}, {"xyz", 0, 5, -1},
          {"lx", 0, 5, -1},      // candidates whose first byte matches only
          {"hellox", 0, 5, -1},  // longer than the content
          {"o", 0, 6, -1},       // end past the write index
          {"l", 4, 3, -1},       // end before start
      };
  Buffer b;
  Append(b, "hello");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.needle << " in [" << c.start << "," << c.end << ")");
    EXPECT_EQ(b.IndexOf(c.needle, std::strlen(c.needle), c.start, c.end), c.index);
  }
}

TEST(BufferTest, IndexOfFindsEveryOccurrenceOfTheReadableBytes) {
  struct Case {
    std::string haystack, needle;
    int index;
  };
  const Case cases[] = {
      {"hello", "lo", 3},
      {"aab", "ab", 1},
      {"aaab", "aab", 1},
      {"abababc", "ababc", 2},
      {std::string("a\0b\0c", 5), std::string("\0c", 2), 3},
      {std::string("a\0b\0c", 5), std::string("\0d", 2), -1},
      {"abc", "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.haystack);
    Buffer b;
    Append(b, c.haystack);
    EXPECT_EQ(b.IndexOf(c.needle.data(), c.needle.size()), c.index);
  }
  Buffer b;
  Append(b, "abc");
  EXPECT_EQ(b.IndexOf(nullptr, 1), -1);
  EXPECT_EQ(b.IndexOf(nullptr, 1, 0, 3), -1);
}

// A match whose index the int result cannot hold is not found, rather than
// reported as a wrong (wrapped, negative) index. The block is 4 GiB of
// address space, but only the page around INT_MAX is ever touched.
TEST(BufferTest, IndexOfPastIntMaxIsNotFound) {
  constexpr size_t kIntMax = static_cast<size_t>(INT_MAX);
  constexpr size_t kTail = 4096;
  Buffer b;
  if (!b.EnsureWritableBytes(kIntMax + 1 + kTail, false)) {
    GTEST_SKIP() << "cannot reserve 4 GiB of address space for the block";
  }
  b.AdvanceWriteIndex(INT_MAX);
  b.AdvanceWriteIndex(static_cast<int>(kTail + 1));
  const size_t from = kIntMax - 100;
  const size_t end = b.GetWriteIndex();
  struct Case {
    size_t at;     // where the needle is placed
    size_t start;  // where the search starts
    int index;
  };
  const Case cases[] = {
      {kIntMax - 1, from, INT_MAX - 1}, {kIntMax, from, INT_MAX},  // the last index an int holds
      {kIntMax + 1, from, -1},          {kIntMax + 1000, from, -1}, {kIntMax + 1, kIntMax + 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "needle at " << c.at);
    std::memset(b.GetRawBuffer() + from, '.', end - from);
    std::memcpy(b.GetRawBuffer() + c.at, "ab", 2);
    EXPECT_EQ(b.IndexOf("ab", 2, c.start, end), c.index);
  }
}

TEST(BufferTest, MoveHandsTheBlockOver) {
  // By construction or by assignment alike: the target takes the block as
  // it is; the source is left with no block and nothing readable, and its
  // next append reserves a new block.
  struct Case {
    const char* how;
    Buffer (*move)(Buffer& source);
  } cases[] = {
      {"construction", [](Buffer& source) { return Buffer(std::move(source)); }},
      {"assignment",
       [](Buffer& source) {
         Buffer target;  // its own block is released (a leak checker sees it)
         target = std::move(source);
         return target;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Buffer source;
    Append(source, Bytes(5000));
    const char* block = source.GetRawBuffer();

    const Buffer target = c.move(source);
    EXPECT_EQ(target.GetRawBuffer(), block);
    EXPECT_EQ(target.Capacity(), 8192u);
    EXPECT_EQ(target.AsString(), Bytes(5000));
    EXPECT_EQ(source.GetRawBuffer(), nullptr);
    EXPECT_EQ(source.Capacity(), 0u);
    EXPECT_EQ(source.GetWriteIndex(), 0u);
    EXPECT_EQ(source.ReadableBytes(), 0u);
    EXPECT_STREQ(source.c_str(), "");

    Append(source, "again");
    EXPECT_EQ(source.Capacity(), 4096u);
    EXPECT_EQ(source.AsString(), "again");
  }

  Buffer b;
  Append(b, "self");
  Buffer& self = b;
  b = std::move(self);
  EXPECT_EQ(b.AsString(), "self");
}

TEST(BufferTest, HasWrittenTakesBytesPlacedAtTheWriteIndexAsContent) {
  struct Case {
    size_t before;  // bytes appended first
    size_t placed;  // bytes then written straight into the writable area
  };
  const Case cases[] = {{0, 0}, {0, 5}, {3, 7}, {0, 4096}, {2, 4094}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.placed);
    Buffer b;
    const std::string before = Bytes(c.before);
    const std::string placed = Bytes(c.placed, 7);
    Append(b, before);
    std::memcpy(b.GetRawBuffer() + b.GetWriteIndex(), placed.data(), placed.size());
    b.HasWritten(placed.size());
    EXPECT_EQ(b.AsString(), before + placed);
    EXPECT_EQ(b.Capacity(), 4096u);
    EXPECT_EQ(b.WriteableBytes(), 4096u - c.before - c.placed);
    Append(b, "z");  // the next append goes after the placed bytes
    EXPECT_EQ(b.AsString(), before + placed + "z");
  }
}

}  // namespace
}  // namespace vantix
