// The Android log on Linux: one line per message on standard error, in the
// form "E/zvcrash_dumper: text". Standard output is never touched, because
// the dumper's callers may use it for their own purposes.
#include <android/log.h>
#include <platform/log_capture.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

platform_log_hook_fn g_hook = nullptr;
int g_quiet = 0;

char priority_letter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  if (prio < 0 || prio > ANDROID_LOG_SILENT) return '?';
  return kLetters[prio];
}

}  // namespace

extern "C" void platform_log_set_hook(platform_log_hook_fn hook) { g_hook = hook; }

extern "C" void platform_log_set_quiet(int quiet) { g_quiet = quiet; }

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  if (g_hook != nullptr) g_hook(prio, tag, text);
  if (g_quiet) return 0;
  // One write per line, so that lines of concurrent writers do not mix.
  char line[1100];
  int n = snprintf(line, sizeof(line), "%c/%s: %s\n", priority_letter(prio), tag, text);
  if (n < 0) return n;
  size_t len = (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1;
  if (len > 0 && line[len - 1] != '\n') line[len - 1] = '\n';
  int saved = errno;
  ssize_t w;
  do {
    w = write(STDERR_FILENO, line, len);
  } while (w < 0 && errno == EINTR);
  errno = saved;
  return (int)w;
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char text[1024];
  vsnprintf(text, sizeof(text), fmt, ap);
  return __android_log_write(prio, tag, text);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return r;
}
