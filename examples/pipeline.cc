// Connect programs as a shell's `a | b | c` does, without a shell: each
// stage's output is the next one's input, and the result tells which stage
// failed, as `set -o pipefail` does.
#include <chrono>
#include <cstdio>

#include <vantix/pipeline.h>

int main() {
  vantix::RunOptions options;
  options.SetTimeout(std::chrono::seconds(5));  // for the whole pipeline
  options.SetInputBytes("pear\napple\nfig\napple\n");
  const vantix::PipelineResult counted =
      vantix::RunPipeline({{"sort"}, {"uniq", "-c"}, {"sort", "-rn"}}, options);
  if (!counted.Ok()) {
    std::fprintf(stderr, "%s\n", counted.Describe().c_str());
    return 1;
  }
  std::printf("%s", counted.stages.back().out.c_str());  // 2 apple, then fig and pear once

  // A stage that stops reading early: the one before it ends by SIGPIPE,
  // as in a shell, and that is the pipeline's failure.
  const vantix::PipelineResult early = vantix::RunPipeline({{"yes"}, {"head", "-n", "2"}});
  std::printf("%s%s\n", early.stages.back().out.c_str(), early.Describe().c_str());
  // y, y, then: stage 0 (yes): killed by signal 13 (SIGPIPE)

  // A program that is not there does not stop the others.
  const vantix::PipelineResult missing =
      vantix::RunPipeline({{"echo", "hello"}, {"no-such-program"}, {"cat"}});
  std::printf("%s\n", missing.Describe().c_str());
  // stage 1 (no-such-program): not started: cannot run 'no-such-program': ...
  return early.failedStage == 0 && missing.failedStage == 1 ? 0 : 1;
}
