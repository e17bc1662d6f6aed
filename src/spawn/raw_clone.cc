// VantixRawClone, one small trampoline per architecture (see raw_syscall.h),
// for clone and clone3 alike. The child must never return through the
// frames of the function that started it: they are the caller's, in memory
// the child may share. So the trampoline keeps fn and arg in registers the
// system call preserves, calls fn in the child, and ends the child with
// fn's result.
#include <cerrno>

#include <vantix/internal/raw_syscall.h>

#if defined(__x86_64__)
// rdi the call's number, rsi, rdx and rcx its first three arguments (the
// last two are 0: clone's child tid and tls), r8 fn, r9 arg; rbx and r12
// carry fn and arg across the call.
__asm__(
    ".text\n"
    ".globl VantixRawClone\n"
    ".hidden VantixRawClone\n"
    ".type VantixRawClone,@function\n"
    ".p2align 4\n"
    "VantixRawClone:\n"
    "  .cfi_startproc\n"
    "  endbr64\n"
    "  push %rbx\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  .cfi_rel_offset %rbx, 0\n"
    "  push %r12\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  .cfi_rel_offset %r12, 0\n"
    "  mov %r8, %rbx\n"
    "  mov %r9, %r12\n"
    "  mov %rdi, %rax\n"
    "  mov %rsi, %rdi\n"
    "  mov %rdx, %rsi\n"
    "  mov %rcx, %rdx\n"
    "  xor %r10d, %r10d\n"
    "  xor %r8d, %r8d\n"
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jz 1f\n"
    "  .cfi_remember_state\n"
    "  pop %r12\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  .cfi_restore %r12\n"
    "  pop %rbx\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  .cfi_restore %rbx\n"
    "  ret\n"
    "1:\n"
    "  .cfi_restore_state\n"
    "  .cfi_undefined %rip\n"  // the child's outermost frame
    "  xor %ebp, %ebp\n"
    "  and $-16, %rsp\n"
    "  mov %r12, %rdi\n"
    "  call *%rbx\n"
    "  mov %eax, %edi\n"
    "  mov $231, %eax\n"  // SYS_exit_group
    "  syscall\n"
    "  hlt\n"
    "  .cfi_endproc\n"
    ".size VantixRawClone, .-VantixRawClone\n");
#elif defined(__aarch64__)
// x0 the call's number, x1 to x3 its first three arguments (the last two
// are 0: clone's tls and child tid), x4 fn, x5 arg; x19 and x20 carry fn
// and arg across the call.
__asm__(
    ".text\n"
    ".globl VantixRawClone\n"
    ".hidden VantixRawClone\n"
    ".type VantixRawClone,%function\n"
    ".p2align 4\n"
    "VantixRawClone:\n"
    "  .cfi_startproc\n"
    "  hint #34\n"  // bti c
    "  stp x19, x20, [sp, #-16]!\n"
    "  .cfi_adjust_cfa_offset 16\n"
    "  .cfi_rel_offset x19, 0\n"
    "  .cfi_rel_offset x20, 8\n"
    "  mov x19, x4\n"
    "  mov x20, x5\n"
    "  mov x8, x0\n"
    "  mov x0, x1\n"
    "  mov x1, x2\n"
    "  mov x2, x3\n"
    "  mov x3, #0\n"
    "  mov x4, #0\n"
    "  svc #0\n"
    "  cbz x0, 1f\n"
    "  .cfi_remember_state\n"
    "  ldp x19, x20, [sp], #16\n"
    "  .cfi_adjust_cfa_offset -16\n"
    "  .cfi_restore x19\n"
    "  .cfi_restore x20\n"
    "  ret\n"
    "1:\n"
    "  .cfi_restore_state\n"
    "  .cfi_undefined x30\n"  // the child's outermost frame
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x9, sp\n"
    "  and x9, x9, #-16\n"
    "  mov sp, x9\n"
    "  mov x0, x20\n"
    "  blr x19\n"
    "  mov x8, #94\n"  // SYS_exit_group
    "  svc #0\n"
    "  brk #0\n"
    "  .cfi_endproc\n"
    ".size VantixRawClone, .-VantixRawClone\n");
#else
// No trampoline here: every child is forked (kHaveRawClone is false).
extern "C" long VantixRawClone(long, long, long, long, int (*)(void*), void*) { return -ENOSYS; }
#endif
