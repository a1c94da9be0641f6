// Test seam of the Linux log stand-in: a hook that sees every message.
#ifndef ZV_PLATFORM_LOG_CAPTURE_H
#define ZV_PLATFORM_LOG_CAPTURE_H

#ifdef __cplusplus
extern "C" {
#endif

// Called with the priority, tag and formatted text of every message, before
// it is written to standard error. Null (the default) disables the hook.
typedef void (*platform_log_hook_fn)(int prio, const char* tag, const char* text);
void platform_log_set_hook(platform_log_hook_fn hook);

// Non-zero stops the stand-in from writing to standard error (tests that
// expect failures keep their output clean).
void platform_log_set_quiet(int quiet);

#ifdef __cplusplus
}
#endif

#endif
