#include "dumper/records/thread_whitelist.h"

#include <stdlib.h>
#include <string.h>

#include "common/base64.h"

size_t compile_thread_whitelist(const char* text, thread_whitelist* out) {
  out->expressions = nullptr;
  out->count = 0;
  if (text == nullptr || text[0] == '\0') return 0;

  size_t slots = 1;
  for (const char* p = text; *p; ++p) {
    if (*p == '|') ++slots;
  }
  regex_t* expressions = static_cast<regex_t*>(calloc(slots, sizeof(regex_t)));
  // strtok_r writes into its input; the request's string stays untouched.
  char* fields = strdup(text);
  if (expressions == nullptr || fields == nullptr) {
    free(expressions);
    free(fields);
    return 0;
  }

  size_t count = 0;
  char* save = nullptr;
  for (char* field = strtok_r(fields, "|", &save); field != nullptr;
       field = strtok_r(nullptr, "|", &save)) {
    // The separator is seen before decoding, so a decoded expression keeps
    // its own alternations.
    char* pattern = base64_decode(field);
    if (pattern == nullptr) continue;
    // A failed compile leaves the slot free for the next field.
    if (regcomp(&expressions[count], pattern, REG_EXTENDED | REG_NOSUB) == 0) ++count;
    // regcomp keeps no pointer into the pattern.
    free(pattern);
  }
  free(fields);

  if (count == 0) {
    free(expressions);
    return 0;
  }
  out->expressions = expressions;
  out->count = count;
  return count;
}

bool thread_whitelist_matches(const thread_whitelist* list, const char* name) {
  for (size_t i = 0; i < list->count; ++i) {
    if (regexec(&list->expressions[i], name, 0, nullptr, 0) == 0) return true;
  }
  return false;
}

void release_thread_whitelist(thread_whitelist* list) {
  for (size_t i = 0; i < list->count; ++i) regfree(&list->expressions[i]);
  free(list->expressions);
  list->expressions = nullptr;
  list->count = 0;
}
