/* The library the gone-library app loads from a copy and then takes the
 * file away from. Built twice (GONE_NAME a and b) so that one can be
 * unlinked and the other replaced by a rename. Every function is exported:
 * without its file only the dynamic symbol table names them. The null
 * write sits a few calls in, so the walk must step through the library's
 * own call-frame information to reach the program below. */
#define GONE_CAT2(a, b) a##b
#define GONE_CAT(a, b) GONE_CAT2(a, b)
#define GONE_FN(name) GONE_CAT(GONE_CAT(gone_, GONE_NAME), name)
#define NOINLINE __attribute__((noinline, noclone))

volatile int* volatile GONE_FN(_target);

NOINLINE void GONE_FN(_inner)(int v) {
  *GONE_FN(_target) = v;
  __asm__ volatile("" ::: "memory");
}

NOINLINE void GONE_FN(_middle)(int v) {
  GONE_FN(_inner)(v * 3);
  __asm__ volatile("" ::: "memory");
}

NOINLINE void GONE_FN(_outer)(int v) {
  GONE_FN(_middle)(v + 1);
  __asm__ volatile("" ::: "memory");
}
