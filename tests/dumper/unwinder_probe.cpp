// Helper program of the self-crash tests, run with LD_LIBRARY_PATH pointing
// at a directory of stand-in platform libraries (the loader reads that
// variable only at start-up, hence a program of its own).
//   probe load API          prints what load_platform_unwinder found
//   probe crash API PATH    guards itself with PATH as tombstone and
//                           dereferences null; first notes on standard
//                           error the file that serves the libunwind road
//                           ("probe: libunwind FILE"), if one was loaded
// The program is linked with --wrap=_Unwind_Backtrace: each walk of the
// runtime unwinder road is noted ("probe: runtime unwinder"), so the tests
// can tell which road printed a backtrace.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <unwind.h>

#include "dumper/dump_request.h"
#include "dumper/platform_unwinder.h"
#include "dumper/self_crash.h"
#include "test_support.h"

// Read at run time, so the compiler cannot see the null and turn the store
// into a trap instruction.
volatile int* volatile g_null_target = nullptr;

extern "C" __attribute__((ZV_TEST_NOIPA, no_sanitize("address", "undefined"))) void probe_crash_here() {
  *g_null_target = 42;
}

extern "C" _Unwind_Reason_Code __real__Unwind_Backtrace(_Unwind_Trace_Fn callback, void* state);

extern "C" _Unwind_Reason_Code __wrap__Unwind_Backtrace(_Unwind_Trace_Fn callback, void* state) {
  static const char kNote[] = "probe: runtime unwinder\n";
  ssize_t ignored = write(2, kNote, sizeof(kNote) - 1);
  (void)ignored;
  return __real__Unwind_Backtrace(callback, state);
}

namespace {

char slot(const void* p) { return p != nullptr ? '1' : '0'; }

template <typename Fn>
const void* as_pointer(Fn fn) {
  const void* p;
  memcpy(&p, &fn, sizeof(p));
  return p;
}

int print_loaded(int api_level) {
  int kind = load_platform_unwinder(api_level);
  const corkscrew_functions& c = corkscrew_fns;
  const libunwind_functions& u = libunwind_fns;
  // RTLD_NOLOAD tells whether a closed library really left the process.
  void* corkscrew_mapped = dlopen("libcorkscrew.so", RTLD_NOW | RTLD_NOLOAD);
  void* libunwind_mapped = dlopen("libunwind.so", RTLD_NOW | RTLD_NOLOAD);
  printf("kind=%d corkscrew=%c%c%c%c%c%c libunwind=%c%c%c%c mapped=%c%c\n", kind,
         slot(corkscrew_handle), slot(as_pointer(c.unwind_backtrace_signal_arch)),
         slot(as_pointer(c.acquire_my_map_info_list)), slot(as_pointer(c.release_my_map_info_list)),
         slot(as_pointer(c.get_backtrace_symbols)), slot(as_pointer(c.free_backtrace_symbols)),
         slot(libunwind_handle), slot(as_pointer(u.init_local)), slot(as_pointer(u.get_reg)),
         slot(as_pointer(u.step)), slot(corkscrew_mapped), slot(libunwind_mapped));
  return 0;
}

int crash(int api_level, const char* path) {
  int tombstone_fd = open(path, O_WRONLY | O_CLOEXEC);
  if (tombstone_fd < 0) return 3;
  load_platform_unwinder(api_level);
  Dl_info library;
  const void* init_local = as_pointer(libunwind_fns.init_local);
  if (init_local != nullptr && dladdr(init_local, &library) != 0 && library.dli_fname != nullptr) {
    fprintf(stderr, "probe: libunwind %s\n", library.dli_fname);
    fflush(stderr);
  }
  // A sanitizer runtime puts its own handler here; the dumper's previous
  // action on a device is the default one.
  signal(SIGSEGV, SIG_DFL);
  if (install_self_crash_guard(tombstone_fd, api_level) != 0) return 4;
  probe_crash_here();
  return 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "load") == 0) return print_loaded(atoi(argv[2]));
  if (argc == 4 && strcmp(argv[1], "crash") == 0) return crash(atoi(argv[2]), argv[3]);
  fprintf(stderr, "usage: %s load API | crash API PATH\n", argv[0]);
  return 2;
}
