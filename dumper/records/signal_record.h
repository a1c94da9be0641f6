// The crash summary line and the signal line of the tombstone, with the
// fault and sender texts they carry.
#ifndef ZV_DUMPER_RECORDS_SIGNAL_RECORD_H
#define ZV_DUMPER_RECORDS_SIGNAL_RECORD_H

#include <signal.h>
#include <stddef.h>

struct target_process;

// Size of the fault and sender scratch texts.
#define SIGNAL_TEXT_SIZE 64

// The process's siginfo (the request's bytes) as a siginfo_t; all zero when
// the process carries none.
void signal_record_siginfo(const target_process* process, siginfo_t* out);

// Fault text into out (cleared first): si_addr as the device's "%p" writes
// it ("0x" and lower-case hex without leading zeros, "0x0" for null) for a
// signal that carries a fault address, followed by " (*pc=%#08x)" with the
// word read there for a SIGILL (0 when unreadable), "--------" otherwise (a
// dash per address digit: 16 in the 64-bit builds).
void format_fault_text(const target_process* process, char* out, size_t size);

// Sender text into out (cleared first): " from pid %d, uid %d" for a signal
// that another process sent (si_code <= 0, si_pid neither 0 nor the crashed
// pid), empty otherwise.
void format_sender_text(const target_process* process, char* out, size_t size);

// Writes "zvcrash_info: signal ... fault addr %s \n\n" and then
// "signal ... fault addr %s\n". Returns 0 or the code of the first failed
// write (then nothing more is written).
int write_signal_lines(int fd, const target_process* process);

#endif
