// The thread whitelist of the other-threads section: "|"-separated fields,
// each the Base64 text of a POSIX extended regular expression that a
// thread's name must match.
#ifndef ZV_DUMPER_RECORDS_THREAD_WHITELIST_H
#define ZV_DUMPER_RECORDS_THREAD_WHITELIST_H

#include <regex.h>
#include <stddef.h>

struct thread_whitelist {
  // One slot per field (number of "|" + 1); the first count slots hold the
  // expressions that compiled, in field order. Null when count is 0.
  regex_t* expressions;
  size_t count;  // 0: no whitelist is active
};

// Compiles text into *out (always written) and returns out->count.
// Empty fields are skipped; a field that is not Base64 or whose expression
// does not compile (REG_EXTENDED | REG_NOSUB) is ignored. Null or empty text,
// no usable field or an allocation failure give count 0 with no slots
// allocated. Logs nothing.
size_t compile_thread_whitelist(const char* text, thread_whitelist* out);

// True when name matches one of the expressions, tried in slot order.
// A whitelist with count 0 matches nothing; callers decide what an inactive
// whitelist means.
bool thread_whitelist_matches(const thread_whitelist* list, const char* name);

// Frees the compiled expressions and the slots, and zeroes *list. The
// dumper itself never calls it; longer-lived users and tests do.
void release_thread_whitelist(thread_whitelist* list);

#endif
