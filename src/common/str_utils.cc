// Trimming, splitting and the SHA-512 digest; str_utils.h is the contract.
#include <vantix/str_utils.h>

// The plain SHA-512 functions, deprecated in OpenSSL 3 in favour of EVP: the
// EVP path initialises the library on first use and reads its configuration
// file through a descriptor that is not close-on-exec, which a command
// another thread starts at that moment would inherit. These read no file.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <boost/tokenizer.hpp>
#include <openssl/sha.h>

#include <vantix/internal/hex_digits.h>

namespace vantix {

std::string Trim(const std::string& str, const std::string& set) {
  const size_t first = str.find_first_not_of(set);
  if (first == std::string::npos) return std::string();
  const size_t last = str.find_last_not_of(set);
  return str.substr(first, last - first + 1);
}

std::vector<std::string> Tokenize(const std::string& str, const char* delim) {
  std::vector<std::string> result;
  if (std::char_traits<char>::length(delim) > 1) {
    Split_KMP(std::string(delim), str, result);
    return result;
  }
  using Separator = boost::char_separator<char>;
  Separator sep(delim, "", boost::drop_empty_tokens);
  boost::tokenizer<Separator> tokens(str, sep);
  for (const std::string& token : tokens) result.push_back(token);
  return result;
}

void lps_func(const std::string& pattern, std::vector<int>& table) {
  const int m = static_cast<int>(pattern.size());
  table[0] = 0;
  int matched = 0;
  int k = 1;
  while (k < m) {
    if (pattern[k] == pattern[matched]) {
      table[k++] = ++matched;
    } else if (matched != 0) {
      matched = table[matched - 1];
    } else {
      table[k++] = 0;
    }
  }
}

void Split_KMP(std::string delim, const std::string& text, std::vector<std::string>& out) {
  // Text positions are size_t so a text past 2 GiB still splits correctly;
  // the delimiter and its table stay int-sized.
  const size_t n = text.size();
  const int m = static_cast<int>(delim.size());
  std::vector<int> table(delim.size());
  lps_func(delim, table);

  size_t start = 0;  // first byte of the piece being cut
  size_t i = 0;
  int j = 0;
  while (i < n) {
    if (text[i] == delim[j]) {
      ++i;
      ++j;
    }
    if (j == m) {
      const size_t at = i - static_cast<size_t>(m);
      out.emplace_back(text, start, at - start);
      start = i;
      j = 0;
    } else if (i < n && text[i] != delim[j]) {
      if (j > 0)
        j = table[j - 1];
      else
        ++i;
    }
  }
  if (start < n) out.emplace_back(text, start, n - start);
}

std::string xxl_len512(const char* data, unsigned long len) {
  unsigned char digest[SHA512_DIGEST_LENGTH];
  const size_t digestLen = SHA512_DIGEST_LENGTH;
  SHA512_CTX ctx;
  SHA512_Init(&ctx);
  SHA512_Update(&ctx, data, len);
  SHA512_Final(digest, &ctx);

  std::string hex;
  hex.reserve(2 * digestLen);
  for (size_t k = 0; k < digestLen; ++k) {
    hex.push_back(internal::kHexDigits[digest[k] >> 4]);
    hex.push_back(internal::kHexDigits[digest[k] & 0x0f]);
  }
  return hex;
}

}  // namespace vantix
