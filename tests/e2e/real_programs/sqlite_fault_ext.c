/* A SQLite extension whose init function writes through a null pointer two
 * calls deep, so that the crash's frames run from this library through
 * Debian's libsqlite3 into the sqlite3 shell. It needs no SQLite header: the
 * init function only has to exist under the default entry point's name. */
#include <stddef.h>

/* Read at run time, so that the compiler cannot see the null write. */
int* volatile sqlite_fault_target = NULL;

__attribute__((noinline)) void sqlite_fault_write(int* where) {
  *where = 42;
  __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void sqlite_fault_setup(void) {
  sqlite_fault_write(sqlite_fault_target);
  __asm__ volatile("" ::: "memory");
}

int sqlite3_extension_init(void* db, char** error, const void* api) {
  (void)db;
  (void)error;
  (void)api;
  sqlite_fault_setup();
  return 0;
}
