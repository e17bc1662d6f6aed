// ExecuteCmd: run one shell command to its end.
#ifndef VANTIX_EXEC_CMD_H
#define VANTIX_EXEC_CMD_H

#include <string>

#include <vantix/export.h>

namespace vantix {

// Runs `cmdLine` with "/bin/sh -c" (the parent's environment; standard
// input inherited; standard output and error captured together) and waits
// for it to end. Returns false when it exited with code 0; `failText` is
// then left as it was. Returns true otherwise (note: true means failure),
// with `failText` set to one of:
//   "open cmd <cmd> failed: <reason>\n"           it could not be started
//   "execute cmd failed: [<code>],<output>"      non-zero exit code, or the
//                                                 number of the ending signal
//   "get execute cmd state failed: [<errno>],waitpid <pid> failed: <errno>,<text>"
// <output> is the first 1024 bytes the command wrote, up to the first NUL
// byte among them. The rest of the output is read and discarded, so a
// chatty command cannot block. A command that is not found exits 127 and
// the shell's complaint is the output. Blocks until the command ends;
// background processes it leaves behind do not hold the call up. Runs on a
// 32 KiB thread stack. Thread-safe: threads may run commands at once.
//
// A command line with a zero byte is refused without running anything
// ("open cmd <text before it> failed: command line has a zero byte at
// offset <n>\n"): the shell would run only the part before it.
//
// Gotchas: SIGCHLD, the signal mask and the 128 KiB command size, as
// <vantix/popen_cmd.h> tells. With SIGCHLD taken away the result is
// "get execute cmd state failed: [10],waitpid <pid> failed: 10,No child
// processes" whatever the command did; a command line over the size gives
// "execute cmd failed: [127]," with nothing after the comma.
[[nodiscard]] VANTIX_API bool ExecuteCmd(const std::string& cmdLine, std::string& failText);

}  // namespace vantix

#endif  // VANTIX_EXEC_CMD_H
