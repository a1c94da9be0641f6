/*
 * Copies the nine general registers from either of two kernel layouts into DWARF slot order. Both
 * entry points share one loop and differ only in the table that gives each slot's word.
 */
#include "dumper/memory/regs_x86.h"

#include <string.h>

#if TARGET_ADDR_BITS == 32

namespace {

constexpr int kGeneralRegs = X86_REG_EIP + 1;

// Word of each layout for DWARF slots 0 to 8 (eax ecx edx ebx esp ebp esi
// edi eip).
constexpr int kUserRegsWord[kGeneralRegs] = {6, 1, 2, 0, 15, 5, 3, 4, 12};
// Indexes count 4-byte words: eax is word 11, at byte 44, and eip is word 14, at bytes 56 to 59,
// the last of the layout.
constexpr int kSigcontextWord[kGeneralRegs] = {11, 10, 9, 8, 7, 6, 5, 4, 14};

static_assert(4 * 16 < X86_USER_REGS_SIZE, "every user_regs word inside the layout");
static_assert(4 * 14 < X86_SIGCONTEXT_GREGS_SIZE, "every sigcontext word inside the layout");

void regs_from_words(const void* layout, const int (&word)[kGeneralRegs], regs_x86* regs) {
  const unsigned char* bytes = static_cast<const unsigned char*>(layout);
  for (int slot = 0; slot < kGeneralRegs; ++slot) {
    // memcpy allows an unaligned source.
    memcpy(&regs->r[slot], bytes + 4 * word[slot], sizeof(regs->r[slot]));
  }
}

}  // namespace

const register_name register_names[REGISTER_NAME_COUNT] = {
    {X86_REG_EAX, "eax"}, {X86_REG_EBX, "ebx"}, {X86_REG_ECX, "ecx"},
    {X86_REG_EDX, "edx"}, {X86_REG_EDI, "edi"}, {X86_REG_ESI, "esi"},
    {X86_REG_EBP, "ebp"}, {X86_REG_ESP, "esp"}, {X86_REG_EIP, "eip"},
};

void regs_from_user_regs(const void* user_regs, regs_x86* regs) {
  regs_from_words(user_regs, kUserRegsWord, regs);
}

void regs_from_sigcontext(const void* sigcontext, regs_x86* regs) {
  regs_from_words(sigcontext, kSigcontextWord, regs);
}

#endif
