#include "common/base64.h"

#include <stdint.h>
#include <stdlib.h>

namespace {

// Digit value of an alphabet character, 64 for "=", -1 for characters that
// are skipped.
int digit_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 64;
  return -1;
}

}  // namespace

char* base64_decode(const char* text) {
  if (text == nullptr) return nullptr;

  // First pass: only the counted characters decide the output size.
  size_t count = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (digit_value(*p) >= 0) ++count;
  }
  if (count == 0 || count % 4 != 0) return nullptr;

  char* out = static_cast<char*>(malloc(count / 4 * 3 + 1));
  if (out == nullptr) return nullptr;

  size_t length = 0;
  uint32_t group = 0;
  int digits = 0;
  int padding = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    int value = digit_value(*p);
    if (value < 0) continue;
    if (value == 64) {
      ++padding;
      value = 0;
    }
    group = group << 6 | static_cast<uint32_t>(value);
    if (++digits < 4) continue;

    if (padding > 2) {
      free(out);
      return nullptr;
    }
    // Three bytes per group, most significant first; padding drops the tail.
    int keep = 3 - padding;
    out[length++] = static_cast<char>(group >> 16);
    if (keep > 1) out[length++] = static_cast<char>(group >> 8);
    if (keep > 2) out[length++] = static_cast<char>(group);
    if (padding > 0) break;
    group = 0;
    digits = 0;
  }
  out[length] = '\0';
  return out;
}
