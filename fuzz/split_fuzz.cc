// Tokenize, Split_KMP and lps_func against plain reference definitions.
//
// Input: byte 0 gives the delimiter length (mod 12), the next bytes are the
// delimiter, the rest is the text. Tokenize sees the delimiter up to its
// first zero byte (it takes a C string); Split_KMP sees all of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <vantix/str_utils.h>

#include "fuzz_check.h"

namespace {

// One character or none: the maximal runs of other characters.
std::vector<std::string> RunsWithout(const std::string& text, const std::string& delim) {
  std::vector<std::string> pieces;
  std::string run;
  for (char c : text) {
    if (!delim.empty() && c == delim[0]) {
      if (!run.empty()) pieces.push_back(run);
      run.clear();
    } else {
      run += c;
    }
  }
  if (!run.empty()) pieces.push_back(run);
  return pieces;
}

// Two or more characters: cut at each occurrence, leftmost first, the next
// one searched only after the end of the last; a cut at the very start
// gives an empty first piece, one at the very end no empty last piece.
std::vector<std::string> CutAtOccurrences(const std::string& text, const std::string& delim) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at = text.find(delim); at != std::string::npos; at = text.find(delim, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + delim.size();
  }
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

// Entry k: the longest proper prefix of pattern[0..k] that also ends it.
// Left out of the coverage tracing: its cubic run of comparisons, all
// traced, took most of each execution and guides nothing.
__attribute__((no_sanitize("coverage"))) int BorderLength(const std::string& pattern, size_t k) {
  for (size_t len = k; len > 0; --len) {
    size_t same = 0;
    while (same < len && pattern[same] == pattern[k + 1 - len + same]) ++same;
    if (same == len) return static_cast<int>(len);
  }
  return 0;
}

void CheckPrefixTable(const std::string& pattern) {
  const int kUntouched = -7;
  const size_t used = pattern.empty() ? 1 : pattern.size();
  std::vector<int> table(used + 3, kUntouched);
  vantix::lps_func(pattern, table);
  FUZZ_CHECK_EQ(table.size(), used + 3);
  for (size_t k = 0; k < pattern.size(); ++k) FUZZ_CHECK_EQ(table[k], BorderLength(pattern, k));
  if (pattern.empty()) FUZZ_CHECK_EQ(table[0], 0);
  for (size_t k = used; k < table.size(); ++k) FUZZ_CHECK_EQ(table[k], kUntouched);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t delimLen = std::min<size_t>(data[0] % 12, size - 1);
  const std::string delim(reinterpret_cast<const char*>(data + 1), delimLen);
  const std::string text(reinterpret_cast<const char*>(data + 1 + delimLen), size - 1 - delimLen);

  const std::string cDelim(delim.c_str());
  const std::vector<std::string> expected =
      cDelim.size() <= 1 ? RunsWithout(text, cDelim) : CutAtOccurrences(text, cDelim);
  FUZZ_CHECK_EQ(vantix::Tokenize(text, cDelim.c_str()), expected);

  if (!delim.empty()) {
    // Appends after what the caller already holds and leaves it alone.
    const std::vector<std::string> held = {"held", "", text.substr(0, 3)};
    std::vector<std::string> out = held;
    vantix::Split_KMP(delim, text, out);
    const std::vector<std::string> pieces = CutAtOccurrences(text, delim);
    FUZZ_CHECK_EQ(out.size(), held.size() + pieces.size());
    FUZZ_CHECK_EQ(std::vector<std::string>(out.begin(), out.begin() + 3), held);
    FUZZ_CHECK_EQ(std::vector<std::string>(out.begin() + 3, out.end()), pieces);
  }

  CheckPrefixTable(delim);
  // The brute-force table is cubic; a bounded prefix keeps runs fast.
  CheckPrefixTable(text.substr(0, 128));
  return 0;
}
