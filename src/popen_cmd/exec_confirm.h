// Inside the popen_cmd module only: the part of the exec confirmation that
// the open prepares before its fork.
#ifndef VANTIX_INTERNAL_EXEC_CONFIRM_H
#define VANTIX_INTERNAL_EXEC_CONFIRM_H

namespace vantix {
namespace popen_internal {

// Makes the exec watch pipe, watch[0] to read and watch[1] to hand to the
// child: close-on-exec, both ends above 2. Both stay -1 when it cannot be
// made; the confirmation then goes by the child's executable alone.
void OpenExecWatchPipe(int (&watch)[2]);

}  // namespace popen_internal
}  // namespace vantix

#endif  // VANTIX_INTERNAL_EXEC_CONFIRM_H
