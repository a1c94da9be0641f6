/* Built without unwind tables: its call-frame information is .debug_frame
 * alone. */
extern volatile int sink;

__attribute__((noinline)) static void df_inner(volatile int* p) {
  *p = 5;
  sink = 5;
}

__attribute__((noinline)) void df_outer(volatile int* p) {
  df_inner(p);
  sink = 6;
}
