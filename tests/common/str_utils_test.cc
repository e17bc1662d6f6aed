// Trim, Tokenize, Split_KMP, lps_func and the SHA-512 digest: their edge
// cases, known digests, no descriptor left to a command, a small stack.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vantix/error_base.h>
#include <vantix/str_utils.h>

#include "support/emulation.h"
#include "support/process_util.h"
#include "support/scratch_dir.h"
#include "support/small_stack.h"

namespace vantix {
namespace {

constexpr char kDigestProbeEnv[] = "VANTIX_DIGEST_PROBE";

// With kDigestProbeEnv set, this program only takes one digest and exits:
// a fresh process, for what the crypto library does once per process.
int RunDigestProbeIfAsked() {
  if (std::getenv(kDigestProbeEnv) == nullptr) return 0;
  _exit(xxl_len512("abc", 3).size() == 128 ? 0 : 1);
}
const int kDigestProbeRan = RunDigestProbeIfAsked();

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
      {"a:::b", "::", {"a", ":b"}},            // the overlapping second match is not a delimiter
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
  Split_KMP(delim,
            std::string("a\0\xff"
                        "b\0c",
                        6),
            out);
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
  const std::string patterns[] = {"a",        "ab",        "aaaa",      "abab",      "aabaaab",
                                  "abacabab", "aaabaaaab", "abcabcabd", "ababcababa"};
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

// The O_CLOEXEC bit of descriptor `fd` of process `pid`, as its fdinfo
// shows the flags: 1 set, 0 clear, -1 not readable.
int CloexecOf(pid_t pid, int fd) {
  const long flags = vantix_test::FdFlags(fd, pid);
  return flags < 0 ? -1 : (flags & O_CLOEXEC) != 0;
}

// The descriptor of process `pid` open on `path`, or -1.
int FdOn(pid_t pid, const std::string& path) {
  for (const auto& [fd, target] : vantix_test::OpenFds(pid)) {
    if (target == path) return fd;
  }
  return -1;
}

// Whatever the digest opens (the crypto library may read its configuration
// on first use) must be close-on-exec, or a command that another thread
// starts meanwhile inherits it. The configuration is a FIFO here, so that
// an open of it waits for this test to look at the descriptor.
TEST(XxlLen512, OpensNoDescriptorACommandCouldInherit) {
  ASSERT_EQ(kDigestProbeRan, 0);
  // Without binfmt_misc a program run under qemu cannot execute another
  // program of its own architecture, and the probe is this program.
  if (vantix_test::UnderEmulation())
    GTEST_SKIP() << "runs this program afresh: not under user-mode emulation";
  const vantix_test::ScratchDir dir;
  const std::string conf = dir.Path("openssl.cnf");
  ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
  const std::string selfExe = vantix_test::SelfExe();
  ASSERT_FALSE(selfExe.empty());
  const char* self = selfExe.c_str();

  const pid_t pid = fork();
  if (pid == 0) {
    setenv("OPENSSL_CONF", conf.c_str(), 1);
    setenv(kDigestProbeEnv, "1", 1);
    execl(self, self, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int opened = 0, inheritable = 0, status = 0;
  const auto t0 = std::chrono::steady_clock::now();
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (vantix_test::SecondsSince(t0) > 30) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    // Opening the writing end succeeds only while the probe has it open.
    const int writer = open(conf.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ++opened;
    int fd = -1;
    while ((fd = FdOn(pid, conf)) < 0 && vantix_test::SecondsSince(t0) < 30) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd >= 0 && CloexecOf(pid, fd) != 1) ++inheritable;
    close(writer);  // an empty configuration: the probe goes on
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status;
  EXPECT_EQ(inheritable, 0) << "opened " << opened << " times";
}

// Each call works on a 32 KiB thread stack.
TEST(StringUtilities, RunOnASmallThreadStack) {
  const int rc = vantix_test::RunInChild([] {
    std::string trimmed, digest, formatted, message;
    Pieces single, multi;
    const bool ran = vantix_test::RunOnSmallStack(32 * 1024, [&] {
      trimmed = Trim("((x))", "()");
      single = Tokenize(" a  b ", " ");
      multi = Tokenize("a::b::", "::");
      digest = xxl_len512("abc", 3);
      formatted = string_sprintf("%s-%d-%.2f", "x", 7, 0.5);
      ErrorBase holder;
      holder.setErr("err %d:%s", 2, "text");
      message = holder.getErr();
    });
    if (!ran) return 10;
    if (trimmed != "x" || single != Pieces{"a", "b"} || multi != Pieces{"a", "b"}) return 11;
    if (digest.rfind("ddaf35a193617aba", 0) != 0) return 12;
    return formatted == "x-7-0.50" && message == "err 2:text" ? 0 : 13;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace vantix
