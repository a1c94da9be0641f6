// A program that loads a library from a copy, takes the copy's file away
// while it stays loaded, and crashes inside it, with the example crash
// handler starting the dumper:
//
//   zv_gone_lib_app LIBRARY SYMBOL MODE DIR --dumper PATH --tombstone PATH --status PATH
//
// LIBRARY is copied to DIR under its own file name and dlopen'ed from
// there; MODE says what happens to the copy before the crash: "keep" (the
// file stays), "unlink" (removed), "rename" (another file, REPLACEMENT,
// is renamed over it: --replacement PATH). SYMBOL(int) is then called
// through two frames of this program and must crash.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "crash_handler.h"

namespace {

bool copy_file(const char* from, const std::string& to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = in >= 0 && out >= 0;
  char buf[65536];
  ssize_t n;
  while (ok && (n = read(in, buf, sizeof(buf))) > 0) ok = write(out, buf, static_cast<size_t>(n)) == n;
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

[[noreturn]] void fail(const char* what) {
  perror(what);
  exit(3);
}

}  // namespace

extern "C" __attribute__((noinline)) void gone_app_call(void (*fn)(int), int v) {
  fn(v);
  __asm__ volatile("" ::: "memory");
}

extern "C" __attribute__((noinline)) void gone_app_crash(void (*fn)(int)) {
  gone_app_call(fn, 5);
  __asm__ volatile("" ::: "memory");
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: zv_gone_lib_app LIBRARY SYMBOL keep|unlink|rename DIR [options]\n");
    return 2;
  }
  const char* library = argv[1];
  const char* symbol = argv[2];
  const char* mode = argv[3];
  std::string dir = argv[4];
  const char* replacement = nullptr;
  crash_handler_config config;
  crash_handler_defaults(&config);
  for (int i = 5; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--dumper")) config.dumper_path = argv[i + 1];
    else if (!strcmp(argv[i], "--tombstone")) config.tombstone_path = argv[i + 1];
    else if (!strcmp(argv[i], "--status")) config.status_path = argv[i + 1];
    else if (!strcmp(argv[i], "--replacement")) replacement = argv[i + 1];
  }
  if (crash_handler_install(&config) != 0) fail("crash handler");

  const char* base = strrchr(library, '/');
  std::string copy = dir + "/" + (base != nullptr ? base + 1 : library);
  if (!copy_file(library, copy)) fail("copy");
  void* handle = dlopen(copy.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 3;
  }
  auto fn = reinterpret_cast<void (*)(int)>(dlsym(handle, symbol));
  if (fn == nullptr) fail("dlsym");

  if (!strcmp(mode, "unlink")) {
    if (unlink(copy.c_str()) != 0) fail("unlink");
  } else if (!strcmp(mode, "rename")) {
    std::string next = copy + ".new";
    if (replacement == nullptr || !copy_file(replacement, next)) fail("replacement");
    if (rename(next.c_str(), copy.c_str()) != 0) fail("rename");
  } else if (strcmp(mode, "keep") != 0) {
    fprintf(stderr, "unknown mode %s\n", mode);
    return 2;
  }
  gone_app_crash(fn);
  return 0;
}
