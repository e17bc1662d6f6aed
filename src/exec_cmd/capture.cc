// A captured stream's bytes on their way into the result (see capture.h).
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include <vantix/internal/capture.h>

namespace vantix {
namespace run_internal {

namespace {

constexpr size_t kFirstChunk = size_t{64} << 10;  // a pipe's default capacity
constexpr size_t kLastChunk = size_t{8} << 20;    // the most one chunk holds
// Chunks from this size on come from mmap, on huge pages where the kernel
// has them; so does a join of this much or more.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;

// Asks for huge pages over the whole pages of [data, data + size), where
// the kernel's transparent huge pages are offered (madvise mode); a hint,
// whose refusal changes nothing.
void AdviseHugePages(char* data, size_t size) {
  const size_t head = (kPage - reinterpret_cast<uintptr_t>(data) % kPage) % kPage;
  if (size <= head) return;
  const size_t whole = (size - head) / kPage * kPage;
  if (whole > 0) madvise(data + head, whole, MADV_HUGEPAGE);
}

// size bytes from mmap, starting on a huge page's boundary so that every
// one of its huge pages can be backed as such; null when none can be had.
char* MapAligned(size_t size) {
  const size_t span = size + kHugePage;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  char* const start = static_cast<char*>(mapped);
  char* const aligned =
      start + (kHugePage - reinterpret_cast<uintptr_t>(start) % kHugePage) % kHugePage;
  if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
  char* const end = aligned + size;
  if (start + span > end) munmap(end, static_cast<size_t>(start + span - end));
  AdviseHugePages(aligned, size);
  return aligned;
}

}  // namespace

Capture::~Capture() {
  for (const Chunk& c : chunks_) Free(c);
}

void Capture::Free(const Chunk& c) {
  if (c.mapped) {
    munmap(c.data, c.capacity);
  } else {
    std::free(c.data);
  }
}

size_t Capture::Room(size_t most, char** where) {
  if (chunks_.empty() || chunks_.back().size == chunks_.back().capacity) {
    const size_t capacity = next_ == 0 ? kFirstChunk : next_;
    Chunk c = {nullptr, 0, capacity, capacity >= kHugePage};
    c.data = c.mapped ? MapAligned(capacity) : static_cast<char*>(std::malloc(capacity));
    if (c.data == nullptr) {
      // Short of memory: a chunk of just what is asked for, where that is
      // less, so that a small output is still kept.
      c = {nullptr, 0, (most + kPage - 1) / kPage * kPage, false};
      if (c.capacity < capacity) c.data = static_cast<char*>(std::malloc(c.capacity));
      if (c.data == nullptr) return 0;
    }
    try {
      chunks_.push_back(c);
    } catch (const std::bad_alloc&) {
      Free(c);
      return 0;
    }
    // After the first, small one (most output is small), chunks start at a
    // huge page: an output that outgrows 64 KiB costs one page fault for
    // its next 2 MiB, not 512.
    next_ = std::min(std::max(capacity * 2, kHugePage), kLastChunk);
  }
  Chunk& last = chunks_.back();
  *where = last.data + last.size;
  return std::min(most, last.capacity - last.size);
}

size_t Capture::Held() const {
  size_t held = 0;
  for (const Chunk& c : chunks_) held += c.size;
  return held;
}

bool Capture::Join(std::string& out) noexcept {
  // Room for all of it at once, or for as many of the first chunks as
  // memory allows: the last ones are given back until it does, and what
  // is kept is the stream's beginning, as a cap keeps it.
  bool all = true;
  for (;;) {
    try {
      out.reserve(out.size() + Held());
      break;
    } catch (...) {
      all = false;
      if (chunks_.empty()) break;
      Free(chunks_.back());
      chunks_.pop_back();
    }
  }
  // Not yet touched, the string's new room takes huge pages as it fills.
  if (Held() >= 2 * kHugePage) AdviseHugePages(&out[0] + out.size(), Held());
  for (const Chunk& c : chunks_) {
    // Within the room reserved: no allocation. A mapped chunk is given
    // back a huge page at a time as it is copied, so that the bytes are
    // held twice for one huge page at most.
    const size_t piece = c.mapped ? kHugePage : c.size;
    for (size_t at = 0; at < c.size; at += piece) {
      const size_t n = std::min(piece, c.size - at);
      out.append(c.data + at, n);
      if (c.mapped) munmap(c.data + at, (n + kPage - 1) / kPage * kPage);
    }
    Free(c);
  }
  chunks_.clear();
  next_ = 0;
  return all;
}

}  // namespace run_internal
}  // namespace vantix
