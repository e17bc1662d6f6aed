// Builds against an installed vantix through the umbrella header.
#include <vantix/vantix.h>

#include <cstdio>

int main() {
  const auto pieces = vantix::Tokenize("key::value", "::");
  const std::string digest = vantix::xxl_len512("abc", 3);
  std::printf("%s=%s sha512(abc)=%.16s...\n", pieces.at(0).c_str(),
              pieces.at(1).c_str(), digest.c_str());
  return pieces.size() == 2 && digest.size() == 128 ? 0 : 1;
}
