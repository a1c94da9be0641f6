// libFuzzer target: the signal-safe formatter and the escape form.
//   byte 0 % 3 == 0: one of the dumper's own formats (the table below) with
//                    fuzzed numbers and strings and a fuzzed buffer size;
//                    the text and the count must be the C library's
//   byte 0 % 3 == 1: a fuzzed format (at most 48 bytes) over arguments that
//                    are all valid strings; it must stay in its buffer and
//                    terminate what it stored
//   byte 0 % 3 == 2: text_escape of fuzzed bytes at a fuzzed size; the
//                    stored text is whole escapes of a prefix and decodes
//                    back to it, and write_escaped writes the whole form
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/safe_format.h"
#include "common/text_escape.h"

namespace {

int g_null = -1;

// The formats that the dumper gives safe_snprintf and write_format_safe,
// with their argument kinds: d a signed int, u an unsigned int, s a string.
struct dumper_format {
  const char* format;
  const char* kinds;
};
const dumper_format kFormats[] = {
    {"/proc/%d/cmdline", "d"},
    {"/proc/%d/comm", "d"},
    {"/proc/%d/task", "d"},
    {"/proc/%d/fd", "d"},
    {"/proc/%d/fd/%d", "dd"},
    {"/proc/%d/net/tcp6", "d"},
    {"    fd %d: %s\n", "ds"},
    {"    (number of FDs: %zu)\n", "u"},
    {"  %s\n", "s"},
    {"  (number of records: %zu)\n", "u"},
    {" %d ", "d"},
    {"--pid %d ", "d"},
    {"%s -b %s -d -v threadtime -t %u %s*:%c", "ssusc"},
    {"--------- tail end of log %s (%s)\n", "ss"},
    {"%s: '%s'\n", "ss"},
    {"Rooted: '%s'\n", "s"},
    {"API level: '%d'\n", "d"},
    {"%s%s", "ss"},
    {"Start time: '%04d-%02d-%02dT%02d:%02d:%02d.%03u%c%02u%02u'\n", "dddddducuu"},
    {"%08x  %08x", "uu"},
    {"    #%02d  ", "d"},
    {"%5s|%-5s|%05u|%02zu|%08x|%X|%o", "ssuuuuu"},
    {"%hhu %hhd %hu %hd %lu %ld", "uddddd"},
};

struct cursor {
  const uint8_t* data;
  size_t size;
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4 && size > 0; ++i, ++data, --size) v |= static_cast<uint32_t>(*data) << (8 * i);
    return v;
  }
  std::string text() {
    size_t n = size > 0 ? *data % 40 : 0;
    if (size > 0) ++data, --size;
    if (n > size) n = size;
    std::string s(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    // A C string ends at its NUL anyway.
    return s.substr(0, s.find('\0'));
  }
};

// Ten argument slots of either kind; the format picks.
struct arguments {
  uintptr_t slot[10];
  std::string texts[10];
};

int call(char* out, unsigned size, const char* format, const arguments& a, bool safe) {
  // Every dumper format takes at most 10 arguments, each one 4-byte slot.
  return safe ? safe_snprintf(out, size, format, a.slot[0], a.slot[1], a.slot[2], a.slot[3],
                              a.slot[4], a.slot[5], a.slot[6], a.slot[7], a.slot[8], a.slot[9])
              : snprintf(out, size, format, a.slot[0], a.slot[1], a.slot[2], a.slot[3],
                         a.slot[4], a.slot[5], a.slot[6], a.slot[7], a.slot[8], a.slot[9]);
}

void fuzz_dumper_format(cursor c) {
  const dumper_format& f = kFormats[c.u32() % (sizeof(kFormats) / sizeof(kFormats[0]))];
  unsigned size = c.u32() % 1100;
  arguments a;
  for (size_t i = 0; f.kinds[i] != '\0'; ++i) {
    if (f.kinds[i] == 's') {
      a.texts[i] = c.text();
      a.slot[i] = reinterpret_cast<uintptr_t>(a.texts[i].c_str());
    } else if (f.kinds[i] == 'c') {
      // The dumper's %c is a letter; a zero byte differs from printf on purpose.
      a.slot[i] = 'A' + c.u32() % 26;
    } else {
      a.slot[i] = c.u32();
    }
  }
  char* ours = static_cast<char*>(malloc(size + 1));
  char* libc = static_cast<char*>(malloc(size + 1));
  memset(ours, 'Z', size + 1);
  memset(libc, 'Z', size + 1);
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
  int n_ours = call(ours, size, f.format, a, true);
  int n_libc = call(libc, size, f.format, a, false);
#pragma clang diagnostic pop
  if (n_ours != n_libc) abort();
  if (memcmp(ours, libc, size + 1) != 0) abort();
  free(ours);
  free(libc);
}

void fuzz_any_format(cursor c) {
  unsigned size = c.u32() % 300;
  size_t n = c.size < 48 ? c.size : 48;
  std::string format(reinterpret_cast<const char*>(c.data), n);
  format = format.substr(0, format.find('\0'));
  static const char kArgument[] = "arg";
  // The buffer exactly as large as asked, so that a stray byte is caught.
  char* out = static_cast<char*>(malloc(size > 0 ? size : 1));
  int total = safe_snprintf(out, size, format.c_str(), kArgument, kArgument, kArgument, kArgument,
                            kArgument, kArgument, kArgument, kArgument, kArgument, kArgument,
                            kArgument, kArgument, kArgument, kArgument, kArgument, kArgument,
                            kArgument, kArgument, kArgument, kArgument, kArgument, kArgument,
                            kArgument, kArgument, kArgument, kArgument, kArgument, kArgument,
                            kArgument, kArgument, kArgument, kArgument, kArgument, kArgument,
                            kArgument, kArgument, kArgument, kArgument, kArgument, kArgument,
                            kArgument, kArgument, kArgument, kArgument, kArgument, kArgument,
                            kArgument, kArgument);
  if (size > 0) {
    size_t stored = strnlen(out, size);
    if (stored >= size) abort();
    if (total >= 0 && stored > static_cast<size_t>(total)) abort();
  }
  free(out);
}

void fuzz_escape(cursor c) {
  unsigned size = c.u32() % 600;
  std::string text(reinterpret_cast<const char*>(c.data), c.size);
  char* out = static_cast<char*>(malloc(size > 0 ? size : 1));
  size_t total = text_escape_n(out, size, text.data(), text.size(), c.size % 2 ? TEXT_ESCAPE_KEEP_TAB : 0);
  size_t whole = 0;
  for (unsigned char b : text) whole += text_escape_unit_length(b, c.size % 2 ? TEXT_ESCAPE_KEEP_TAB : 0);
  if (total != whole) abort();
  if (size > 0) {
    size_t stored = strnlen(out, size);
    if (stored >= size) abort();
    // Decode what was stored: it must be a prefix of the input.
    size_t in = 0;
    for (size_t i = 0; i < stored; ++in) {
      if (in >= text.size()) abort();
      unsigned char expect = static_cast<unsigned char>(text[in]);
      if (out[i] != '\\') {
        if (static_cast<unsigned char>(out[i]) < 0x20 && out[i] != '\t') abort();
        if (static_cast<unsigned char>(out[i]) != expect) abort();
        ++i;
        continue;
      }
      if (i + 1 >= stored) abort();  // a split escape
      char kind = out[i + 1];
      unsigned value;
      if (kind == 'x') {
        if (i + 3 >= stored) abort();
        value = static_cast<unsigned>(strtoul(std::string(out + i + 2, 2).c_str(), nullptr, 16));
        i += 4;
      } else {
        value = kind == 'n' ? '\n' : kind == 'r' ? '\r' : kind == 't' ? '\t' : kind == '\\' ? '\\' : 0x100;
        i += 2;
      }
      if (value != expect) abort();
    }
  }
  free(out);
  if (write_escaped(g_null, text.data(), text.size(), 0) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_null < 0) g_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (size < 1) return 0;
  cursor c{data + 1, size - 1};
  switch (data[0] % 3) {
    case 0: fuzz_dumper_format(c); break;
    case 1: fuzz_any_format(c); break;
    default: fuzz_escape(c); break;
  }
  return 0;
}
