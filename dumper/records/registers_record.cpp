#include "dumper/records/registers_record.h"

#include <string.h>

#include "common/line_builder.h"
#include "common/output.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/process/target_process.h"
#include "dumper/records/address_text.h"

namespace {

// Four spaces, then per register two spaces (none before the first), the
// name padded to the architecture's width (names of up to kNameMax
// characters), a space and the value; a newline per row, and the empty line
// after the block. A longer name would cut the block, never overrun it.
constexpr size_t kNameMax = 8;
constexpr size_t kRegisterText = 2 + kNameMax + 1 + TARGET_ADDR_HEX_DIGITS;
constexpr size_t kBlockSize = ARCH_MAX_ROWS * (4 + ARCH_ROW_MAX_REGISTERS * kRegisterText + 1) + 1 + 1;

}  // namespace

int write_registers(int fd, const target_thread* thread) {
  if (thread->state != THREAD_STATE_ATTACHED) return 0;
  return write_register_block(fd, &thread->regs);
}

int write_register_block(int fd, const target_regs* regs) {
  const arch_desc* arch = arch_desc_own();
  char text[kBlockSize];
  line_builder block;
  line_builder_init(&block, text, sizeof(text));
  for (uint32_t row = 0; row < arch->row_count; row++) {
    line_append_text(&block, "    ", 4);
    const arch_register_row* r = &arch->rows[row];
    for (uint32_t i = 0; i < r->count; i++) {
      if (i != 0) line_append_text(&block, "  ", 2);
      const arch_register* reg = &r->regs[i];
      size_t name = strlen(reg->name);
      line_append_text(&block, reg->name, name);
      for (size_t pad = name; pad < arch->name_width; pad++) line_append_text(&block, " ", 1);
      line_append_text(&block, " ", 1);
      line_append_address(&block, regs->r[reg->slot]);
    }
    line_append_text(&block, "\n", 1);
  }
  line_append_text(&block, "\n", 1);
  return write_fully(fd, block.text, block.used);
}
