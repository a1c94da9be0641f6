#include "common/safe_format.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

constexpr char kSentinel = '\x5a';

// Formats with libc and with ours at every buffer size from 0 to past the
// full length; text, return value and the untouched bytes must all agree.
// The formats are the callers' literals, passed on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename... Args>
void expect_like_libc(const char* format, Args... args) {
  SCOPED_TRACE(format);
  int full = snprintf(nullptr, 0, format, args...);
  ASSERT_GE(full, 0);
  for (unsigned size = 0; size <= static_cast<unsigned>(full) + 3; ++size) {
    SCOPED_TRACE(size);
    std::string want(full + 8, kSentinel), got(full + 8, kSentinel);
    int want_result = snprintf(&want[0], size, format, args...);
    int got_result = safe_snprintf(&got[0], size, format, args...);
    EXPECT_EQ(want_result, got_result);
    EXPECT_EQ(want, got);
  }
}
#pragma GCC diagnostic pop

// Every conversion the dumper's formats use, plus lines shaped like its own.
TEST(SafeFormat, MatchesLibcOnEveryUsedFormat) {
  expect_like_libc("plain literal text");
  expect_like_libc("");
  expect_like_libc("%s", "hello");
  expect_like_libc("[%s]", "");
  expect_like_libc("%s", static_cast<const char*>(nullptr));
  expect_like_libc("%d %d %d %d", 0, -42, INT_MIN, INT_MAX);
  expect_like_libc("%i", -7);
  expect_like_libc("%u %u", 0u, UINT_MAX);
  expect_like_libc("%x %x", 255u, 0xdeadbeefu);
  expect_like_libc("%X", 0xdeadbeefu);
  expect_like_libc("%08x|%08x|%08x", 0xabu, 0u, 0x23456789u);
  expect_like_libc("%p", reinterpret_cast<void*>(0x1234));
  expect_like_libc("%p", reinterpret_cast<void*>(UINTPTR_MAX));
  expect_like_libc("%c%c", 'A', 'z');
  expect_like_libc("100%% done %%");
  expect_like_libc("%5s|%-5s|%5s|%2s", "ab", "ab", "", "abcdef");
  expect_like_libc("%05u %05u %5u %-5u|", 42u, 1234567u, 42u, 42u);
  expect_like_libc("%02zu %02zu %zu", static_cast<size_t>(7), static_cast<size_t>(123),
                   SIZE_MAX);
  expect_like_libc("%lld %lld %lld", -1LL, LLONG_MIN, LLONG_MAX);
  expect_like_libc("%llu %llx %llX", ULLONG_MAX, 0x0123456789abcdefULL, 0xfedcba9876543210ULL);
  expect_like_libc("%hhu %hhu %hhd %hhd", 0x1ff, 0x80, 0xff, 0x7f);
  expect_like_libc("%hu %hd %hx", 0x1ffff, 0x8000, 0xfffff);
  expect_like_libc("%ld %ld %lu %lx", -123456L, LONG_MIN, ULONG_MAX, 0xcafeUL);
  expect_like_libc("%02x:%02x:%02x", 0x5u, 0xabu, 0x100u);
  expect_like_libc("%04d %04d %04d", 7, 12345, -7);
  expect_like_libc("%03ld %02ld %02ld", 5L, 9L, 60L);
  expect_like_libc("%o %o %o", 0u, 0755u, UINT_MAX);
  expect_like_libc("%5d|%-5d|%5d|%-05u|%-04d|", -3, -3, 123456, 42u, -7);
  expect_like_libc("%20s|%-20s|", "wide", "wide");
  expect_like_libc("pid: %d, tid: %d, name: %s  >>> %s <<<\n", 1234, 1240, "RenderThread",
                   "com.example.app");
  expect_like_libc("    #%02zu pc %08x  %s (%s+%u)\n", static_cast<size_t>(3), 0x1a2bu,
                   "/system/lib/libc.so", "abort", 58u);
  expect_like_libc("signal %d (%s), code %d (%s), fault addr %08x\n", 11, "SIGSEGV", 1,
                   "SEGV_MAPERR", 0u);
  expect_like_libc("/data/tombstones/tombstone_%02d", 7);
}

// Without the format attribute, so formats the compiler rightly calls
// malformed can be fed in.
int format_unchecked(char* buffer, unsigned size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = safe_vsnprintf(buffer, size, format, args);
  va_end(args);
  return result;
}

// Our own stops: an unsupported conversion ends the output where it stands.
TEST(SafeFormat, StopsQuietlyAtUnsupportedInput) {
  struct Case {
    const char* format;
    const char* text;
  } const cases[] = {
      {"ab%.3sZ", "ab"}, {"ab%+dZ", "ab"}, {"ab% dZ", "ab"}, {"ab%#xZ", "ab"},
      {"ab%*dZ", "ab"},  {"ab%jdZ", "ab"}, {"ab%fZ", "ab"},  {"ab%nZ", "ab"},
      {"ab%LdZ", "ab"},  {"ab%5", "ab"},   {"ab%l", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    char buffer[32];
    memset(buffer, kSentinel, sizeof(buffer));
    // Arguments go unused when the conversion is refused.
    EXPECT_EQ(static_cast<int>(strlen(c.text)),
              format_unchecked(buffer, sizeof(buffer), c.format, 1, 2));
    EXPECT_STREQ(c.text, buffer);
  }
}

TEST(SafeFormat, OwnTextWhereLibcDiffers) {
  char buffer[32];
  // A lone '%' at the end is kept, even after flags.
  EXPECT_EQ(4, format_unchecked(buffer, sizeof(buffer), "abc%"));
  EXPECT_STREQ("abc%", buffer);
  EXPECT_EQ(4, format_unchecked(buffer, sizeof(buffer), "abc%-0"));
  EXPECT_STREQ("abc%", buffer);
  EXPECT_EQ(4, format_unchecked(buffer, 3, "abc%"));
  EXPECT_STREQ("ab", buffer);
  // libc prints "(nil)".
  EXPECT_EQ(3, safe_snprintf(buffer, sizeof(buffer), "%p", static_cast<void*>(nullptr)));
  EXPECT_STREQ("0x0", buffer);
  // A zero character is empty text, not a stored NUL.
  EXPECT_EQ(2, safe_snprintf(buffer, sizeof(buffer), "a%cb", 0));
  EXPECT_STREQ("ab", buffer);
  EXPECT_EQ(2, safe_snprintf(buffer, sizeof(buffer), "a%cb", 0x100));
  // A huge width is counted in full without storing past the buffer.
  EXPECT_EQ(100000, safe_snprintf(buffer, sizeof(buffer), "%100000s", "x"));
  EXPECT_EQ(std::string(31, ' '), buffer);
  // Widths and totals past INT_MAX stop there instead of wrapping to a
  // count smaller than what was stored (found by the formatter fuzzer).
  // (Formats built at run time: the compiler rightly refuses such literals.)
  const std::string huge = "%-35d*@%-32" + std::string(20, '9') + "x|";
  EXPECT_EQ(INT_MAX, safe_snprintf(buffer, sizeof(buffer), huge.c_str(), 1, 2u));
  EXPECT_EQ(0, strncmp(buffer, "1", 1));
  const std::string two = std::string("%2147483647s") + "%2147483647s";
  EXPECT_EQ(INT_MAX, safe_snprintf(buffer, sizeof(buffer), two.c_str(), "a", "b"));
}

TEST(SafeFormat, NumberTextAndDecimalPieces) {
  char out[32];
  EXPECT_EQ(22, number_to_text(out, sizeof(out), UINT64_MAX, 'o'));
  EXPECT_STREQ("1777777777777777777777", out);
  EXPECT_EQ(20, number_to_text(out, sizeof(out), static_cast<uint64_t>(INT64_MIN), 'd'));
  EXPECT_STREQ("-9223372036854775808", out);
  EXPECT_EQ(16, number_to_text(out, sizeof(out), UINT64_MAX, 'X'));
  EXPECT_STREQ("FFFFFFFFFFFFFFFF", out);
  EXPECT_EQ(1, number_to_text(out, sizeof(out), 0, 'u'));
  EXPECT_STREQ("0", out);
  // A room that is too small cuts the text instead of writing past it.
  EXPECT_EQ(3, number_to_text(out, 4, 123456, 'u'));
  EXPECT_EQ(0, number_to_text(out, 0, 1, 'u'));

  unsigned position = 1;
  EXPECT_EQ(1234u, parse_decimal("x1234y", &position));
  EXPECT_EQ(5u, position);
  EXPECT_EQ(0u, parse_decimal("x1234y", &position));
  EXPECT_EQ(5u, position);
}

TEST(SafeFormat, SinkPiecesKeepTheInvariant) {
  char buffer[8];
  memset(buffer, kSentinel, sizeof(buffer));
  format_sink sink{0, buffer, 5};
  sink_append(&sink, "abc", -1);
  sink_pad(&sink, '.', 20);
  sink_append(&sink, "xyz", 2);
  EXPECT_EQ(25, sink.total);
  EXPECT_STREQ("abc.", buffer);
  EXPECT_EQ(kSentinel, buffer[5]);
  EXPECT_EQ(1u, sink.room);
}

}  // namespace
