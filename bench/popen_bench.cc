// Child-process costs against the C library's own ways of running a shell
// command, measured in one run. Wall-clock time: the work is in the child.
//   ExecuteCmd("true")         vs std::system("true") (posix_spawn: spawn_bench.cc)
//   OpenCmd (no confirmation) + Close  vs popen + pclose
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include <vantix/exec_cmd.h>
#include <vantix/popen_cmd.h>

namespace {

void BM_ExecuteCmd_true(benchmark::State& state) {
  std::string text;
  for (auto _ : state) {
    if (vantix::ExecuteCmd("true", text)) state.SkipWithError(text.c_str());
  }
}

void BM_system_true(benchmark::State& state) {
  for (auto _ : state) {
    if (std::system("true") != 0) state.SkipWithError("system failed");
  }
}

void BM_OpenCmd_Close(benchmark::State& state) {
  for (auto _ : state) {
    vantix::VPopenCmd cmd(0);
    if (!cmd.OpenCmd("true", "r", false)) state.SkipWithError(cmd.getErr());
    benchmark::DoNotOptimize(cmd.Close(false));
  }
}

void BM_popen_pclose(benchmark::State& state) {
  for (auto _ : state) {
    FILE* p = popen("true", "r");
    if (p == nullptr) state.SkipWithError("popen failed");
    benchmark::DoNotOptimize(pclose(p));
  }
}

BENCHMARK(BM_ExecuteCmd_true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_system_true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenCmd_Close)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_popen_pclose)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
