#include "dumper/records/signal_record.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "common/output.h"
#include "common/signal_names.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/process/target_process.h"
#include "dumper/records/address_text.h"

namespace {

target_addr fault_address(const siginfo_t& info) {
  return static_cast<target_addr>(reinterpret_cast<uintptr_t>(info.si_addr));
}

}  // namespace

void signal_record_siginfo(const target_process* process, siginfo_t* out) {
  memset(out, 0, sizeof(*out));
  // The request keeps the bytes unaligned inside its packed record.
  if (process->siginfo != nullptr) memcpy(out, process->siginfo, sizeof(*out));
}

void format_fault_text(const target_process* process, char* out, size_t size) {
  if (size == 0) return;
  memset(out, 0, size);
  siginfo_t info;
  signal_record_siginfo(process, &info);
  if (!signal_has_fault_address(&info)) {
    snprintf(out, size, ADDRESS_DASHES);
    return;
  }
  target_addr address = fault_address(info);
  // The device's C library prints a pointer as "0x" and bare lower-case hex,
  // 0 as "0x0"; spelled out here so that a build on another C library (glibc
  // writes "(nil)") still gives the device's text.
  if (info.si_signo == SIGILL) {
    // The faulting instruction's bytes tell a bad jump from a trap
    // instruction; an unreadable pc leaves the word 0. Four bytes on every
    // architecture: an instruction word, not an address.
    uint32_t word = 0;
    (void)mem_reader_read(process->memory, address, &word, sizeof(word));
    snprintf(out, size, "0x%" ADDRESS_PRIx " (*pc=%#08x)", address, word);
  } else {
    snprintf(out, size, "0x%" ADDRESS_PRIx, address);
  }
}

void format_sender_text(const target_process* process, char* out, size_t size) {
  if (size == 0) return;
  memset(out, 0, size);
  siginfo_t info;
  signal_record_siginfo(process, &info);
  // si_code <= 0: sent by kill, tgkill, sigqueue; a process signalling
  // itself is not worth naming.
  if (info.si_code <= 0 && info.si_pid != 0 && info.si_pid != process->pid) {
    snprintf(out, size, " from pid %d, uid %d", static_cast<int>(info.si_pid),
             static_cast<int>(info.si_uid));
  }
}

int write_signal_lines(int fd, const target_process* process) {
  siginfo_t info;
  signal_record_siginfo(process, &info);
  char fault[SIGNAL_TEXT_SIZE];
  char sender[SIGNAL_TEXT_SIZE];
  format_fault_text(process, fault, sizeof(fault));
  format_sender_text(process, sender, sizeof(sender));
  const char* name = signal_name(info.si_signo);
  const char* code_name = signal_code_name(&info);
  int rc = write_format(fd, "zvcrash_info: signal %d (%s), code %d (%s%s), fault addr %s \n\n",
                        info.si_signo, name, info.si_code, code_name, sender, fault);
  if (rc != 0) return rc;
  return write_format(fd, "signal %d (%s), code %d (%s%s), fault addr %s\n", info.si_signo, name,
                      info.si_code, code_name, sender, fault);
}
