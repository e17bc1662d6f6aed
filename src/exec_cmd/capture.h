// Inside the exec_cmd module only: the bytes of one captured stream as they
// arrive, on their way into RunResult::out or errOut.
//
// The run reads the pipe straight into the free room of the last chunk
// here (no bounce buffer, no copy per read), in chunks: 64 KiB first, then
// 2, 4 and 8 MiB. The chunks are joined into the result's string once, at
// the end or when the caller looks, and given back as they are copied (a
// huge page at a time), so that the caller holds the captured bytes about
// once, plus 2 MiB. A std::string cannot take over memory it did not
// allocate, and grown by appends it copies itself at each doubling and
// holds the old copy with the new; one join costs one copy and keeps no
// second one. Chunks of 2 MiB and more come straight from the kernel (mmap,
// given back at once by munmap, however the allocator's own thresholds
// stand), on transparent huge pages where the kernel offers them: a large
// capture then takes a page fault every 2 MiB instead of every 4 KiB.
//
// Memory that runs out is told, never thrown: Room() gives no room, and
// Join() keeps what fits.
#ifndef VANTIX_INTERNAL_CAPTURE_H
#define VANTIX_INTERNAL_CAPTURE_H

#include <cstddef>
#include <string>
#include <vector>

namespace vantix {
namespace run_internal {

class Capture {
 public:
  Capture() = default;
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Where up to `most` (> 0) more bytes can be read to: a size of 1 to
  // `most` at *where, or 0 when no memory could be had for it.
  size_t Room(size_t most, char** where);
  // n bytes were read into the room Room() gave.
  void Took(size_t n) { chunks_.back().size += n; }
  // The bytes held, not yet joined.
  size_t Held() const;

  // Appends the bytes held to out, in order, and lets go of them. False when
  // out could not grow to hold them all: those that fit are appended, the
  // rest dropped.
  bool Join(std::string& out) noexcept;

 private:
  struct Chunk {
    char* data;
    size_t size;
    size_t capacity;
    bool mapped;  // from mmap, else from malloc
  };
  static void Free(const Chunk& c);

  std::vector<Chunk> chunks_;
  size_t next_ = 0;  // the next chunk's capacity, 0 before the first
};

}  // namespace run_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_CAPTURE_H
