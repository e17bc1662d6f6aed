#include "vantix/str_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantix {
namespace {

using Pieces = std::vector<std::string>;

TEST(Trim, StripsOnlyTheEndsBySet) {
  struct Case {
    std::string in, set, want;
  } cases[] = {
      {"", "()", ""},
      {"()()", "()", ""},
      {"(sleep)", "()", "sleep"},
      {"((x))", "()", "x"},
      {"(a)b)", "()", "a)b"},
      {"(a(b)c)", "()", "a(b)c"},
      {"  a b  ", " ", "a b"},
      {"word", "", "word"},
      {"", "", ""},
      {std::string("\0a\0", 3), std::string("\0", 1), "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Trim(c.in, c.set), c.want) << "in=[" << c.in << "] set=[" << c.set << "]";
  }
}

TEST(Tokenize, OneCharacterDelimiterCollapsesRunsAndDropsEmptyTokens) {
  struct Case {
    std::string in;
    const char* delim;
    Pieces want;
  } cases[] = {
      {"", " ", {}},
      {"    ", " ", {}},
      {"  a  b c ", " ", {"a", "b", "c"}},
      {"1234 (sleep) S 1000 0 0\n", " ", {"1234", "(sleep)", "S", "1000", "0", "0\n"}},
      {"a\tb c", " ", {"a\tb", "c"}},  // only the delimiter separates
      {",a,,b,", ",", {"a", "b"}},
      {"a b", "", {"a b"}},  // empty delimiter: nothing separates
      {"", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tokenize(c.in, c.delim), c.want) << "in=[" << c.in << "] delim=[" << c.delim << "]";
  }
}

TEST(Tokenize, MultiCharacterDelimiterKeepsEmptyPiecesExceptTheLast) {
  struct Case {
    std::string in;
    const char* delim;
    Pieces want;
  } cases[] = {
      {"", "::", {}},
      {"abc", "::", {"abc"}},
      {"::", "::", {""}},
      {"::a", "::", {"", "a"}},
      {"a::", "::", {"a"}},
      {"a::::b", "::", {"a", "", "b"}},
      {"a:::b", "::", {"a", ":b"}},  // the overlapping second match is not a delimiter
      {"a, b,c, d", ", ", {"a", "b,c", "d"}},  // a text, not a set of characters
      {"aaXaaaXaab", "aaX", {"", "a", "aab"}},
      {"abababc", "ababc", {"ab"}},  // needs a fall-back inside the delimiter
      {"aabaabaaab", "aab", {"", "", "a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tokenize(c.in, c.delim), c.want) << "in=[" << c.in << "] delim=[" << c.delim << "]";
  }
}

TEST(SplitKMP, AppendsToExistingPieces) {
  Pieces out = {"kept"};
  Split_KMP("--", "x--y", out);
  EXPECT_EQ(out, (Pieces{"kept", "x", "y"}));
}

TEST(SplitKMP, HandlesBinaryBytes) {
  Pieces out;
  const std::string delim("\0\xff", 2);
  Split_KMP(delim, std::string("a\0\xff" "b\0c", 6), out);
  EXPECT_EQ(out, (Pieces{"a", std::string("b\0c", 3)}));
}

// Reference definition: longest proper prefix of p[0..k] that is also a suffix.
std::vector<int> BruteForcePrefixTable(const std::string& p) {
  std::vector<int> t(p.size());
  for (size_t k = 0; k < p.size(); ++k) {
    for (size_t len = k; len > 0; --len) {
      if (p.compare(0, len, p, k + 1 - len, len) == 0) {
        t[k] = static_cast<int>(len);
        break;
      }
    }
  }
  return t;
}

TEST(LpsFunc, MatchesTheDefinitionIncludingFallBacks) {
  const std::string patterns[] = {"a", "ab", "aaaa", "abab", "aabaaab", "abacabab",
                                  "aaabaaaab", "abcabcabd", "ababcababa"};
  for (const std::string& p : patterns) {
    std::vector<int> table(p.size(), -7);
    lps_func(p, table);
    EXPECT_EQ(table, BruteForcePrefixTable(p)) << p;
  }
  std::vector<int> table(7);
  lps_func("aabaaab", table);
  EXPECT_EQ(table, (std::vector<int>{0, 1, 0, 1, 2, 2, 3}));
}

TEST(LpsFunc, WritesEntryZeroForEmptyPatternAndNeverResizes) {
  std::vector<int> table(3, 9);
  lps_func("", table);
  EXPECT_EQ(table, (std::vector<int>{0, 9, 9}));
}

TEST(XxlLen512, KnownDigests) {
  struct Case {
    std::string msg, want;
  } cases[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {std::string("a\0b", 3),
       "48dd66f05b49586e072c9f3485a10982231e246b46fd5eb1765721c855610c5a"
       "81744d49b1cc7ffeeed783f6819fd3702d659ce14b5b9b4f5d14f2e05cc375b5"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c335"
       "96fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xxl_len512(c.msg.data(), c.msg.size()), c.want);
  }
  EXPECT_EQ(xxl_len512(nullptr, 0), cases[0].want);
}

}  // namespace
}  // namespace vantix
