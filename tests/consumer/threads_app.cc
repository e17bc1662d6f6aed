// A threaded consumer for scripts/check-tsan, built with ThreadSanitizer
// against the uninstrumented library: several threads run commands at once,
// none of the children may die before its program runs (the sanitizer must
// see no fork where there is none), and a thread started afterwards must
// still start. Exits nonzero, saying why, when anything differs.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <vantix/vantix.h>

int main() {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&failures] {
      for (int i = 0; i < 10; ++i) {
        std::string text;
        if (!vantix::ExecuteCmd("echo ran; exit 3", text) ||
            text != "execute cmd failed: [3],ran\n") {
          std::fprintf(stderr, "ExecuteCmd gave [%s]\n", text.c_str());
          ++failures;
        }
        vantix::VPopenCmd cmd(0);
        char line[16] = {0};
        if (!cmd.OpenCmd("echo ok", "r", true) ||
            std::fgets(line, sizeof(line), cmd.GetReadFp()) == nullptr ||
            std::string(line) != "ok\n" || cmd.Close(false) != 0) {
          std::fprintf(stderr, "OpenCmd: [%s] [%s]\n", line, cmd.getErr());
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::thread([] {}).join();
  if (failures != 0) return 1;
  std::puts("4 threads ran 80 commands; a new thread started afterwards");
  return 0;
}
