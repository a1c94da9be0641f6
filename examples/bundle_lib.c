/* The library the "bundle" scenario maps straight from inside a larger
 * file. Its entry point is the function below, which touches nothing but
 * its argument, so it runs without being relocated. */
__attribute__((noinline)) void bundle_crash(volatile int* target) {
  *target = 7;
  __asm__ volatile("" ::: "memory");
}
