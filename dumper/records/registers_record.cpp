#include "dumper/records/registers_record.h"

#include "common/output.h"
#include "dumper/process/target_process.h"

int write_registers(int fd, const target_thread* thread) {
  if (thread->state != THREAD_STATE_ATTACHED) return 0;
  return write_register_block(fd, &thread->regs);
}

int write_register_block(int fd, const regs_x86* regs) {
  const uint32_t* r = regs->r;
  return write_format(fd,
                      "    eax %08x  ebx %08x  ecx %08x  edx %08x\n"
                      "    edi %08x  esi %08x\n"
                      "    ebp %08x  esp %08x  eip %08x\n\n",
                      r[X86_REG_EAX], r[X86_REG_EBX], r[X86_REG_ECX], r[X86_REG_EDX],
                      r[X86_REG_EDI], r[X86_REG_ESI], r[X86_REG_EBP], r[X86_REG_ESP],
                      r[X86_REG_EIP]);
}
