// load_target_process fed the way main feeds it: from a dump request, with
// the crashed thread's registers decoded from the request's ucontext.
#ifndef ZV_TESTS_SUPPORT_REQUEST_PROCESS_H
#define ZV_TESTS_SUPPORT_REQUEST_PROCESS_H

#include <stddef.h>
#include <string.h>
#include <ucontext.h>

#include <algorithm>
#include <vector>

#include "dumper/dump_request.h"
#include "dumper/memory/target_regs.h"
#include "dumper/process/target_process.h"

// The crashed thread's context as a crash handler puts it in the record,
// from the ucontext bytes its signal handler received: the i386 record
// takes the first 228 bytes, the 64-bit record the gregs (zeros beyond
// what the bytes hold; on arm64 fault_address, regs, sp, pc and pstate).
// The 64-bit record's magic, machine and size too.
inline void set_request_context(dump_request_record* record, const std::vector<uint8_t>& ucontext) {
#if TARGET_ADDR_BITS == 32
  memcpy(record->ucontext, ucontext.data(), std::min(ucontext.size(), sizeof(record->ucontext)));
#else
  memcpy(record->magic, DUMP_REQUEST_MAGIC, DUMP_REQUEST_MAGIC_SIZE);
  record->e_machine = DUMP_REQUEST_OWN_MACHINE;
  record->record_size = DUMP_REQUEST_RECORD_SIZE;
#if defined(__aarch64__)
  const size_t context_at = offsetof(ucontext_t, uc_mcontext.fault_address);
  const size_t context_size = offsetof(mcontext_t, pstate) + sizeof(uint64_t);
#else
  const size_t context_at = offsetof(ucontext_t, uc_mcontext.gregs);
  const size_t context_size = sizeof(gregset_t);
#endif
  if (ucontext.size() > context_at) {
    memcpy(record->mcontext, ucontext.data() + context_at,
           std::min(ucontext.size() - context_at, context_size));
  }
#endif
}

inline int load_target_from_request(const dump_request* request, target_process** out) {
  target_regs crashed_regs;
  dump_request_crash_regs(request, &crashed_regs);
  return load_target_process(request->record.pid, request->record.crashed_tid, &crashed_regs,
                             request->record.siginfo, nullptr, out);
}

#endif
