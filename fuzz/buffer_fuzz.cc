// Buffer under random sequences of operations, against a model: the bytes
// written since the last Clear (consumed and readable), the read index and
// the capacity by the growth rule (4096 first, doubling until the append
// fits, never shrinking). Descriptor reads and writes go through one
// non-blocking pipe. Appends may take their source from the buffer itself
// (Write of its own bytes, Printf of c_str() or of slices of the block):
// what they append is the content as it was before the call. An input
// that would pass kMaxContent starts over with a new Buffer, which bounds
// the capacity too: Clear keeps the block, and c_str() of a full block
// doubles it, so "fill, c_str(), clear" would double it without end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include <vantix/buffer.h>

#include "fuzz_check.h"

namespace {

constexpr size_t kFirstCapacity = 4096;
constexpr size_t kSpill = 65536;
// Keeps each input cheap: an append that would pass this starts over first.
constexpr size_t kMaxContent = 1 << 17;

struct Model {
  std::string block;  // bytes [0, write index)
  size_t read = 0;
  size_t capacity = kFirstCapacity;

  size_t write() const { return block.size(); }
  size_t room() const { return capacity - write(); }
  std::string_view readable() const { return std::string_view(block).substr(read); }

  void Reserve(size_t n) {
    if (room() >= n) return;
    size_t c = capacity != 0 ? capacity : kFirstCapacity;
    while (c < write() + n) c *= 2;
    capacity = c;
  }
  void Append(const std::string& bytes) {
    Reserve(bytes.size());
    block += bytes;
  }
};

void CheckIndexes(const vantix::Buffer& buf, const Model& m) {
  FUZZ_CHECK_EQ(buf.Capacity(), m.capacity);
  FUZZ_CHECK_EQ(buf.GetWriteIndex(), m.write());
  FUZZ_CHECK_EQ(buf.ReadableBytes(), m.write() - m.read);
  FUZZ_CHECK_EQ(buf.WriteableBytes(), m.room());
  FUZZ_CHECK_EQ(buf.Readable(), m.write() > m.read);
  FUZZ_CHECK_EQ(buf.Writeable(), m.room() > 0);
  FUZZ_CHECK_EQ(buf.GetRawBuffer() == nullptr, m.capacity == 0);
}

// The block's bytes [from, write index) against the model's.
void CheckBytes(const vantix::Buffer& buf, const Model& m, size_t from) {
  if (from >= m.write()) return;
  const std::string_view actual(buf.GetRawBuffer() + from, m.write() - from);
  FUZZ_CHECK_EQ(actual, std::string_view(m.block).substr(from));
}

// The escapes of PrintString, one table row per kind of byte.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out += static_cast<char>(c);
        } else {
          char hex[5];
          std::snprintf(hex, sizeof(hex), "\\x%02x", c);
          out += hex;
        }
    }
  }
  return out + "\"";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // uppercase is not what PrintString writes
}

// Reads a quoted text back; false if it is not one whole quoted text.
bool Unquote(const std::string& q, std::string& out) {
  out.clear();
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  for (size_t k = 1; k + 1 < q.size(); ++k) {
    const char c = q[k];
    if (c != '\\') {
      if (c == '"' || c < 0x20 || c > 0x7E) return false;
      out += c;
      continue;
    }
    if (++k + 1 >= q.size()) return false;
    switch (q[k]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        if (k + 3 >= q.size()) return false;
        const int hi = HexDigit(q[k + 1]);
        const int lo = HexDigit(q[k + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        k += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

template <typename... Args>
std::string Formatted(const char* fmt, Args... args) {
  const int length = std::snprintf(nullptr, 0, fmt, args...);
  FUZZ_CHECK(length >= 0);
  std::vector<char> text(static_cast<size_t>(length) + 1);
  std::snprintf(text.data(), text.size(), fmt, args...);
  return std::string(text.data(), static_cast<size_t>(length));
}

struct Pipe {
  int rd = -1;
  int wr = -1;
  Pipe() {
    int fds[2];
    FUZZ_CHECK(pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0);
    rd = fds[0];
    wr = fds[1];
  }
  std::string Drain() const {
    std::string out;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(rd, chunk, sizeof(chunk));
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    return out;
  }
  size_t Fill(const std::string& bytes) const {
    const ssize_t n = write(wr, bytes.data(), bytes.size());
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
};

const Pipe& ThePipe() {
  static const Pipe pipe;
  return pipe;
}

class Session {
 public:
  explicit Session(FuzzedDataProvider& in) : in_(in) {}

  void Run() {
    for (int step = 0; step < 200 && in_.remaining_bytes() > 0; ++step) {
      switch (in_.ConsumeIntegralInRange<int>(0, 16)) {
        case 0: WriteBytes(in_.ConsumeRandomLengthString(300)); break;
        case 1: WriteFill(); break;
        case 2: Printf(); break;
        case 3: PrintString(); break;
        case 4: Clear(); break;
        case 5: CStr(); break;
        case 6: FUZZ_CHECK_EQ(buf_.AsString(), m_.readable()); break;
        case 7: IndexOfReadable(); break;
        case 8: IndexOfRange(); break;
        case 9: WriteFD(); break;
        case 10: ReadFD(); break;
        case 11: Ensure(); break;
        case 12: Move(); break;
        case 13: FillBlock(); break;
        case 14: WriteBytes(std::string()); break;
        case 15: WriteOwnBytes(); break;
        case 16: PrintfOwnBytes(); break;
      }
      CheckIndexes(buf_, m_);
    }
    CheckBytes(buf_, m_, 0);
    FUZZ_CHECK_EQ(buf_.AsString(), m_.readable());
  }

 private:
  // A new buffer and model, capacity 4096 again.
  void StartOver() {
    buf_ = vantix::Buffer();
    m_ = Model();
  }

  // Starts over when appending `more` bytes would pass kMaxContent.
  void StartOverIfPast(size_t more) {
    if (m_.write() + more > kMaxContent) StartOver();
  }

  void WriteBytes(const std::string& bytes) {
    StartOverIfPast(bytes.size());
    const size_t before = m_.write();
    FUZZ_CHECK_EQ(buf_.Write(bytes.data(), bytes.size()), static_cast<int>(bytes.size()));
    m_.Append(bytes);
    CheckIndexes(buf_, m_);
    CheckBytes(buf_, m_, before);
  }

  void WriteFill() {
    const size_t len = in_.ConsumeIntegralInRange<size_t>(0, 70000);
    WriteBytes(std::string(len, in_.ConsumeIntegral<char>()));
  }

  // Leaves the block exactly full: no room for c_str()'s terminator.
  void FillBlock() {
    if (m_.capacity > kMaxContent) StartOver();
    WriteBytes(std::string(m_.room(), 'f'));
  }

  void Printf() {
    const std::string s = in_.ConsumeRandomLengthString(100);
    const int number = in_.ConsumeIntegral<int>();
    // Widths reach past the room of a fresh block to force the second try.
    const int width = in_.ConsumeIntegralInRange<int>(0, 20000);
    const unsigned long big = in_.ConsumeIntegral<unsigned long>();
    StartOverIfPast(static_cast<size_t>(width) + s.size() + 64);

    std::string expected;
    int result = 0;
    switch (in_.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        expected = Formatted("%s", s.c_str());
        result = buf_.Printf("%s", s.c_str());
        break;
      case 1:
        expected = Formatted("%d|%x", number, static_cast<unsigned>(number));
        result = buf_.Printf("%d|%x", number, static_cast<unsigned>(number));
        break;
      case 2:
        expected = Formatted("%*s", width, s.c_str());
        result = buf_.Printf("%*s", width, s.c_str());
        break;
      case 3:  // a zero byte is content like any other
        expected = Formatted("<%c>", number & 0xff);
        result = buf_.Printf("<%c>", number & 0xff);
        break;
      case 4:
        expected = Formatted("%.*s", width, s.c_str());
        result = buf_.Printf("%.*s", width, s.c_str());
        break;
      case 5:
        expected = Formatted("pid:%lu,bin:%s,ppid:%-*lu", big, s.c_str(), width, big);
        result = buf_.Printf("pid:%lu,bin:%s,ppid:%-*lu", big, s.c_str(), width, big);
        break;
    }
    Printed(expected, result);
  }

  // Printf appended `expected` and returned `result`.
  void Printed(const std::string& expected, int result) {
    const size_t before = m_.write();
    // 64 bytes of room first; if the text and its terminator do not fit
    // what is there then, room for twice the text.
    m_.Reserve(64);
    if (expected.size() >= m_.room()) m_.Reserve(2 * expected.size());
    m_.block += expected;
    FUZZ_CHECK_EQ(result, static_cast<int>(expected.size()));
    CheckIndexes(buf_, m_);
    CheckBytes(buf_, m_, before);
    FUZZ_CHECK_EQ(buf_.GetRawBuffer()[buf_.GetWriteIndex()], '\0');
  }

  // A slice [at, at + len) of the bytes written so far, consumed ones
  // included; false when there are none.
  bool OwnSlice(size_t& at, size_t& len) {
    if (m_.write() == 0) return false;
    at = in_.ConsumeIntegralInRange<size_t>(0, m_.write() - 1);
    len = in_.ConsumeIntegralInRange<size_t>(0, m_.write() - at);
    return true;
  }

  // The source lies in the block that the append may replace.
  void WriteOwnBytes() {
    size_t at = 0, len = 0;
    if (!OwnSlice(at, len) || m_.write() + len > kMaxContent) return;
    const std::string bytes = m_.block.substr(at, len);
    const size_t before = m_.write();
    FUZZ_CHECK_EQ(buf_.Write(buf_.GetRawBuffer() + at, len), static_cast<int>(len));
    m_.Append(bytes);
    CheckIndexes(buf_, m_);
    CheckBytes(buf_, m_, before);
  }

  // Arguments that point into the buffer: the text c_str() gives (which
  // ends where the appended text begins), or slices of the block read with
  // a precision. A %s stops at a zero byte.
  void PrintfOwnBytes() {
    const auto upToZero = [](std::string_view s) { return std::string(s.substr(0, s.find('\0'))); };
    std::string expected;
    int result = 0;
    switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: {
        if (m_.capacity == 0) return;  // c_str() is then no text of the block
        expected = "<" + upToZero(m_.readable()) + ">";
        if (m_.write() + expected.size() > kMaxContent) return;
        const char* text = buf_.c_str();
        m_.Reserve(1);  // a full block grows for the terminator
        FUZZ_CHECK(text != nullptr);
        result = buf_.Printf("<%s>", text);
        break;
      }
      case 1: {
        size_t at = 0, len = 0;
        if (!OwnSlice(at, len)) return;
        expected = upToZero(std::string_view(m_.block).substr(at, len));
        if (m_.write() + expected.size() > kMaxContent) return;
        result = buf_.Printf("%.*s", static_cast<int>(len), buf_.GetRawBuffer() + at);
        break;
      }
      case 2: {
        size_t at1 = 0, len1 = 0, at2 = 0, len2 = 0;
        if (!OwnSlice(at1, len1) || !OwnSlice(at2, len2)) return;
        const std::string_view block(m_.block);
        expected = upToZero(block.substr(at1, len1)) + "|" + upToZero(block.substr(at2, len2));
        if (m_.write() + expected.size() > kMaxContent) return;
        result = buf_.Printf("%.*s|%.*s", static_cast<int>(len1), buf_.GetRawBuffer() + at1,
                             static_cast<int>(len2), buf_.GetRawBuffer() + at2);
        break;
      }
    }
    Printed(expected, result);
  }

  void PrintString() {
    const std::string s = in_.ConsumeRandomLengthString(200);
    StartOverIfPast(4 * s.size() + 2);
    const size_t before = m_.write();
    const size_t result = buf_.PrintString(s);
    m_.Append(Quoted(s));
    FUZZ_CHECK_EQ(result, m_.write() - m_.read);
    CheckIndexes(buf_, m_);
    CheckBytes(buf_, m_, before);
    std::string decoded;
    const std::string appended(buf_.GetRawBuffer() + before, buf_.GetWriteIndex() - before);
    FUZZ_CHECK(Unquote(appended, decoded));
    FUZZ_CHECK_EQ(decoded, s);
  }

  void Clear() {
    buf_.Clear();
    m_.block.clear();
    m_.read = 0;
  }

  void CStr() {
    const char* text = buf_.c_str();
    FUZZ_CHECK(text != nullptr);
    if (m_.capacity == 0) {
      FUZZ_CHECK_EQ(*text, '\0');
      return;
    }
    // A full block grows by the usual rule to hold the terminator.
    m_.Reserve(1);
    CheckIndexes(buf_, m_);
    FUZZ_CHECK(text == buf_.GetRawBuffer() + m_.read);
    const size_t n = m_.write() - m_.read;
    FUZZ_CHECK_EQ(std::string_view(text, n), m_.readable());
    FUZZ_CHECK_EQ(text[n], '\0');
  }

  // A needle that often occurs: a slice of the block, or bytes of the input.
  std::string Needle() {
    if (in_.ConsumeBool() && m_.write() > 0) {
      const size_t at = in_.ConsumeIntegralInRange<size_t>(0, m_.write() - 1);
      const size_t len = in_.ConsumeIntegralInRange<size_t>(0, 16);
      std::string needle = m_.block.substr(at, len);
      if (in_.ConsumeBool() && !needle.empty()) needle.back() ^= 1;
      return needle;
    }
    return in_.ConsumeRandomLengthString(8);
  }

  static int Expected(const std::string& block, const std::string& needle, size_t start,
                      size_t end) {
    if (needle.empty() || end > block.size() || end < start || end - start < needle.size())
      return -1;
    const size_t at = block.find(needle, start);
    if (at == std::string::npos || at + needle.size() > end) return -1;
    return static_cast<int>(at);
  }

  void IndexOfReadable() {
    if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) {
      FUZZ_CHECK_EQ(buf_.IndexOf(nullptr, 1), -1);
      return;
    }
    const std::string needle = Needle();
    FUZZ_CHECK_EQ(buf_.IndexOf(needle.data(), needle.size()),
                  Expected(m_.block, needle, m_.read, m_.write()));
  }

  void IndexOfRange() {
    const std::string needle = Needle();
    size_t start = in_.ConsumeIntegralInRange<size_t>(0, m_.write() + 8);
    size_t end = in_.ConsumeIntegralInRange<size_t>(0, m_.write() + 8);
    // Bounds near the top of size_t, where start + len wraps around.
    if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) start = SIZE_MAX - start;
    if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) end = SIZE_MAX - end;
    FUZZ_CHECK_EQ(buf_.IndexOf(needle.data(), needle.size(), start, end),
                  Expected(m_.block, needle, start, end));
  }

  void WriteFD() {
    const Pipe& pipe = ThePipe();
    int err = 12345;
    const size_t readable = m_.write() - m_.read;
    if (readable == 0 || in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
      // Nothing to write is no call at all; a bad descriptor changes nothing.
      const int n = buf_.WriteFD(readable == 0 ? pipe.wr : -1, err);
      FUZZ_CHECK_EQ(n, readable == 0 ? 0 : -1);
      FUZZ_CHECK_EQ(err, readable == 0 ? 12345 : EBADF);
      return;
    }
    const int n = buf_.WriteFD(pipe.wr, err);
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= readable);
    // The empty pipe takes a small write whole.
    if (readable <= PIPE_BUF) FUZZ_CHECK_EQ(static_cast<size_t>(n), readable);
    FUZZ_CHECK_EQ(pipe.Drain(), m_.readable().substr(0, static_cast<size_t>(n)));
    m_.read += static_cast<size_t>(n);
  }

  void ReadFD() {
    const Pipe& pipe = ThePipe();
    std::string bytes = in_.ConsumeRandomLengthString(300);
    if (in_.ConsumeBool()) bytes.append(in_.ConsumeIntegralInRange<size_t>(0, 70000), 'r');
    StartOverIfPast(bytes.size());
    const size_t queued = pipe.Fill(bytes);
    bytes.resize(queued);
    int err = 0;
    const int n = buf_.ReadFD(pipe.rd, err);
    if (queued == 0) {
      FUZZ_CHECK_EQ(n, -1);
      FUZZ_CHECK_EQ(err, EAGAIN);
      return;
    }
    // One readv: the writable room, plus the spill area when the room is
    // no larger than it; a pipe gives all it holds up to that.
    const size_t room = m_.room();
    const size_t limit = room <= kSpill ? room + kSpill : room;
    const size_t got = std::min(queued, limit);
    FUZZ_CHECK_EQ(n, static_cast<int>(got));
    const size_t before = m_.write();
    m_.Append(bytes.substr(0, got));
    CheckIndexes(buf_, m_);
    CheckBytes(buf_, m_, before);
    pipe.Drain();
  }

  void Ensure() {
    const size_t n = in_.ConsumeIntegralInRange<size_t>(0, 70000);
    const bool zeroFill = in_.ConsumeBool();
    const size_t oldCapacity = m_.capacity;
    FUZZ_CHECK(buf_.EnsureWritableBytes(n, zeroFill));
    m_.Reserve(n);
    CheckIndexes(buf_, m_);
    if (zeroFill && m_.capacity != oldCapacity) {
      const std::string fresh(buf_.GetRawBuffer() + oldCapacity, m_.capacity - oldCapacity);
      FUZZ_CHECK(fresh.find_first_not_of('\0') == std::string::npos);
    }
  }

  void Move() {
    vantix::Buffer other(std::move(buf_));
    CheckIndexes(other, m_);
    FUZZ_CHECK_EQ(other.AsString(), m_.readable());
    if (in_.ConsumeBool()) {
      buf_ = std::move(other);
      return;
    }
    // The source is left with no block; its next append reserves again.
    m_ = Model();
    m_.capacity = 0;
  }

  FuzzedDataProvider& in_;
  vantix::Buffer buf_;
  Model m_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Session session(in);
  session.Run();
  // Nothing may be left in the pipe for the next input.
  FUZZ_CHECK(ThePipe().Drain().empty());
  return 0;
}
