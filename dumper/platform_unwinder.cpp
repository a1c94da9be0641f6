#include "dumper/platform_unwinder.h"

#include <dlfcn.h>
#include <string.h>

void* corkscrew_handle = nullptr;
corkscrew_functions corkscrew_fns = {};
void* libunwind_handle = nullptr;
libunwind_functions libunwind_fns = {};

namespace {

// dlsym hands out data pointers; the slots are function pointers of the
// types we declared.
template <typename Fn>
void look_up(void* handle, const char* name, Fn* slot) {
  void* symbol = dlsym(handle, name);
  memcpy(slot, &symbol, sizeof(*slot));
}

// The platform's loader binds everything at load time; glibc refuses a mode
// of 0, so ask for the same behaviour explicitly.
constexpr int kOpenMode = RTLD_NOW;

int load_corkscrew() {
  void* handle = dlopen("libcorkscrew.so", kOpenMode);
  if (handle == nullptr) return PLATFORM_UNWINDER_NONE;
  corkscrew_functions fns = {};
  look_up(handle, "unwind_backtrace_signal_arch", &fns.unwind_backtrace_signal_arch);
  look_up(handle, "acquire_my_map_info_list", &fns.acquire_my_map_info_list);
  look_up(handle, "release_my_map_info_list", &fns.release_my_map_info_list);
  look_up(handle, "get_backtrace_symbols", &fns.get_backtrace_symbols);
  look_up(handle, "free_backtrace_symbols", &fns.free_backtrace_symbols);
  // Release and free are optional: they are skipped when absent.
  if (fns.unwind_backtrace_signal_arch == nullptr || fns.acquire_my_map_info_list == nullptr ||
      fns.get_backtrace_symbols == nullptr) {
    dlclose(handle);
    return PLATFORM_UNWINDER_NONE;
  }
  corkscrew_fns = fns;
  corkscrew_handle = handle;
  return PLATFORM_UNWINDER_CORKSCREW;
}

int load_libunwind() {
  void* handle = dlopen("libunwind.so", kOpenMode);
  if (handle == nullptr) return PLATFORM_UNWINDER_NONE;
  libunwind_functions fns = {};
  look_up(handle, "_Ux86_init_local", &fns.init_local);
  look_up(handle, "_Ux86_get_reg", &fns.get_reg);
  look_up(handle, "_Ux86_step", &fns.step);
  if (fns.init_local == nullptr || fns.get_reg == nullptr || fns.step == nullptr) {
    dlclose(handle);
    return PLATFORM_UNWINDER_NONE;
  }
  libunwind_fns = fns;
  libunwind_handle = handle;
  return PLATFORM_UNWINDER_LIBUNWIND;
}

}  // namespace

int load_platform_unwinder(int api_level) {
#if UINTPTR_MAX > 0xFFFFFFFFu
  // The 64-bit dumpers keep to the compiler runtime's unwinder: the
  // libraries' 64-bit entry points and block sizes (the declarations above
  // are i386's) cannot be checked here, and a wrong guess would crash
  // inside the crash report.
  (void)api_level;
  return PLATFORM_UNWINDER_NONE;
#endif
  // The slots are filled only once a library proved complete, so the signal
  // handler never sees pointers into a library that was closed again.
  if (api_level >= 16 && api_level <= 20) return load_corkscrew();
  if (api_level >= 21 && api_level <= 23) return load_libunwind();
  return PLATFORM_UNWINDER_NONE;
}
