// The buffer's block and its appends: growth, Write, Printf, PrintString,
// IndexOf; buffer.h is the contract.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <vantix/buffer.h>
#include <vantix/internal/hex_digits.h>

namespace vantix {

namespace {

constexpr size_t kInitialCapacity = 4096;
// Room asked for before the first formatting attempt; most short texts fit.
constexpr size_t kPrintfReserve = 64;

// The escape of one byte of PrintString, or null for a byte that is
// copied as it is.
const char* ShortEscape(unsigned char c) {
  switch (c) {
    case 0x07: return "\\a";
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0D: return "\\r";
    case 0x22: return "\\\"";
    case 0x5C: return "\\\\";
    default: return nullptr;
  }
}

// Out of line on purpose: seeing malloc followed by a memset of the block,
// GCC would allocate every block with calloc and zero even those that
// growth does not ask to clear.
__attribute__((noinline)) void ZeroFill(char* p, size_t n) { std::memset(p, 0, n); }

// isprint() in the C locale, without depending on the current locale.
bool IsPlain(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != 0x22 && c != 0x5C; }

// A heap block freed when the scope ends. An append keeps the block it
// began with in one: its source (Write's bytes, Printf's arguments) may
// lie there.
struct FreedAtEnd {
  char* block = nullptr;
  FreedAtEnd() = default;
  FreedAtEnd(const FreedAtEnd&) = delete;
  FreedAtEnd& operator=(const FreedAtEnd&) = delete;
  ~FreedAtEnd() { std::free(block); }
};

// One formatting attempt, on a fresh copy of the arguments so that the
// same ones can be formatted again.
__attribute__((format(printf, 3, 0))) int Format(char* place, size_t size, const char* fmt,
                                                 va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int length = std::vsnprintf(place, size, fmt, copy);
  va_end(copy);
  return length;
}

}  // namespace

Buffer::Buffer() : storage_(nullptr), capacity_(0), writeIndex_(0), readIndex_(0) {
  // A failure here is not reported: the next append reserves again.
  (void)EnsureWritableBytes(kInitialCapacity, false);
}

Buffer::~Buffer() { std::free(storage_); }

Buffer::Buffer(Buffer&& other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      writeIndex_(std::exchange(other.writeIndex_, 0)),
      readIndex_(std::exchange(other.readIndex_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    std::free(storage_);
    storage_ = std::exchange(other.storage_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    writeIndex_ = std::exchange(other.writeIndex_, 0);
    readIndex_ = std::exchange(other.readIndex_, 0);
  }
  return *this;
}

bool Buffer::EnsureWritableBytes(size_t n, bool zeroFill) { return Reserve(n, zeroFill); }

bool Buffer::Reserve(size_t n, bool zeroFill, char** retired) const {
  if (WriteableBytes() >= n) return true;
  if (n > SIZE_MAX - writeIndex_) return false;
  const size_t needed = writeIndex_ + n;
  size_t capacity = capacity_ != 0 ? capacity_ : kInitialCapacity;
  while (capacity < needed) {
    if (capacity > SIZE_MAX / 2) return false;
    capacity *= 2;
  }
  char* block = static_cast<char*>(std::malloc(capacity));
  if (block == nullptr) return false;
  // The old block is copied whole, so only the part after it needs zeros.
  const size_t kept = storage_ != nullptr ? capacity_ : 0;
  if (kept != 0) std::memcpy(block, storage_, kept);
  if (zeroFill) ZeroFill(block + kept, capacity - kept);
  if (storage_ != nullptr) {
    // Only the first block an append replaces can hold its source; blocks
    // made during the append cannot.
    if (retired != nullptr && *retired == nullptr) {
      *retired = storage_;
    } else {
      std::free(storage_);
    }
  }
  storage_ = block;
  capacity_ = capacity;
  return true;
}

int Buffer::WriteSlow(const void* data, size_t len) {
  if (len > static_cast<size_t>(INT_MAX)) return -1;
  // data may be this buffer's own bytes: the old block outlives the copy.
  FreedAtEnd old;
  if (!Reserve(len, false, &old.block)) return -1;
  std::memcpy(storage_ + writeIndex_, data, len);
  writeIndex_ += len;
  return static_cast<int>(len);
}

std::string Buffer::AsString() const {
  if (!Readable()) return std::string();
  return std::string(storage_ + readIndex_, writeIndex_ - readIndex_);
}

const char* Buffer::c_str() const {
  if (storage_ == nullptr) return "";
  if (!Writeable() && !Reserve(1, false)) return nullptr;
  storage_[writeIndex_] = '\0';
  return storage_ + readIndex_;
}

int Buffer::VPrintf(const char* fmt, va_list ap) {
  // The arguments may point into this buffer (its content, or the text
  // c_str() gave): the block the call began with is freed only once the
  // formatting is over, and no attempt writes where they may read.
  FreedAtEnd old;
  if (WriteableBytes() < kPrintfReserve && !Reserve(kPrintfReserve, false, &old.block)) {
    return -1;
  }
  // First attempt one byte past the write index: the byte there may end
  // an argument (c_str()'s terminator). The text moves back once whole.
  const size_t room = WriteableBytes();
  char* const place = storage_ + writeIndex_;
  const int length = Format(place + 1, room - 1, fmt, ap);
  if (length < 0) return -1;
  const size_t len = static_cast<size_t>(length);
  if (len + 1 < room) {
    std::memmove(place, place + 1, len + 1);  // the terminator comes along
    writeIndex_ += len;
    return length;
  }
  if (len < room) {
    // The text and its terminator fit the room only by covering that
    // byte: formatted again aside, then copied in, without growing.
    FreedAtEnd aside;
    aside.block = static_cast<char*>(std::malloc(len + 1));
    if (aside.block == nullptr || Format(aside.block, len + 1, fmt, ap) != length) {
      return -1;
    }
    std::memcpy(place, aside.block, len + 1);
    writeIndex_ += len;
    return length;
  }
  // Twice the length must still be an int, as the result is.
  if (length > INT_MAX / 2) return -1;
  if (!Reserve(2 * len, false, &old.block)) return -1;
  // Twice a length that did not fit never fits the old room, so this is a
  // block made by this call: no argument points into it.
  const size_t grown = WriteableBytes();
  const int again = Format(storage_ + writeIndex_, grown, fmt, ap);
  // Only a formatter that changes its mind gives another length.
  if (again < 0 || static_cast<size_t>(again) >= grown) return -1;
  writeIndex_ += static_cast<size_t>(again);
  return again;
}

int Buffer::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int length = VPrintf(fmt, ap);
  va_end(ap);
  return length;
}

size_t Buffer::PrintString(const std::string& s) {
  Write("\"", 1);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* const end = p + s.size();
  while (p != end) {
    // Runs of plain bytes go in with one copy.
    const unsigned char* run = p;
    while (run != end && IsPlain(*run)) ++run;
    if (run != p) {
      if (Write(p, static_cast<size_t>(run - p)) < 0) {
        // Out of memory: each byte is its own piece, so those that still
        // fit the free room go in.
        for (; p != run; ++p) Write(p, 1);
      }
      p = run;
      continue;
    }
    if (const char* escape = ShortEscape(*p)) {
      Write(escape, 2);
    } else {
      const char piece[4] = {'\\', 'x', internal::kHexDigits[*p >> 4],
                             internal::kHexDigits[*p & 0x0F]};
      Write(piece, sizeof(piece));
    }
    ++p;
  }
  Write("\"", 1);
  return ReadableBytes();
}

int Buffer::IndexOf(const void* needle, size_t len, size_t start, size_t end) const {
  if (needle == nullptr || len == 0) return -1;
  if (end > writeIndex_ || end < start || end - start < len) return -1;
  // Only a match starting at or below INT_MAX can be reported, so the scan
  // stops where later starts begin.
  const size_t kMaxIndex = static_cast<size_t>(INT_MAX);
  if (start > kMaxIndex) return -1;
  end = std::min(end, kMaxIndex + len);
  // The first occurrence wholly inside the range, as a scan for the first
  // byte with a compare at each candidate would find it, but in linear time
  // even for needles such as "aaab" in a run of "a".
  const void* hit = memmem(storage_ + start, end - start, needle, len);
  if (hit == nullptr) return -1;
  return static_cast<int>(static_cast<const char*>(hit) - storage_);
}

}  // namespace vantix
