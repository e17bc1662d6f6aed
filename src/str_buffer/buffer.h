// Growable byte buffer, and reading and writing descriptors and files
// through it.
//
// One heap block with two indexes into it:
//
//   +-------------------+------------------+------------------+
//   |  consumed bytes   |  readable bytes  |  writable bytes  |
//   |  (never reused)   |    (content)     |  (uninitialised) |
//   +-------------------+------------------+------------------+
//   0      <=      read index   <=   write index   <=   Capacity()
//
// Appends go to the write index; only WriteFD moves the read index. The
// block starts at 4096 bytes and doubles whenever an append needs more than
// the writable bytes: growth allocates a new block, copies the whole old one
// (consumed bytes too, so both indexes keep their values) and frees the old
// one. Nothing is ever moved to the front; only Clear() resets the indexes.
//
// The content is bytes, not characters: zero bytes are allowed anywhere.
// Failures are results (false, -1), never exceptions. Every call but ReadFD
// runs on a 32 KiB thread stack.
//
// Thread safety: none inside; distinct buffers may be used by distinct
// threads at once, one buffer by one thread at a time.
#ifndef VANTIX_BUFFER_H
#define VANTIX_BUFFER_H

#include <sys/types.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string>

#include <vantix/export.h>

namespace vantix {

class VANTIX_API Buffer {
 public:
  // Reserves a 4096-byte block. If that allocation fails the buffer simply
  // has no block (capacity 0) and the next append tries again.
  Buffer();
  ~Buffer();

  // A copy would share or duplicate the block behind the owner's back.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // Moving hands the block over; the source is left with no block and
  // capacity 0, and its next append reserves a fresh one.
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;

  // Start of the block (not of the readable bytes); null when there is none.
  char* GetRawBuffer() const { return storage_; }
  size_t Capacity() const { return capacity_; }
  size_t GetWriteIndex() const { return writeIndex_; }

  bool Readable() const { return writeIndex_ > readIndex_; }
  bool Writeable() const { return capacity_ > writeIndex_; }
  size_t ReadableBytes() const { return Readable() ? writeIndex_ - readIndex_ : 0; }
  size_t WriteableBytes() const { return Writeable() ? capacity_ - writeIndex_ : 0; }

  // Makes at least n writable bytes, doubling the capacity (from 4096 when
  // there is no block) until write index + n fits. With zeroFill the new
  // block is zeroed before the old bytes are copied in. Returns false, with
  // the buffer exactly as it was, when the allocation fails or the size
  // would not fit in size_t. A growth moves the block: pointers into it
  // (GetRawBuffer(), c_str()) taken before are no longer valid.
  bool EnsureWritableBytes(size_t n, bool zeroFill);

  // Appends len bytes and returns len; -1 (nothing appended) when the room
  // cannot be made or len does not fit the int result. data may be the
  // buffer's own bytes, even when the append grows the block:
  //   b.Write(b.GetRawBuffer(), b.GetWriteIndex())   doubles the block's bytes
  int Write(const void* data, size_t len) {
    if (len <= WriteableBytes()) {
      if (len != 0) std::memcpy(storage_ + writeIndex_, data, len);
      writeIndex_ += len;
      return static_cast<int>(len);
    }
    return WriteSlow(data, len);
  }

  // Moves the write index by n (negative n moves it back) after bytes were
  // placed directly at GetRawBuffer() + GetWriteIndex(). Not checked against
  // the capacity: the caller must have made the room.
  void AdvanceWriteIndex(int n) { writeIndex_ += static_cast<size_t>(static_cast<ptrdiff_t>(n)); }

  // Counts n bytes that a reader outside the class wrote straight into the
  // writable bytes (at GetRawBuffer() + GetWriteIndex()) as content: the
  // write index moves forward by n. A size_t, unlike AdvanceWriteIndex's
  // int, so a read of any length can be counted. n must not exceed
  // WriteableBytes(); that is not checked, as the caller has just written
  // there.
  void HasWritten(size_t n) { writeIndex_ += n; }

  // Empties the buffer: both indexes back to 0; block and capacity kept.
  void Clear() { readIndex_ = writeIndex_ = 0; }

  // Copy of exactly the readable bytes, zero bytes included.
  std::string AsString() const;

  // The readable bytes followed by a zero byte placed at the write index
  // (not part of the content). A reader treating it as a C string stops at
  // the first zero byte of the content; AsString() keeps them all.
  // "" when there is no block. When the block is full the buffer grows by
  // the usual rule to make room for the terminator; if that allocation
  // fails the result is null (there is no terminated text to give).
  const char* c_str() const;

  // printf-style append, formatted straight into the block. Returns the
  // formatted length, or -1 with nothing appended when the room cannot be
  // made (pieces of 2^30 bytes or more included) or the format fails. A
  // successful call leaves the content terminated in place. Arguments may
  // point into the buffer itself, even when the append grows the block:
  // they are read as they were before the call.
  //   b.Printf("<%s>", b.c_str())   appends the content between < and >
  int VPrintf(const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
  int Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Appends s in double quotes, escaped byte by byte:
  //   \a \b \t \n \r     for 0x07 0x08 0x09 0x0A 0x0D
  //   \" \\              for the double quote and the backslash
  //   the byte itself    for the other printable bytes 0x20..0x7E
  //   \xhh (lowercase)   for every other byte, 0x00 and 0x80..0xFF included
  //   PrintString(std::string("a\"\n\xff", 4))  appends  "a\"\n\xff"
  // A piece that cannot be appended (out of memory) is left out. Returns
  // ReadableBytes() afterwards: the whole content, not just this append.
  size_t PrintString(const std::string& s);

  // Index, counted from the start of the block (not from the read index),
  // of the first occurrence of the len-byte needle lying wholly inside
  // [start, end); -1 for a null or empty needle, end before start + len, end
  // past the write index, or no match. Overlapping occurrences are found:
  //   in "aab", IndexOf("ab", 2) -> 1
  // In a block past 2 GiB, a match starting beyond INT_MAX cannot be given
  // as an int: it counts as no match (-1), and the search does not look
  // there.
  [[nodiscard]] int IndexOf(const void* needle, size_t len, size_t start, size_t end) const;
  // Searches the readable bytes.
  int IndexOf(const void* needle, size_t len) const {
    return IndexOf(needle, len, readIndex_, writeIndex_);
  }

  // One readv into the writable bytes, plus a 64 KiB stack spill area when
  // there are at most 64 KiB of them; spilled bytes are appended by growing
  // the block. Returns the count read (0 at end of input), or -1 with err
  // set to errno and the buffer unchanged; EINTR and EAGAIN are reported,
  // not retried. If growing for spilled bytes fails the result is -1 with
  // err ENOMEM: the bytes that fitted the writable room stay as content,
  // the spilled ones are lost (the stream has lost data; do not go on
  // reading it as if whole). The spill area makes this the one call of the
  // library that needs more than 32 KiB of stack: allow 96 KiB on threads
  // that call it.
  int ReadFD(int fd, int& err);

  // One write of the readable bytes (at most INT_MAX of them). Returns the
  // count written, after which those bytes are consumed (read index moved);
  // 0 without a system call when there is nothing to write; -1 with err set
  // to errno and the buffer unchanged on failure. A short write leaves the
  // rest readable for the next call.
  int WriteFD(int fd, int& err);

 private:
  // Growth on a const path too: c_str() may need room for its terminator.
  // With `retired`, the first block replaced is handed there instead of
  // being freed, for an append whose source may lie in it to free once
  // the source has been read.
  VANTIX_LOCAL bool Reserve(size_t n, bool zeroFill, char** retired = nullptr) const;
  // Exported, unlike Reserve: the inline Write calls it.
  int WriteSlow(const void* data, size_t len);

  // The block belongs to the logical content, but c_str() may replace it by
  // a larger copy without changing any byte of the content.
  mutable char* storage_;
  mutable size_t capacity_;
  size_t writeIndex_;
  size_t readIndex_;
};

// Reads fd into buf until max bytes have been read or the input ends,
// repeating reads that fail with EINTR or EAGAIN. The bytes are appended
// after buf's content; buf first grows, if needed, so that max bytes fit.
// Returns the count read (0..max), or -1 with errno set (ENOMEM when the
// room cannot be made) and buf's indexes unchanged; bytes read before a
// failure are discarded.
[[nodiscard]] VANTIX_API ssize_t ReadBufferFromFD(int fd, Buffer& buf, size_t max);

// Reads at most max - 1 bytes of the file at path into buf, appended after
// its content, leaving room for c_str()'s terminator (buf grows first if
// max bytes do not fit). A longer file is cut short, which is not a
// failure. On failure returns false, buf's content as it was before, and a
// message of at most 1024 bytes (terminator included) in msg:
//   "open file[<path>] fail[<errno>,<strerror>]"    open failed
//   "readn file[<path>] fail[<errno>,<strerror>]"   read failed (e.g. EISDIR
//                                                   for a directory), the
//                                                   room could not be made,
//                                                   or max is 0 (EINVAL)
// msg is not touched on success. The descriptor is close-on-exec from its
// creation, so a program that another thread starts meanwhile does not
// inherit it, and it is always closed.
[[nodiscard]] VANTIX_API bool ReadBufferFromFile(const char* path, Buffer& buf, size_t max,
                                                 char* msg);

}  // namespace vantix

#endif  // VANTIX_BUFFER_H
