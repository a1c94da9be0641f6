#include "dumper/records/thread_whitelist.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "common/base64.h"

namespace {

// Saturating, so that the estimate never wraps back below the bound.
uint32_t cost_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

uint32_t cost_mul(uint32_t a, uint32_t b) {
  return b != 0 && a > UINT32_MAX / b ? UINT32_MAX : a * b;
}

// Skips a bracket expression starting at p ("[" seen); returns the
// position after its closing "]", or null when it is not closed (regcomp
// refuses such an expression anyway).
const char* skip_bracket(const char* p) {
  ++p;
  if (*p == '^') ++p;
  if (*p == ']') ++p;  // a leading "]" is a member
  while (*p != '\0' && *p != ']') {
    if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
      const char kind = p[1];
      const char* q = p + 2;
      while (*q != '\0' && !(q[0] == kind && q[1] == ']')) ++q;
      if (*q == '\0') return nullptr;
      p = q + 2;
    } else {
      ++p;
    }
  }
  return *p == ']' ? p + 1 : nullptr;
}

// Reads the decimal bounds of "{m}", "{m,}" or "{m,n}" (p after "{");
// the factor is the most copies the repetition makes (m + 1 for "{m,}").
const char* read_interval(const char* p, uint32_t* factor) {
  uint32_t bound[2] = {0, 0};
  int which = 0;
  bool open_ended = false;
  for (; *p != '\0' && *p != '}'; ++p) {
    if (*p == ',') {
      if (which == 1) return nullptr;
      which = 1;
      open_ended = true;
    } else if (*p >= '0' && *p <= '9') {
      open_ended = false;
      bound[which] = cost_add(cost_mul(bound[which], 10), static_cast<uint32_t>(*p - '0'));
    } else {
      return nullptr;
    }
  }
  if (*p != '}') return nullptr;
  uint32_t most = bound[0] > bound[1] ? bound[0] : bound[1];
  *factor = open_ended ? cost_add(bound[0], 1) : (most == 0 ? 1 : most);
  return p + 1;
}

}  // namespace

bool thread_whitelist_pattern_bounded(const char* pattern) {
  if (strnlen(pattern, THREAD_WHITELIST_PATTERN_MAX + 1) > THREAD_WHITELIST_PATTERN_MAX) {
    return false;
  }
  // Per open group: its cost so far, and the cost of its last atom, which a
  // following repetition multiplies. The length bound bounds the nesting.
  uint32_t total[THREAD_WHITELIST_PATTERN_MAX + 1];
  uint32_t last[THREAD_WHITELIST_PATTERN_MAX + 1];
  size_t depth = 0;
  total[0] = last[0] = 0;
  for (const char* p = pattern; *p != '\0';) {
    uint32_t factor = 0;
    switch (*p) {
      case '(':
        ++depth;
        total[depth] = last[depth] = 0;
        ++p;
        continue;
      case ')':
        if (depth == 0) {
          last[0] = 1;  // a lone ")" is an ordinary character
          total[0] = cost_add(total[0], 1);
        } else {
          uint32_t group = total[depth] == 0 ? 1 : total[depth];
          --depth;
          last[depth] = group;
          total[depth] = cost_add(total[depth], group);
        }
        ++p;
        continue;
      case '|':
        last[depth] = 0;
        ++p;
        continue;
      case '*':
      case '+':
      case '?':
        factor = 2;
        ++p;
        break;
      case '{':
        p = read_interval(p + 1, &factor);
        if (p == nullptr) return false;
        break;
      case '[':
        p = skip_bracket(p);
        if (p == nullptr) return false;
        last[depth] = 1;
        total[depth] = cost_add(total[depth], 1);
        continue;
      case '\\':
        // A back-reference makes regexec search by backtracking, with a
        // cost that grows exponentially with the groups it refers to.
        if (p[1] >= '1' && p[1] <= '9') return false;
        if (p[1] == '\0') return false;
        p += 2;
        last[depth] = 1;
        total[depth] = cost_add(total[depth], 1);
        continue;
      default:
        ++p;
        last[depth] = 1;
        total[depth] = cost_add(total[depth], 1);
        continue;
    }
    // A repetition: the last atom now stands for `factor` copies of itself.
    uint32_t grown = cost_mul(last[depth], factor);
    total[depth] = cost_add(total[depth], grown - last[depth]);
    last[depth] = grown;
    if (total[depth] > THREAD_WHITELIST_EXPANSION_MAX) return false;
  }
  for (size_t d = 0; d <= depth; ++d) {
    if (total[d] > THREAD_WHITELIST_EXPANSION_MAX) return false;
  }
  return true;
}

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
    if (!thread_whitelist_pattern_bounded(pattern)) {
      // Treated as an expression that does not compile.
      free(pattern);
      continue;
    }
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
