/* libzv_inherit_fault.so: the library the target faults in, so that a
 * library file stands in the crashed thread's backtrace and build ids.
 * Its call-frame program restores a state it never remembered, which the
 * dumper survives with a log line ("DWARF: attempt to restore without
 * remember") on every run: the report shows where log lines went. */
#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl zv_inherit_fault\n"
    ".type zv_inherit_fault, @function\n"
    "zv_inherit_fault:\n"
    ".cfi_startproc\n"
    "  push %rbp\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_offset %rbp, -16\n"
    "  mov %rsp, %rbp\n"
    ".cfi_escape 0x0b\n" /* DW_CFA_restore_state */
    "  movl $1, 0\n"
    "  pop %rbp\n"
    ".cfi_adjust_cfa_offset -8\n"
    "  ret\n"
    ".cfi_endproc\n"
    ".size zv_inherit_fault, .-zv_inherit_fault\n");
#else
__asm__(
    ".text\n"
    ".globl zv_inherit_fault\n"
    ".type zv_inherit_fault, @function\n"
    "zv_inherit_fault:\n"
    ".cfi_startproc\n"
    "  push %ebp\n"
    ".cfi_adjust_cfa_offset 4\n"
    ".cfi_offset %ebp, -8\n"
    "  mov %esp, %ebp\n"
    ".cfi_escape 0x0b\n" /* DW_CFA_restore_state */
    "  movl $1, 0\n"
    "  pop %ebp\n"
    ".cfi_adjust_cfa_offset -4\n"
    "  ret\n"
    ".cfi_endproc\n"
    ".size zv_inherit_fault, .-zv_inherit_fault\n");
#endif
