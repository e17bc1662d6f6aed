// Connect programs as a shell's `a | b | c` does, without a shell; the
// result tells which stage failed, as `set -o pipefail` does.
#include <chrono>
#include <cstdio>

#include <vantix/pipeline.h>

int main() {
  vantix::RunOptions options;
  options.SetTimeout(std::chrono::seconds(5));         // for the whole pipeline
  options.SetInputBytes("pear\napple\nfig\napple\n");  // to the first stage
  const vantix::PipelineResult counted =
      vantix::RunPipeline({{"sort"}, {"uniq", "-c"}, {"sort", "-rn"}}, options);
  if (!counted.Ok()) {
    std::fprintf(stderr, "%s\n", counted.Describe().c_str());
    return 1;
  }
  std::printf("%s", counted.stages.back().out.c_str());  // 2 apple, then 1 pear, 1 fig

  // head stops reading early: yes ends by SIGPIPE, as in a shell.
  const vantix::PipelineResult early = vantix::RunPipeline({{"yes"}, {"head", "-n", "2"}});
  std::printf("%s\n", early.Describe().c_str());
  // stage 0 (yes): killed by signal 13 (SIGPIPE)
  return early.failedStage == 0 ? 0 : 1;
}
