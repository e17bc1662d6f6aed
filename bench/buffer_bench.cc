// Buffer against the standard tools a caller would otherwise use. Every
// Buffer benchmark has a peer measured in the same run; scripts/bench runs
// them with interleaved repetitions (on a shared machine single runs vary by
// 10-20%) and reports the ratios listed in bench/pairs.tsv.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include <vantix/buffer.h>
#include <vantix/error_base.h>

namespace {

// Number of small calls in one timed round of the append and number-formatting benchmarks. The
// throughput counters multiply by it, so with 8-byte pieces a round counts as 1024 * 8 = 8192
// bytes; a loop bound changed without the counter would skew the reported rate.
constexpr int kAppends = 1024;

// ------------------------------------------------------------ raw appends

// Steady state: the container keeps its block between rounds.
void BM_Write_Buffer(benchmark::State& state) {
  const std::string piece(static_cast<size_t>(state.range(0)), 'x');
  vantix::Buffer buf;
  for (auto _ : state) {
    buf.Clear();
    for (int i = 0; i < kAppends; ++i) buf.Write(piece.data(), piece.size());
    // The pointer escapes here and the clobber makes memory count as read, so the compiler cannot
    // drop the appends as dead stores.
    benchmark::DoNotOptimize(buf.GetRawBuffer());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kAppends * state.range(0));
}

void BM_Write_StringAppend(benchmark::State& state) {
  const std::string piece(static_cast<size_t>(state.range(0)), 'x');
  std::string s;
  for (auto _ : state) {
    // clear() leaves the string's capacity alone in practice, so growth is paid in the first
    // rounds only, as the steady-state comparison needs.
    s.clear();
    for (int i = 0; i < kAppends; ++i) s.append(piece.data(), piece.size());
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kAppends * state.range(0));
}

// A new container each round, so the growth is paid too.
void BM_WriteFresh_Buffer(benchmark::State& state) {
  const std::string piece(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    vantix::Buffer buf;
    for (int i = 0; i < kAppends; ++i) buf.Write(piece.data(), piece.size());
    benchmark::DoNotOptimize(buf.GetRawBuffer());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kAppends * state.range(0));
}

void BM_WriteFresh_StringAppend(benchmark::State& state) {
  const std::string piece(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // Declared inside the loop so that growth from empty and the release of the storage both fall
    // within the timed round, as for the Buffer peer.
    std::string s;
    for (int i = 0; i < kAppends; ++i) s.append(piece.data(), piece.size());
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kAppends * state.range(0));
}

// The argument is the piece size that state.range(0) returns. Both peers need the same list, or a
// size has nothing to be compared with.
BENCHMARK(BM_Write_Buffer)->Arg(8)->Arg(64);
BENCHMARK(BM_Write_StringAppend)->Arg(8)->Arg(64);
BENCHMARK(BM_WriteFresh_Buffer)->Arg(16);
BENCHMARK(BM_WriteFresh_StringAppend)->Arg(16);

// ------------------------------------------------- formatting a short number

void BM_Printf_Buffer(benchmark::State& state) {
  vantix::Buffer buf;
  for (auto _ : state) {
    buf.Clear();
    // Formats 0 to 1023, so one to four digits each: 10 + 180 + 2700 + 96 = 2986 bytes a round.
    for (int i = 0; i < kAppends; ++i) buf.Printf("%d", i);
    benchmark::DoNotOptimize(buf.GetRawBuffer());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}

// snprintf straight into the string's own storage.
void BM_Printf_SnprintfIntoString(benchmark::State& state) {
  std::string s;
  for (auto _ : state) {
    s.clear();
    for (int i = 0; i < kAppends; ++i) {
      const size_t old = s.size();
      // Room for the longest result: a 32-bit int takes at most 11 characters plus the terminator.
      // The resize may move the storage, so &s[old] has to be taken after it; it also zero-fills
      // the 32 bytes, which is part of this variant's cost.
      s.resize(old + 32);
      const int n = std::snprintf(&s[old], 32, "%d", i);
      // Cuts the string back to the digits, dropping the terminator and the padding: for i = 42, n
      // is 2 and the size ends at old + 2.
      s.resize(old + static_cast<size_t>(n));
    }
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}

// snprintf into a stack array, then one append.
void BM_Printf_SnprintfThenAppend(benchmark::State& state) {
  std::string s;
  for (auto _ : state) {
    s.clear();
    for (int i = 0; i < kAppends; ++i) {
      char tmp[32];
      const int n = std::snprintf(tmp, sizeof(tmp), "%d", i);
      // n leaves out the terminating NUL, so only the digits are appended.
      s.append(tmp, static_cast<size_t>(n));
    }
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}

// The library's own formatting into a string (measures, then formats).
void BM_Printf_StringSprintf(benchmark::State& state) {
  std::string s;
  for (auto _ : state) {
    s.clear();
    for (int i = 0; i < kAppends; ++i) s += vantix::string_sprintf("%d", i);
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kAppends);
}

BENCHMARK(BM_Printf_Buffer);
BENCHMARK(BM_Printf_SnprintfIntoString);
BENCHMARK(BM_Printf_SnprintfThenAppend);
BENCHMARK(BM_Printf_StringSprintf);

// ------------------------------------------------------- quoted appends

// Mostly plain text with escapes, control and high bytes mixed in.
std::string MixedBytes(size_t n) {
  std::string s(n, '\0');
  // A fixed seed: every call with the same n yields the same bytes, so the two PrintString
  // benchmarks escape identical input.
  unsigned x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Taken from the upper bits because the low bits of such a generator repeat with a short
    // period. r is 0 to 99 and serves as a percentage: 70 letters, 10 spaces, 8 characters with
    // short escapes, 12 control or high bytes.
    const unsigned r = (x >> 16) % 100;
    if (r < 70) {
      s[i] = static_cast<char>('a' + (x >> 8) % 26);
    } else if (r < 80) {
      s[i] = ' ';
    } else if (r < 88) {
      // The literal holds five characters before its NUL, so % 5 stays within them.
      s[i] = "\n\t\"\\\r"[(x >> 8) % 5];
    } else {
      // Yields 0x00 to 0x1f, or 0x80 to 0x9f when bit 20 is set.
      s[i] = static_cast<char>((x >> 8) % 32 + ((x >> 20) & 1 ? 0x80 : 0));
    }
  }
  return s;
}

void BM_PrintString_Buffer(benchmark::State& state) {
  const std::string in = MixedBytes(4096);
  vantix::Buffer buf;
  for (auto _ : state) {
    buf.Clear();
    benchmark::DoNotOptimize(buf.PrintString(in));
    benchmark::ClobberMemory();
  }
  // Counts the input bytes, not the longer escaped output; the peer counts the same way.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

// The escaping loop a caller would write over std::string.
void EscapeInto(std::string& out, const std::string& in) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // The unsigned type matters: as a negative char, a byte from 0x80 up would index kHex out of
  // bounds below.
  for (unsigned char c : in) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out.push_back(static_cast<char>(c));
        } else {
          // Two hex digits, high half first: 0x9f gives \x9f. The array has no terminator, hence
          // the explicit length in the append.
          const char hex[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
          out.append(hex, 4);
        }
    }
  }
  out.push_back('"');
}

void BM_PrintString_StringLoop(benchmark::State& state) {
  const std::string in = MixedBytes(4096);
  std::string s;
  vantix::Buffer same;
  same.PrintString(in);
  EscapeInto(s, in);
  // Checked before timing, since the comparison means something only if both produce the same
  // bytes. After SkipWithError the timed loop runs no rounds.
  if (s != same.AsString()) state.SkipWithError("the loop escapes differently");
  for (auto _ : state) {
    s.clear();
    EscapeInto(s, in);
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

BENCHMARK(BM_PrintString_Buffer);
BENCHMARK(BM_PrintString_StringLoop);

// ----------------------------------------------------------------- search

constexpr size_t kHaystack = 1 << 20;

// 1 MiB of random lowercase words; the needle occurs only at the very end.
struct TextSearch {
  std::string hay, needle;
  TextSearch() {
    needle = "zqjxv needlework";
    // Leaves room for the needle, so the total is exactly 1 MiB: the 16-byte needle starts at
    // 1048576 - 16 = 1048560.
    hay.resize(kHaystack - needle.size());
    unsigned x = 777;
    for (char& c : hay) {
      x = x * 1103515245u + 12345u;
      const unsigned r = (x >> 16) % 27;
      c = r == 26 ? ' ' : static_cast<char>('a' + r);
    }
    hay += needle;
  }
};

// 1 MiB of random bytes of every value; the needle only at the very end.
struct BinarySearch {
  std::string hay, needle;
  BinarySearch() {
    // The length is given because the needle contains a NUL byte; without it the assignment would
    // stop there, after 9 bytes.
    needle.assign("\x93\x07needle\xfe\x00\x41", 11);
    hay.resize(kHaystack - needle.size());
    unsigned x = 4242;
    for (char& c : hay) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 16);
    }
    hay += needle;
  }
};

// The first byte of the needle is every byte of the haystack: a candidate
// at each position (the unfavourable case of a first-byte scan).
struct RepetitiveSearch {
  // At each earlier position the first 15 bytes match and only the last one, 'a' against 'b',
  // differs.
  std::string hay, needle;
  RepetitiveSearch()
      : hay(std::string(kHaystack - 16, 'a') + std::string(15, 'a') + "b"),
        needle(std::string(15, 'a') + "b") {}
};

// Data supplies hay and needle. The haystack is copied into the Buffer and the result checked once
// before timing; as the match lies at the very end, each timed search has to cover the whole
// haystack, which is why its full size is counted as processed.
template <class Data>
void BM_IndexOf_Buffer(benchmark::State& state) {
  const Data d;
  vantix::Buffer buf;
  buf.Write(d.hay.data(), d.hay.size());
  const int expected = static_cast<int>(d.hay.size() - d.needle.size());
  if (buf.IndexOf(d.needle.data(), d.needle.size()) != expected) {
    state.SkipWithError("needle not found where expected");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(buf.IndexOf(d.needle.data(), d.needle.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.hay.size()));
}

// Searches the string's own storage. memmem returns a pointer instead of an offset, so the
// expected value is an address; a null result for no match fails the same check.
template <class Data>
void BM_IndexOf_Memmem(benchmark::State& state) {
  const Data d;
  const void* expected = d.hay.data() + d.hay.size() - d.needle.size();
  if (memmem(d.hay.data(), d.hay.size(), d.needle.data(), d.needle.size()) != expected) {
    state.SkipWithError("needle not found where expected");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(memmem(d.hay.data(), d.hay.size(), d.needle.data(), d.needle.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(d.hay.size()));
}

BENCHMARK_TEMPLATE(BM_IndexOf_Buffer, TextSearch);
BENCHMARK_TEMPLATE(BM_IndexOf_Memmem, TextSearch);
BENCHMARK_TEMPLATE(BM_IndexOf_Buffer, BinarySearch);
BENCHMARK_TEMPLATE(BM_IndexOf_Memmem, BinarySearch);
BENCHMARK_TEMPLATE(BM_IndexOf_Buffer, RepetitiveSearch);
BENCHMARK_TEMPLATE(BM_IndexOf_Memmem, RepetitiveSearch);

// -------------------------------------------------------- file reading

constexpr const char* kStatLine = "/proc/self/stat";

void BM_ReadStat_Buffer(benchmark::State& state) {
  char msg[1024];
  for (auto _ : state) {
    // Fresh in each round, like the stream and string of the peer, so set-up and release are timed
    // along with the read.
    vantix::Buffer buf;
    if (!vantix::ReadBufferFromFile(kStatLine, buf, 1024, msg)) {
      state.SkipWithError(msg);
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(buf.c_str());
  }
}

void BM_ReadStat_Ifstream(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(kStatLine);
    std::string line;
    // Stops at the first newline and drops it; an unopened stream fails here too, so no separate
    // open check is needed.
    if (!std::getline(in, line)) {
      state.SkipWithError("cannot read the stat line");
      break;
    }
    benchmark::DoNotOptimize(line.data());
  }
}

BENCHMARK(BM_ReadStat_Buffer);
BENCHMARK(BM_ReadStat_Ifstream);

}  // namespace

// Supplies main(), which runs what the BENCHMARK lines registered during static initialisation.
BENCHMARK_MAIN();
