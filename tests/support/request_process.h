// load_target_process fed the way main feeds it: from a dump request, with
// the crashed thread's registers decoded from the request's ucontext.
#ifndef ZV_TESTS_SUPPORT_REQUEST_PROCESS_H
#define ZV_TESTS_SUPPORT_REQUEST_PROCESS_H

#include "dumper/dump_request.h"
#include "dumper/memory/target_regs.h"
#include "dumper/process/target_process.h"

inline int load_target_from_request(const dump_request* request, target_process** out) {
  target_regs crashed_regs;
  dump_request_crash_regs(request, &crashed_regs);
  return load_target_process(request->record.pid, request->record.crashed_tid, &crashed_regs,
                             request->record.siginfo, nullptr, out);
}

#endif
