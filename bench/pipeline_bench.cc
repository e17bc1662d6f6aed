// A three-stage pipeline, RunPipeline against what a careful programmer
// would write by hand with the C library, measured in the same run:
// posix_spawnp of each stage with its links as pipe2 pipes, read(2) of the
// last stage's output, waitpid of each. Wall-clock time: the work is in
// the children and the kernel.
//   "x" through cat | cat | cat, captured: the cost of starting the stages
//   head -c 1M /dev/zero | cat | wc -c: a MiB between the stages
// Ours with its default options otherwise (every stage's standard error
// captured too), as a caller would write it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <vantix/pipeline.h>

extern char** environ;

namespace {

char kCat[] = "cat", kHead[] = "head", kBytes[] = "-c", kMiB[] = "1M", kZero[] = "/dev/zero",
     kWc[] = "wc";
char* kCatArgv[] = {kCat, nullptr};
char* kHeadArgv[] = {kHead, kBytes, kMiB, kZero, nullptr};
char* kWcArgv[] = {kWc, kBytes, nullptr};

// One stage with in and out (-1: the caller's own) as its standard input
// and output; the pipes are close-on-exec, so nothing else reaches it.
pid_t SpawnStage(char* const argv[], int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The three stages by hand, input written to the first (none: its own
// standard input), the last one's output read to its end. Its length, or
// -1 when a stage failed.
long ByHand(char* const* const argvs[3], const char* input) {
  int feed[2] = {-1, -1};
  if (input != nullptr && pipe2(feed, O_CLOEXEC) != 0) return -1;
  int links[2][2];
  int last[2];
  if (pipe2(links[0], O_CLOEXEC) != 0 || pipe2(links[1], O_CLOEXEC) != 0 ||
      pipe2(last, O_CLOEXEC) != 0)
    return -1;
  const pid_t pids[3] = {SpawnStage(argvs[0], feed[0], links[0][1]),
                         SpawnStage(argvs[1], links[0][0], links[1][1]),
                         SpawnStage(argvs[2], links[1][0], last[1])};
  for (int fd : {feed[0], links[0][0], links[0][1], links[1][0], links[1][1], last[1]}) {
    if (fd >= 0) close(fd);
  }
  if (input != nullptr) {
    const size_t size = std::char_traits<char>::length(input);
    if (write(feed[1], input, size) != static_cast<ssize_t>(size)) return -1;
    close(feed[1]);
  }
  static char buf[1 << 16];
  long got = 0;
  ssize_t n;
  while ((n = read(last[0], buf, sizeof(buf))) > 0) got += n;
  close(last[0]);
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    ok = ok && pid > 0 && waitpid(pid, &status, 0) == pid && status == 0;
  }
  return ok ? got : -1;
}

void BM_RunPipeline_cat3(benchmark::State& state) {
  const std::vector<std::vector<std::string>> stages = {{"cat"}, {"cat"}, {"cat"}};
  vantix::RunOptions options;
  options.SetInputBytes("x");
  for (auto _ : state) {
    const vantix::PipelineResult r = vantix::RunPipeline(stages, options);
    if (!r.Ok() || r.stages.back().out != "x") state.SkipWithError(r.Describe().c_str());
  }
}

void BM_posix_spawnp_cat3(benchmark::State& state) {
  char* const* const argvs[3] = {kCatArgv, kCatArgv, kCatArgv};
  for (auto _ : state) {
    if (ByHand(argvs, "x") != 1) state.SkipWithError("a stage failed");
  }
}

void BM_RunPipeline_head_cat_wc(benchmark::State& state) {
  const std::vector<std::vector<std::string>> stages = {
      {"head", "-c", "1M", "/dev/zero"}, {"cat"}, {"wc", "-c"}};
  for (auto _ : state) {
    const vantix::PipelineResult r = vantix::RunPipeline(stages);
    if (!r.Ok() || r.stages.back().out != "1048576\n") state.SkipWithError(r.Describe().c_str());
  }
}

void BM_posix_spawnp_head_cat_wc(benchmark::State& state) {
  char* const* const argvs[3] = {kHeadArgv, kCatArgv, kWcArgv};
  for (auto _ : state) {
    if (ByHand(argvs, nullptr) != 8) state.SkipWithError("a stage failed");
  }
}

}  // namespace

BENCHMARK(BM_RunPipeline_cat3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_posix_spawnp_cat3)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunPipeline_head_cat_wc)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_posix_spawnp_head_cat_wc)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
