// The thread whitelist of the other-threads section: "|"-separated fields,
// each the Base64 text of a POSIX extended regular expression that a
// thread's name must match.
#ifndef ZV_DUMPER_RECORDS_THREAD_WHITELIST_H
#define ZV_DUMPER_RECORDS_THREAD_WHITELIST_H

#include <regex.h>
#include <stddef.h>

// Longest decoded expression compiled. A thread name is at most 15
// characters, so an honest expression is a few dozen; a long one only
// makes regcomp work harder.
#define THREAD_WHITELIST_PATTERN_MAX 256

// Most expression nodes an expression may stand for once its repetitions
// are expanded (an atom counts 1, "x{n}" counts n times x, "x*", "x+" and
// "x?" twice x). regcomp expands bounded repetitions in place, so a short
// "((a{1,100}){1,100}){1,100}" would cost it gigabytes and seconds.
#define THREAD_WHITELIST_EXPANSION_MAX 4096

struct thread_whitelist {
  // One slot per field (number of "|" + 1); the first count slots hold the
  // expressions that compiled, in field order. Null when count is 0.
  regex_t* expressions;
  size_t count;  // 0: no whitelist is active
};

// Compiles text into *out (always written) and returns out->count.
// Empty fields are skipped; a field that is not Base64 or whose expression
// does not compile (REG_EXTENDED | REG_NOSUB) is ignored, and so is one
// that regcomp or regexec could not handle in bounded memory and time:
// longer than THREAD_WHITELIST_PATTERN_MAX, expanding beyond
// THREAD_WHITELIST_EXPANSION_MAX, or holding a back-reference (which turns
// regexec into a backtracking search; no thread name needs one). Null or empty text,
// no usable field or an allocation failure give count 0 with no slots
// allocated. Logs nothing.
size_t compile_thread_whitelist(const char* text, thread_whitelist* out);

// True when the decoded expression is within the bounds above; regcomp
// never sees one that is not.
bool thread_whitelist_pattern_bounded(const char* pattern);

// True when name matches one of the expressions, tried in slot order.
// A whitelist with count 0 matches nothing; callers decide what an inactive
// whitelist means.
bool thread_whitelist_matches(const thread_whitelist* list, const char* name);

// Frees the compiled expressions and the slots, and zeroes *list. The
// dumper itself never calls it; longer-lived users and tests do.
void release_thread_whitelist(thread_whitelist* list);

#endif
