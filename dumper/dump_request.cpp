#include "dumper/dump_request.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/error.h"
#include "dumper/memory/regs_x86.h"
#include "dumper/memory/target_regs.h"

#if TARGET_ADDR_BITS == 64
namespace {

// Where each DWARF slot of one architecture lies in the request's machine
// context, in 8-byte words. Both 64-bit tables are in every 64-bit build,
// so that the x86_64 host reads an arm64 record as the arm64 dumper does.
struct context_layout {
  uint16_t e_machine;
  uint8_t slots;
  uint8_t word[TARGET_REGS_COUNT];
};

constexpr context_layout kContextLayouts[] = {
    // uc_mcontext.gregs, REG_R8 = 0 ... REG_RIP = 16, for rax rdx rcx rbx
    // rsi rdi rbp rsp, r8 to r15, rip.
    {DUMP_REQUEST_MACHINE_X86_64,
     17,
     {13, 12, 14, 11, 9, 8, 10, 15, 0, 1, 2, 3, 4, 5, 6, 7, 16}},
    // fault_address, regs[31], sp, pc, pstate, for x0 to x30, sp, pc and
    // pstate (slot 33, which the registers record prints).
    {DUMP_REQUEST_MACHINE_AARCH64,
     34,
     {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
      18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34}},
};

constexpr bool layouts_fit() {
  for (const context_layout& layout : kContextLayouts) {
    if (layout.slots > TARGET_REGS_COUNT) return false;
    for (uint32_t s = 0; s < layout.slots; ++s) {
      if ((layout.word[s] + 1u) * 8u > DUMP_REQUEST_MCONTEXT_SIZE) return false;
    }
  }
  return true;
}
static_assert(layouts_fit(), "every register inside the request's machine context");
static_assert(ARM64_REG_PSTATE == 33 && ARM64_REG_PC == 32 && ARM64_REG_SP == 31,
              "the arm64 slots the context fills");

// A record of another ABI (a 32-bit handler, the other 64-bit machine's
// request) would be read as garbage: its header must name this binary's machine and layout.
bool header_is_own(const dump_request_record& record) {
  return memcmp(record.magic, DUMP_REQUEST_MAGIC, DUMP_REQUEST_MAGIC_SIZE) == 0 &&
         record.e_machine == DUMP_REQUEST_OWN_MACHINE &&
         record.record_size == DUMP_REQUEST_RECORD_SIZE;
}

}  // namespace
#endif

int read_fd_exact(int fd, void* buffer, size_t size) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    errno = 0;
    ssize_t n = read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return zv_errno_or_syscall();
    }
    // The writer closed the pipe early; errno was cleared above.
    if (n == 0) return zv_errno_or_syscall();
    done += static_cast<size_t>(n);
  }
  return 0;
}

int read_fd_string(int fd, char** out, uint32_t length) {
  if (length == 0) return ZV_ERR_INVALID;
  if (length > DUMP_REQUEST_MAX_STRING_LEN) {
    *out = nullptr;
    return ZV_ERR_NO_MEMORY;
  }
  char* buffer = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
  *out = buffer;
  if (buffer == nullptr) return ZV_ERR_NO_MEMORY;
  return read_fd_exact(fd, buffer, length);
}

int read_dump_request(int fd, dump_request* request) {
  int rc = read_fd_exact(fd, &request->record, sizeof(request->record));
  if (rc != 0) return rc;
#if TARGET_ADDR_BITS == 64
  if (!header_is_own(request->record)) return ZV_ERR_BAD_DATA;
#endif
  for (int i = REQ_TOMBSTONE_PATH; i <= REQ_APP_VERSION; i++) {
    rc = read_fd_string(fd, &request->strings[i], request->record.string_len[i]);
    if (rc != 0) return rc;
  }
  request->strings[REQ_THREAD_WHITELIST] = nullptr;
  if (request->record.string_len[REQ_THREAD_WHITELIST] != 0) {
    return read_fd_string(fd, &request->strings[REQ_THREAD_WHITELIST],
                          request->record.string_len[REQ_THREAD_WHITELIST]);
  }
  return 0;
}

void dump_request_crash_regs(const dump_request* request, target_regs* out) {
  memset(out, 0, sizeof(*out));
#if TARGET_ADDR_BITS == 32
  static_assert(DUMP_REQUEST_GREGS_OFFSET + X86_SIGCONTEXT_GREGS_SIZE <=
                    sizeof(request->record.ucontext),
                "the request's gregs inside its ucontext");
  regs_from_sigcontext(request->record.ucontext + DUMP_REQUEST_GREGS_OFFSET, out);
#else
  for (const context_layout& layout : kContextLayouts) {
    if (layout.e_machine != request->record.e_machine) continue;
    for (uint32_t slot = 0; slot < layout.slots; slot++) {
      uint64_t value;
      memcpy(&value, request->record.mcontext + 8 * layout.word[slot], 8);
      out->r[slot] = static_cast<target_addr>(value);
    }
  }
#endif
}
