#include "dumper/records/registers_record.h"

#include <string.h>

#include "common/line_builder.h"
#include "common/output.h"
#include "dumper/process/target_process.h"
#include "dumper/records/address_text.h"
#include "dumper/records/register_rows.h"

namespace {

// Four spaces, then per register two spaces (none before the first), the
// padded name, a space and the value; a newline per row, and the empty
// line after the block.
constexpr size_t kRegisterText = 2 + REGISTER_NAME_WIDTH + 1 + TARGET_ADDR_HEX_DIGITS;
constexpr size_t kBlockSize = REPORT_ROW_COUNT * (4 + REGISTER_ROW_MAX * kRegisterText + 1) + 1 + 1;

}  // namespace

int write_registers(int fd, const target_thread* thread) {
  if (thread->state != THREAD_STATE_ATTACHED) return 0;
  return write_register_block(fd, &thread->regs);
}

int write_register_block(int fd, const regs_x86* regs) {
  char text[kBlockSize];
  line_builder block;
  line_builder_init(&block, text, sizeof(text));
  const report_register* reg = report_registers;
  for (uint8_t length : report_row_lengths) {
    line_append_text(&block, "    ", 4);
    for (uint8_t i = 0; i < length; i++, reg++) {
      if (i != 0) line_append_text(&block, "  ", 2);
      size_t name = strlen(reg->name);
      size_t pad = name < REGISTER_NAME_WIDTH ? REGISTER_NAME_WIDTH - name : 0;
      line_append_text(&block, reg->name, name);
      line_append_text(&block, "    ", pad + 1);
      line_append_address(&block, static_cast<target_addr>(regs->r[reg->slot]));
    }
    line_append_text(&block, "\n", 1);
  }
  line_append_text(&block, "\n", 1);
  return write_fully(fd, block.text, block.used);
}
