/* Stripped after the build: the local function's name and every frame's
 * call-frame information survive only in .gnu_debugdata. */
extern volatile int sink;

__attribute__((noinline)) static void mini_inner(volatile int* p) {
  *p = 9;
  sink = 9;
}

__attribute__((noinline)) void mini_outer(volatile int* p) {
  mini_inner(p);
  sink = 10;
}
