/* Hand-written code the way crypto libraries ship it: the routine that
 * crashes has no call-frame information, and its caller keeps a pointer to
 * its constant table on the stack right above the arguments. A walk that
 * takes the word at the stack top as the return address and keeps the
 * stack pointer reads the caller's row one word low, and so finds the
 * table pointer, in read-only data, where the caller's return address
 * would be.
 *
 *   zv_nocfi_outer(int)   call-frame information; pushes the table pointer
 *                         twice (a local, then the argument; on x86_64
 *                         the argument is in rdi as well) and calls
 *   zv_nocfi_crash        no call-frame information; reads address 0
 */
/* The constant table, the same on both machines: the first round constants
 * of SHA-256, in read-only data. */
#define NOCFI_TABLE                                          \
  "  .section .rodata\n"                                     \
  "  .balign 64\n"                                           \
  "nocfi_table:\n"                                           \
  "  .long 0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5\n" \
  "  .long 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5\n"

#if defined(__x86_64__)
__asm__(
    NOCFI_TABLE
    "  .text\n"
    "  .globl zv_nocfi_crash\n"
    "  .type zv_nocfi_crash, @function\n"
    "zv_nocfi_crash:\n"
    ".Lnocfi_crash:\n"
    "  xorl %ecx, %ecx\n"
    "  movl (%rcx), %edx\n"
    "  addl %edx, (%rdi)\n"
    "  ret\n"
    "  .size zv_nocfi_crash, .-zv_nocfi_crash\n"
    "\n"
    "  .globl zv_nocfi_outer\n"
    "  .type zv_nocfi_outer, @function\n"
    "zv_nocfi_outer:\n"
    "  .cfi_startproc\n"
    "  leaq nocfi_table(%rip), %rdi\n"
    "  pushq %rdi\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  pushq %rdi\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  call .Lnocfi_crash\n"
    "  addq $16, %rsp\n"
    "  .cfi_adjust_cfa_offset -16\n"
    "  ret\n"
    "  .cfi_endproc\n"
    "  .size zv_nocfi_outer, .-zv_nocfi_outer\n");
#else
__asm__(
    NOCFI_TABLE
    "  .text\n"
    "  .globl zv_nocfi_crash\n"
    "  .type zv_nocfi_crash, @function\n"
    "zv_nocfi_crash:\n"
    ".Lnocfi_crash:\n"
    "  movl 4(%esp), %eax\n"
    "  xorl %ecx, %ecx\n"
    "  movl (%ecx), %edx\n"
    "  addl %edx, (%eax)\n"
    "  ret\n"
    "  .size zv_nocfi_crash, .-zv_nocfi_crash\n"
    "\n"
    "  .globl zv_nocfi_outer\n"
    "  .type zv_nocfi_outer, @function\n"
    "zv_nocfi_outer:\n"
    "  .cfi_startproc\n"
    "  call 1f\n"
    "  .cfi_adjust_cfa_offset 4\n"
    "1:\n"
    "  popl %eax\n"
    "  .cfi_adjust_cfa_offset -4\n"
    "  addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %eax\n"
    "  leal nocfi_table@GOTOFF(%eax), %eax\n"
    "  pushl %eax\n"
    "  .cfi_adjust_cfa_offset 4\n"
    "  pushl %eax\n"
    "  .cfi_adjust_cfa_offset 4\n"
    "  call .Lnocfi_crash\n"
    "  addl $8, %esp\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  ret\n"
    "  .cfi_endproc\n"
    "  .size zv_nocfi_outer, .-zv_nocfi_outer\n");
#endif
