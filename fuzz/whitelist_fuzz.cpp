// libFuzzer target: the thread whitelist as the request carries it, decoded
// and compiled, then matched against thread names.
// Input: the whitelist text up to the first NUL byte, then thread names
// separated by NUL bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/base64.h"
#include "dumper/records/thread_whitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t end = input.find('\0');
  std::string text = input.substr(0, end);

  // The decoder alone: a result is NUL-terminated within its bound.
  char* decoded = base64_decode(text.c_str());
  if (decoded != nullptr) {
    if (strlen(decoded) > text.size() / 4 * 3 + 3) abort();
    free(decoded);
  }

  thread_whitelist list;
  size_t count = compile_thread_whitelist(text.c_str(), &list);
  if (count != list.count) abort();
  size_t fields = 1;
  for (char c : text) fields += c == '|';
  if (count > fields) abort();
  if ((count == 0) != (list.expressions == nullptr)) abort();

  // Names as the comm files give them: at most 15 bytes each here too.
  size_t at = end == std::string::npos ? input.size() : end + 1;
  for (int names = 0; at < input.size() && names < 16; ++names) {
    size_t next = input.find('\0', at);
    if (next == std::string::npos) next = input.size();
    std::string name = input.substr(at, next - at < 15 ? next - at : 15);
    bool matched = thread_whitelist_matches(&list, name.c_str());
    if (count == 0 && matched) abort();
    at = next + 1;
  }
  release_thread_whitelist(&list);
  return 0;
}
