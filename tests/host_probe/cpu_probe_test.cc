// The CPU probes on made-up processors (the CPUID seam), and on this one
// against its own CPUID where it has one.
#include <gtest/gtest.h>

#include <vantix/host_probe.h>
#include <vantix/internal/probe_internal.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace vantix {
namespace {

using probe_internal::CpuidWords;
using probe_internal::trim_copy;

using namespace std::string_literals;  // "a\0b"s keeps its zero bytes

TEST(TrimCopy, StripsWhitespaceAtBothEndsAndZeroBytesAtTheEndOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"word", "word"},
      {" \t\nword\n", "word"},
      {" word\n\0\0\0"s, "word"},
      {"word\0 \0\n"s, "word"},  // zeros and spaces mixed at the end
      {"\0 word"s, "\0 word"s},  // a leading zero stops the front
      {"a\0b"s, "a\0b"s},        // zeros inside stay
      {"\v\f\r a b \r\f\v", "a b"},
      {" \n\0\t\0"s, ""},
      {"\xa0word\x85", "\xa0word\x85"},  // bytes from 0x80 up are not whitespace
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_copy(c.in), c.want) << "in=[" << c.in << "]";
  }
}

// Words of leaf 0 spelling a 12-byte vendor identification.
CpuidWords VendorLeaf(uint32_t highest, const char (&vendor)[13]) {
  CpuidWords w{highest, 0, 0, 0};
  std::memcpy(&w.ebx, vendor, 4);
  std::memcpy(&w.edx, vendor + 4, 4);
  std::memcpy(&w.ecx, vendor + 8, 4);
  return w;
}

// The three brand leaves holding the first 48 bytes of `brand`, zero padded.
std::map<uint32_t, CpuidWords> BrandLeaves(const std::string& brand) {
  char text[48] = {};
  EXPECT_LE(brand.size(), sizeof(text)) << "test brand too long";
  std::memcpy(text, brand.data(), std::min(brand.size(), sizeof(text)));
  std::map<uint32_t, CpuidWords> leaves;
  for (uint32_t i = 0; i < 3; ++i) {
    CpuidWords w;
    std::memcpy(&w, text + 16 * i, 16);
    leaves[0x80000002u + i] = w;
  }
  return leaves;
}

// A processor made of a table of leaves; it remembers what was executed.
class FakeCpu : public testing::Test {
 protected:
  static std::map<uint32_t, CpuidWords> leaves;
  static std::vector<uint32_t> executed;

  static CpuidWords Execute(uint32_t leaf) {
    executed.push_back(leaf);
    const auto it = leaves.find(leaf);
    // Like real processors, answer an unknown leaf with garbage, so that a
    // probe reading it would show.
    return it != leaves.end() ? it->second
                              : CpuidWords{0x21212121, 0x21212121, 0x21212121, 0x21212121};
  }

  void Use(std::map<uint32_t, CpuidWords> table) {
    leaves = std::move(table);
    executed.clear();
    probe_internal::SetCpuidInstruction(Execute);
  }
  void TearDown() override { probe_internal::SetCpuidInstruction(nullptr); }
};
std::map<uint32_t, CpuidWords> FakeCpu::leaves;
std::vector<uint32_t> FakeCpu::executed;

TEST_F(FakeCpu, VendorKeepsAllTwelveBytes) {
  struct Case {
    const char* name;
    CpuidWords leaf0;
    std::string want;
  } cases[] = {
      {"intel", VendorLeaf(0x16, "GenuineIntel"), "GenuineIntel"},
      {"spaces around", VendorLeaf(1, "  Vendor  X "), "  Vendor  X "},
      {"zero byte inside", VendorLeaf(0xd, "Ven\0or\0\0abcd"), "Ven\0or\0\0abcd"s},
      // Leaf 0 unsupported: its words are discarded, whatever they hold.
      {"highest basic leaf 0", VendorLeaf(0, "GenuineIntel"), std::string(12, '\0')},
  };
  for (const Case& c : cases) {
    Use({{0, c.leaf0}});
    EXPECT_EQ(get_cpu_vendor(), c.want) << c.name;
  }
}

TEST_F(FakeCpu, BrandIsTrimmedAndCutAtTheFirstZeroByte) {
  const std::string full48 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL";
  ASSERT_EQ(full48.size(), 48u);
  struct Case {
    const char* name;
    std::string brand;
    std::string want;
  } cases[] = {
      {"right-justified", "       Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz",
       "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"},
      {"space padded", "AMD EPYC 7B13 64-Core Processor                ",
       "AMD EPYC 7B13 64-Core Processor"},
      {"48 bytes, no zero byte", full48, full48},
      {"zero byte inside", "Brand\0hidden"s, "Brand"},
      {"all spaces", std::string(48, ' '), ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    auto table = BrandLeaves(c.brand);
    table[0x80000000u] = CpuidWords{0x80000008u, 0, 0, 0};
    Use(table);
    EXPECT_EQ(get_cpu_brand(), c.want) << c.name;
  }
}

TEST_F(FakeCpu, BrandIsNAWithoutTheBrandLeavesAndReadsNothingElse) {
  for (uint32_t highest : {0u, 0x80000001u, 0x80000003u}) {
    auto table = BrandLeaves("Brand that must not be read");
    table[0x80000000u] = CpuidWords{highest, 0, 0, 0};
    Use(table);
    EXPECT_EQ(get_cpu_brand(), "NA") << std::hex << highest;
    EXPECT_EQ(executed, std::vector<uint32_t>{0x80000000u}) << std::hex << highest;
  }
  auto table = BrandLeaves("Exactly enough");
  table[0x80000000u] = CpuidWords{0x80000004u, 0, 0, 0};
  Use(table);
  EXPECT_EQ(get_cpu_brand(), "Exactly enough");
}

TEST_F(FakeCpu, NullRestoresTheRealInstruction) {
  const std::string real = get_cpu_vendor();
  Use({{0, VendorLeaf(1, "FakeVendorID")}});
  ASSERT_EQ(get_cpu_vendor(), "FakeVendorID");
  probe_internal::SetCpuidInstruction(nullptr);
  EXPECT_EQ(get_cpu_vendor(), real);
}

TEST(CPUVendorID, ToStringIsTheWordsInMemoryOrder) {
  const CPUVendorID id{0x756e6547, 0x49656e69, 0x6c65746e};  // leaf 0 of an Intel part
  EXPECT_EQ(id.toString(), "GenuineIntel");
}

#if defined(__x86_64__) || defined(__i386__)
// The real processor against an independent reading of its leaves. The
// kernel's /proc/cpuinfo is no oracle: hypervisors and kernels rewrite it.
TEST(RealCpu, VendorMatchesLeafZero) {
  unsigned highest = 0, b = 0, c = 0, d = 0;
  ASSERT_EQ(__get_cpuid(0, &highest, &b, &c, &d), 1) << "no basic CPUID leaves";
  char expected[12];
  std::memcpy(expected, &b, 4);
  std::memcpy(expected + 4, &d, 4);
  std::memcpy(expected + 8, &c, 4);
  EXPECT_EQ(get_cpu_vendor(), std::string(expected, 12));
}

TEST(RealCpu, BrandMatchesTheBrandLeaves) {
  const unsigned highest = __get_cpuid_max(0x80000000u, nullptr);
  if (highest < 0x80000004u) {
    EXPECT_EQ(get_cpu_brand(), "NA");
    return;
  }
  unsigned words[12];
  for (unsigned i = 0; i < 3; ++i)
    __get_cpuid(0x80000002u + i, &words[4 * i], &words[4 * i + 1], &words[4 * i + 2],
                &words[4 * i + 3]);
  std::string raw(reinterpret_cast<const char*>(words), sizeof(words));
  raw = raw.substr(0, raw.find('\0'));
  const size_t first = raw.find_first_not_of(" \t");
  const std::string trimmed =
      first == std::string::npos ? "" : raw.substr(first, raw.find_last_not_of(" \t") - first + 1);
  EXPECT_EQ(get_cpu_brand(), trimmed);
}
#else
TEST(RealCpu, WithoutCpuidAnswersLikeAProcessorWithNoLeaves) {
  EXPECT_EQ(get_cpu_vendor(), std::string(12, '\0'));
  EXPECT_EQ(get_cpu_brand(), "NA");
}
#endif

}  // namespace
}  // namespace vantix
