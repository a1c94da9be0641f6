#include "dumper/memory/remote_read.h"

#include <errno.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/error.h"
#include "common/page_size.h"

// Older C libraries (bionic before API 23) lack process_vm_readv: bind it
// weakly and fall back to the raw system call when it resolves to null.
#pragma weak process_vm_readv

namespace {

// The raw system call, by the number of the build's architecture (the
// kernel has it since 3.2); the numbers are fixed by each ABI.
const long kSysProcessVmReadv = __NR_process_vm_readv;
#if defined(__i386__)
static_assert(kSysProcessVmReadv == 347, "process_vm_readv on i386");
#elif defined(__x86_64__)
static_assert(kSysProcessVmReadv == 310, "process_vm_readv on x86_64");
#elif defined(__aarch64__)
static_assert(kSysProcessVmReadv == 270, "process_vm_readv on arm64");
#endif

// PTRACE_PEEKTEXT moves one long: 4 bytes in the i386 build, 8 in the
// 64-bit ones.
const uint32_t kPeekWord = sizeof(long);
static_assert(kPeekWord == TARGET_ADDR_SIZE, "a peeked word is an address wide");
// Remote pieces per system call; the kernel's own limit is far higher.
const unsigned kMaxPieces = 64;

remote_vm_mode g_vm_mode = REMOTE_VM_MODE_AUTO;

long issue_vm_readv(int32_t pid, const iovec* local, const iovec* remote, unsigned long pieces) {
  switch (g_vm_mode) {
    case REMOTE_VM_MODE_UNAVAILABLE:
      errno = ENOSYS;
      return -1;
    case REMOTE_VM_MODE_RAW_SYSCALL:
      break;
    case REMOTE_VM_MODE_AUTO:
      if (&process_vm_readv != nullptr) return process_vm_readv(pid, local, 1, remote, pieces, 0);
      break;
  }
  return syscall(kSysProcessVmReadv, pid, local, 1UL, remote, pieces, 0UL);
}

// One PTRACE_PEEKTEXT. A word of all ones is data unless errno says otherwise.
bool peek_word(int32_t pid, target_addr address, long* word) {
  errno = 0;
  long value = ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void*>(static_cast<uintptr_t>(address)),
                      nullptr);
  if (value == -1 && errno != 0) return false;
  *word = value;
  return true;
}

}  // namespace

uint32_t remote_read_vm(int32_t pid, target_addr address, void* dst, uint32_t len) {
  const uint32_t page = system_page_size();
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t total = 0;
  uint32_t remaining = len;
  target_addr cur = address;
  iovec remote[kMaxPieces];
  while (remaining > 0) {
    // The kernel stops at the first piece it cannot read, so pieces that
    // never cross a page make the count returned exactly the readable prefix.
    iovec local = {out + total, remaining};
    unsigned pieces = 0;
    uint32_t batch = 0;
    while (remaining > 0 && pieces < kMaxPieces) {
      target_addr page_end = cur - cur % page + page;
      if (page_end == 0) return total;  // the last page of the address space
      uint32_t piece = static_cast<uint32_t>(page_end - cur);
      if (piece > remaining) piece = remaining;
      remote[pieces].iov_base = reinterpret_cast<void*>(static_cast<uintptr_t>(cur));
      remote[pieces].iov_len = piece;
      ++pieces;
      batch += piece;
      cur += piece;
      remaining -= piece;
    }
    long got = issue_vm_readv(pid, &local, remote, pieces);
    if (got < 0) return total;
    total += static_cast<uint32_t>(got);
    if (static_cast<uint32_t>(got) < batch) return total;
  }
  return total;
}

uint32_t remote_read_ptrace(int32_t pid, target_addr address, void* dst, uint32_t len) {
  // A read that would reach the space's last byte is refused whole.
  if (len == 0 || len > TARGET_ADDR_MAX - address) return 0;
  uint8_t* out = static_cast<uint8_t*>(dst);
  uint32_t count = 0;
  long word;
  uint32_t misalign = static_cast<uint32_t>(address % kPeekWord);
  if (misalign != 0) {
    if (!peek_word(pid, address - misalign, &word)) return 0;
    uint32_t n = kPeekWord - misalign;
    if (n > len) n = len;
    // Both x86 and arm64 are little-endian: byte k of the word is at
    // address + k.
    memcpy(out, reinterpret_cast<uint8_t*>(&word) + misalign, n);
    address += n;
    count += n;
    len -= n;
  }
  for (uint32_t words = len / kPeekWord; words > 0; --words) {
    if (!peek_word(pid, address, &word)) return count;
    memcpy(out + count, &word, kPeekWord);
    address += kPeekWord;
    count += kPeekWord;
  }
  uint32_t tail = len % kPeekWord;
  if (tail != 0) {
    if (!peek_word(pid, address, &word)) return count;
    memcpy(out + count, &word, tail);
    count += tail;
  }
  return count;
}

void remote_read_set_vm_mode(remote_vm_mode mode) { g_vm_mode = mode; }
