// Splitting, trimming and hashing; the umbrella header brings in everything.
#include <cstdio>

#include <vantix/vantix.h>

int main() {
  for (const std::string& word : vantix::Tokenize("  a  b c ", " "))
    std::printf("[%s]", word.c_str());  // [a][b][c]: runs of one character collapse
  std::printf("\n");
  for (const std::string& piece : vantix::Tokenize("::k::v::", "::"))
    std::printf("[%s]", piece.c_str());  // [][k][v]: empty first piece, none at the end
  std::printf("\n%s\n", vantix::Trim("((sleep))", "()").c_str());  // sleep
  std::printf("%s\n", vantix::xxl_len512("abc", 3).c_str());       // ddaf35a1...a54ca49f
  return 0;
}
