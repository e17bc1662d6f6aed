// VCProcStat::Parse on arbitrary lines, against a reference record.
//
// Input: lines separated by zero bytes (Parse takes a C string), parsed in
// turn by one record, so that the fields kept through a failed parse and
// the message kept through a successful one are checked too.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <vantix/proc_stat.h>

#include "fuzz_check.h"

namespace {

struct Record {
  uint32_t pid = 0;
  std::string bin;
  std::string state;
  uint32_t ppid = 0;
  std::string message;
};

std::vector<std::string> SpaceSeparated(const std::string& line) {
  std::vector<std::string> items;
  size_t k = 0;
  while (k < line.size()) {
    while (k < line.size() && line[k] == ' ') ++k;
    const size_t start = k;
    while (k < line.size() && line[k] != ' ') ++k;
    if (k > start) items.push_back(line.substr(start, k - start));
  }
  return items;
}

// strtoull(text, nullptr, 10), spelled out: C-locale blanks, an optional
// sign, decimal digits; overflow gives the largest value, a minus sign
// negates modulo 2^64; no digits gives 0.
unsigned long long DecimalValue(const std::string& text) {
  size_t k = 0;
  while (k < text.size() && std::strchr(" \t\n\v\f\r", text[k]) != nullptr && text[k] != '\0') ++k;
  bool negative = false;
  if (k < text.size() && (text[k] == '+' || text[k] == '-')) {
    negative = text[k] == '-';
    ++k;
  }
  unsigned long long value = 0;
  bool overflow = false;
  for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
    const unsigned digit = static_cast<unsigned>(text[k] - '0');
    if (value > (ULLONG_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return ULLONG_MAX;
  return negative ? 0ULL - value : value;
}

// The four items of a line, or fewer when it lacks one. A line with a
// "(...)" name (a "(" before the last ")") has the field just before the
// first "(" as its pid, the text up to the last ")" as its name, and the
// first two fields after that ")" as state and ppid; any other line is
// space-separated fields throughout.
std::vector<std::string> Items(const std::string& line) {
  const size_t open = line.find('(');
  const size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return SpaceSeparated(line);
  }
  const std::vector<std::string> before = SpaceSeparated(line.substr(0, open));
  const std::vector<std::string> after = SpaceSeparated(line.substr(close + 1));
  if (before.empty() || after.size() < 2) return {};
  return {before.back(), line.substr(open + 1, close - open - 1), after[0], after[1]};
}

std::string WithoutParens(const std::string& s) {
  size_t first = 0;
  size_t last = s.size();
  while (first < last && (s[first] == '(' || s[first] == ')')) ++first;
  while (last > first && (s[last - 1] == '(' || s[last - 1] == ')')) --last;
  return s.substr(first, last - first);
}

std::string TextOf(const Record& r) {
  return "pid:" + std::to_string(r.pid) + ",bin:" + r.bin + ",state:" + r.state +
         ",ppid:" + std::to_string(r.ppid);
}

// The record's message area keeps 1022 characters at most.
constexpr size_t kMessageChars = 1022;

void ParseAndCheck(vantix::VCProcStat& stat, Record& model, const std::string& line) {
  const std::vector<std::string> items = Items(line);
  const bool ok = items.size() >= 4;
  FUZZ_CHECK_EQ(stat.Parse(line.c_str()), ok);
  if (ok) {
    model.pid = static_cast<uint32_t>(DecimalValue(items[0]));
    model.bin = WithoutParens(items[1]);
    model.state = items[2];
    model.ppid = static_cast<uint32_t>(DecimalValue(items[3]));
  } else {
    model.message = ("get buf is not valid ,size < 4,buf:" + line).substr(0, kMessageChars);
  }
  FUZZ_CHECK_EQ(stat.GetPpid(), static_cast<int>(model.ppid));
  FUZZ_CHECK_EQ(stat.GetbinName(), model.bin);
  FUZZ_CHECK_EQ(stat.String(), TextOf(model));
  FUZZ_CHECK_EQ(std::string(stat.getErr()), model.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  vantix::VCProcStat stat;
  Record model;
  FUZZ_CHECK_EQ(stat.String(), TextOf(model));
  size_t start = 0;
  do {
    size_t end = input.find('\0', start);
    if (end == std::string::npos) end = input.size();
    ParseAndCheck(stat, model, input.substr(start, end - start));
    start = end + 1;
  } while (start <= input.size());
  return 0;
}
