// The 64-bit report's widths as golden text over literal 64-bit data: the
// backtrace, stack and memory-near lines of gathered data, the memory map
// with a reservation past 4 GiB and the vsyscall page, the fault address, the x86_64 register rows and the abort
// message record of a 64-bit C library. Built in the 64-bit builds only;
// the i386 texts are the other suites' golden texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/memory/target_address.h"
#include "dumper/memory/target_regs.h"
#include "dumper/process/target_process.h"
#include "dumper/records/abort_message.h"
#include "dumper/records/backtrace_record.h"
#include "dumper/records/memory_map_record.h"
#include "dumper/records/memory_near_record.h"
#include "dumper/records/registers_record.h"
#include "dumper/records/signal_record.h"
#include "dumper/records/stack_record.h"
#include "dumper/records/thread_snapshot.h"
#include "fake_memory.h"
#include "test_files.h"

// Stops a 32-bit build at compile time, where the 16-digit addresses in these texts could not
// match.
static_assert(TARGET_ADDR_BITS == 64, "the 64-bit builds' widths");

namespace {

// Captures what a writer puts out and expects it to succeed. The check is not fatal, so on a
// failure the caller still compares the text and both problems are reported.
template <typename Writer>
std::string written(Writer writer) {
  int rc = -1;
  std::string text = capture_writer(writer, &rc);
  EXPECT_EQ(rc, 0);
  return text;
}

// The number printed is the frame's index field and not its place in the array: the third element
// has index 10 and prints as #10. Optional parts depend on the fields: no function name leaves out
// the parentheses, a zero function offset leaves out the plus sign, and a zero image offset leaves
// out the offset note.
TEST(Width64, BacktraceLines) {
  frame_data frames[3] = {};
  frames[0].index = 0;
  frames[0].rel_pc = 0x00000000000a1b2cull;
  snprintf(frames[0].location, sizeof(frames[0].location), "/system/lib64/libc.so");
  // The field is a plain char pointer, so the literal needs a cast; it must be neither written to
  // nor freed, and this test releases no frames.
  frames[0].function_name = const_cast<char*>("abort");
  frames[0].function_offset = 12;
  frames[1].index = 1;
  frames[1].rel_pc = 0x00007f0012345678ull;  // no mapping: the absolute pc
  snprintf(frames[1].location, sizeof(frames[1].location), "<unknown>");
  frames[2].index = 10;
  frames[2].rel_pc = 0x0000000000001000ull;
  // Cut to 32 bits this would print as 0x23456000, so the full 0x123456000 in the text proves the
  // width.
  frames[2].image_start_offset = 0x0000000123456000ull;  // past 4 GiB into the APK
  snprintf(frames[2].location, sizeof(frames[2].location), "/data/app/base.apk!libfoo.so");
  frames[2].function_name = const_cast<char*>("run");
  EXPECT_EQ(written([&](int fd) { return write_backtrace(fd, frames, 3); }),
            "backtrace:\n"
            "    #00 pc 00000000000a1b2c  /system/lib64/libc.so (abort+12)\n"
            "    #01 pc 00007f0012345678  <unknown>\n"
            "    #10 pc 0000000000001000  /data/app/base.apk!libfoo.so (offset 0x123456000) (run)\n"
            "\n");
}

// The start address is padded with spaces, not zeros, to 16 places: 0x40000000 has 8 digits and
// gets 8 spaces before it.
TEST(Width64, AnonymousLocationTakesTheAddressWidth) {
  unwind_frame frame{};
  frame.has_map = 1;
  frame.map_start = 0x40000000u;
  char location[FRAME_LOCATION_MAX];
  format_frame_location(&frame, location, sizeof(location));
  EXPECT_STREQ(location, "<anonymous:        40000000>");
}

// Fills the gathered data by hand, so only the formatting is under test and no memory is read.
TEST(Width64, StackLinesOfEightByteWords) {
  stack_data stack;
  ASSERT_EQ(stack_data_init(&stack), 0);
  const char note[] = "  /system/lib64/libc.so (abort+12)";
  // The notes are one buffer without a terminating zero: the copy leaves it out, and the used size
  // is sizeof(note) - 1, here 34 bytes. A line finds its note by position and length.
  stack.notes = static_cast<char*>(malloc(sizeof(note)));
  ASSERT_NE(stack.notes, nullptr);
  memcpy(stack.notes, note, sizeof(note) - 1);
  stack.notes_used = stack.notes_capacity = sizeof(note) - 1;
  // A label of 0 or more is a frame number, printed as #00 or #12; STACK_LABEL_NONE leaves the
  // column blank. For STACK_LABEL_GAP the zero address and value are not printed, dots take their
  // place. The second line alone has a note, of the full 34 bytes.
  const stack_line lines[] = {
      {STACK_LABEL_NONE, 0x00007ffc8a5b2f80ull, 0x0000000000000000ull, 0, 0},
      {0, 0x00007ffc8a5b3000ull, 0x00007f3a1c0a1b2dull, 0, sizeof(note) - 1},
      {STACK_LABEL_GAP, 0, 0, 0, 0},
      {12, 0x00007ffc8a5b4000ull, 0xffffffffffffffffull, 0, 0},
  };
  // Written straight into the array without growing it, so there must be room for four lines after
  // stack_data_init.
  for (const stack_line& l : lines) stack.lines[stack.count++] = l;
  EXPECT_EQ(written([&](int fd) { return write_stack(fd, &stack); }),
            "stack:\n"
            "         00007ffc8a5b2f80  0000000000000000\n"
            "    #00  00007ffc8a5b3000  00007f3a1c0a1b2d  /system/lib64/libc.so (abort+12)\n"
            "         ................  ................\n"
            "    #12  00007ffc8a5b4000  ffffffffffffffff\n"
            "\n");
  release_stack_data(&stack);
  // 16 words of 8 bytes below the first sp.
  EXPECT_EQ(STACK_WORDS_BELOW_SP, 128);
}

// arm64's top-byte tags, over literal data and the arm64 descriptor: the
// stack is read at the frames' stack pointers without their tags, a tagged
// word is annotated with the mapping its untagged address is in and shown
// as read, and memory near a tagged register shows the untagged window.
// The x86_64 descriptor takes the same word as an address of no mapping.
TEST(Width64, Arm64TagsAreNoPartOfTheAddressesReadOrLookedUp) {
  // 183 and 62 are the ELF machine numbers of AArch64 and x86-64. Both descriptors are looked up
  // by number instead of taking the build's own, so either 64-bit build checks both behaviours.
  const arch_desc* arm64 = arch_desc_for_machine(183);
  const arch_desc* x86_64 = arch_desc_for_machine(62);
  ASSERT_NE(arm64, nullptr);
  ASSERT_NE(x86_64, nullptr);
  const target_addr kStack = 0x0000007ff0000000ull;
  // The top byte 0xb4 is the tag; without it the address is 0x7fa0000040, which lies in the
  // mapping 7fa0000000-7fa0010000 added below.
  const target_addr kTaggedHeap = 0xb400007fa0000040ull;  // into the scudo mapping
  fake_memory memory;
  memory.map(kStack, fake_memory::kPage);
  // Only these two words are set; the rest of the mapped page is expected to read as zero.
  memory.set_word(kStack + 0x100, kTaggedHeap);
  memory.set_word(kStack + 0x108, 0x1234);
  map_list* maps = map_list_create();
  ASSERT_EQ(map_list_add_line(maps, "7fa0000000-7fa0010000 rw-p 00000000 00:00 0 [anon:scudo:primary]"), 0);
  ASSERT_EQ(map_list_add_line(maps, "7ff0000000-7ff0001000 rw-p 00000000 00:00 0 [stack]"), 0);
  // Marked as tried and with no ELF attached, the mappings can only give their names as notes.
  for (map_entry* e = maps->first; e != nullptr; e = e->next) e->elf_tried = 1;

  // Frame 0's sp carries a tag, frame 1's none: two words apart, no gap.
  frame_list frames{};
  // Frame 0's tagged pointer has to be read as kStack + 0x100. Frame 1's is 0x10 bytes higher, so
  // frame 0 owns exactly two words and the blocks of both frames join without a gap line.
  const target_addr sps[] = {0x2a00000000000000ull | (kStack + 0x100), kStack + 0x110};
  for (uint32_t i = 0; i < 2; i++) {
    unwind_frame* f = frame_create(nullptr, nullptr);
    ASSERT_NE(f, nullptr);
    f->index = i;
    f->sp = sps[i];
    frame_list_append(&frames, f);
  }
  stack_data stack;
  // Gives three runs of words: 16 below the first stack pointer, the two of frame 0, and 16 from
  // frame 1's stack pointer on. The expected text below is built in that order.
  ASSERT_EQ(gather_stack(&frames, maps, memory.reader(), &stack, arm64), 0);
  std::string expected = "stack:\n";
  char line[128];
  // Appends one expected line. The casts make the arguments match %llx whatever integer type
  // target_addr is.
  auto add = [&](const char* label, target_addr address, target_addr value, const char* note) {
    snprintf(line, sizeof(line), "%s%016llx  %016llx%s\n", label,
             static_cast<unsigned long long>(address), static_cast<unsigned long long>(value), note);
    expected += line;
  };
  // From 0x80 up to 0x100 is 128 bytes, the 16 words below the first stack pointer; they carry no
  // frame label.
  for (target_addr a = kStack + 0x80; a < kStack + 0x100; a += 8) add("         ", a, 0, "");
  // The address column shows the stack pointer without its tag, while the value column keeps the
  // heap word's tag as it was read.
  add("    #00  ", kStack + 0x100, kTaggedHeap, "  [anon:scudo:primary]");
  // 0x1234 lies in neither mapping, so it gets no note.
  add("         ", kStack + 0x108, 0x1234, "");
  // The last frame has no following stack pointer to end its block, which runs for 16 words, 0x110
  // up to 0x190. Only its first word has the #01 label.
  for (target_addr a = kStack + 0x110; a < kStack + 0x190; a += 8) {
    add(a == kStack + 0x110 ? "    #01  " : "         ", a, 0, "");
  }
  expected += "\n";
  EXPECT_EQ(written([&](int fd) { return write_stack(fd, &stack); }), expected);
  release_stack_data(&stack);

  // Without tags the word is an address past every mapping.
  ASSERT_EQ(stack_data_init(&stack), 0);
  target_addr cursor = kStack + 0x100;
  ASSERT_EQ(gather_stack_words(&stack, maps, memory.reader(), memory.reader(), &cursor, 1,
                               STACK_LABEL_NONE, x86_64),
            0);
  ASSERT_EQ(stack.count, 1u);
  // The value is the same as under arm64; what changes is the note. With all 64 bits counted,
  // 0xb400007fa0000040 is far above 0x7ff0001000, where the last mapping ends.
  EXPECT_EQ(stack.lines[0].value, kTaggedHeap);
  EXPECT_EQ(stack.lines[0].note_length, 0u);
  release_stack_data(&stack);

  // x1 points, tagged, at the stack word: the window around its address.
  target_regs regs{};
  // Slot 1 is x1 in the arm64 order, here with tag 0x3c. The other registers stay 0, where this
  // memory holds nothing, so exactly one block is expected.
  regs.r[1] = 0x3c00000000000000ull | (kStack + 0x100);
  memory_near_data near{};
  gather_memory_near(arm64, &regs, memory.reader(), &near);
  ASSERT_EQ(near.count, 1u);
  // The window begins 0x20 bytes below the untagged address: 0x100 - 0x20 = 0xe0. All of it lies
  // in the mapped page, so nothing is skipped and the count is the full window.
  EXPECT_EQ(near.blocks[0].start, kStack + 0xe0);
  EXPECT_EQ(near.blocks[0].skip, 0u);
  EXPECT_EQ(near.blocks[0].count, uint32_t{MEMORY_NEAR_WINDOW});
  std::string text = written([&](int fd) { return write_memory_near(fd, &near); });
  // A search backwards from position 0 can only match at the start, so this compares the first
  // lines and leaves the rest of the window open. In the text column, the word ending in 0x40
  // begins with @ and 0x1234 begins with 4, since the low byte comes first in memory; unprintable
  // bytes become dots.
  EXPECT_EQ(text.rfind("memory near x1:\n"
                       "    0000007ff00000e0 0000000000000000 0000000000000000  ................\n"
                       "    0000007ff00000f0 0000000000000000 0000000000000000  ................\n"
                       "    0000007ff0000100 b400007fa0000040 0000000000001234  @.......4.......\n",
                       0),
            0u)
      << text;
  // The same structure is used again: the count drops from 1 to 0, so a gather starts afresh and
  // does not add to earlier blocks. With its tag counted, the register points at no readable
  // memory.
  gather_memory_near(x86_64, &regs, memory.reader(), &near);
  EXPECT_EQ(near.count, 0u);

  // The next pointer is read before the frame is released, since the frame must not be touched
  // afterwards.
  for (unwind_frame* f = frames.first; f != nullptr;) {
    unwind_frame* next = f->next;
    frame_release(f);
    f = next;
  }
  map_list_release(maps);
}

// Checks that the writer prints the whole window, line by line, even where only a small part of it
// could be read.
TEST(Width64, MemoryNearTwoWordsPerLineWithDashesForHoles) {
  memory_near_data near{};
  near.count = 1;
  memory_near_block* block = &near.blocks[0];
  block->reg = 1;  // the second of the report's registers: rbx, or x1 on arm64
  block->start = 0x00007ffc8a5b2fe0ull;
  // Readable from byte 32 of the window for 24 bytes: half a line, a
  // whole one, then nothing.
  block->skip = 32;
  // Readable bytes run from window offset 32 to 56. The line at 0x20 is therefore complete, and
  // the line at 0x30 has its first word while the second, at offset 56, is dashes.
  block->count = 24;
  const uint8_t bytes[24] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',  //
                             0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                             0xef, 0xbe, 0xad, 0xde, 0x00, 0x00, 0x00, 0x00};
  // The block's buffer begins with the first readable byte, not with the start of the window: byte
  // 0 here belongs to address start + 32.
  memcpy(block->bytes, bytes, sizeof(bytes));
  std::string text = written([&](int fd) { return write_memory_near(fd, &near); });
  const std::string dashes = "---------------- ----------------  ................\n";
  // The name is taken from the build's own descriptor, so one expected text serves both 64-bit
  // architectures.
  std::string expected = std::string("memory near ") + arch_desc_own()->near[1].name + ":\n";
  expected += "    00007ffc8a5b2fe0 " + dashes;
  expected += "    00007ffc8a5b2ff0 " + dashes;
  // Words are shown as little-endian values, so the bytes A to H read 4847464544434241, while the
  // text column keeps memory order. Bytes 1 to 8 are not printable and become dots.
  expected += "    00007ffc8a5b3000 4847464544434241 0807060504030201  ABCDEFGH........\n";
  expected += "    00007ffc8a5b3010 00000000deadbeef ----------------  ................\n";
  // Every 16-byte line after the data is still expected, with its address and dashes, up to the
  // end of the window.
  for (uint64_t line = 0x40; line < MEMORY_NEAR_WINDOW; line += 16) {
    char address[32];
    snprintf(address, sizeof(address), "    %016llx ",
             static_cast<unsigned long long>(block->start + line));
    expected += address + dashes;
  }
  expected += "\n";
  EXPECT_EQ(text, expected);
}

// Builds a map list by hand from entries kept in vectors, so a test can give an entry any bounds,
// flags and ELF data without a real process.
class Width64Map : public ::testing::Test {
 protected:
  void SetUp() override {
    process_ = target_process{};
    tailq_init(&process_.threads);
    list_ = map_list{};
    // The process only borrows the fixture's list; both are members and end together.
    process_.maps = &list_;
  }

  // Appends at the end of the list without sorting, so the caller adds mappings in the order in
  // which they should be printed.
  map_entry* add(target_addr start, target_addr end, target_addr offset, uint16_t flags,
                 const char* name) {
    entries_.emplace_back();
    // This pointer, and the links between entries, stay valid only while the vector does not
    // reallocate. A test must reserve enough room before its first add.
    map_entry* entry = &entries_.back();
    *entry = map_entry{};
    entry->start = start;
    entry->end = end;
    entry->offset = offset;
    entry->flags = flags;
    entry->name = const_cast<char*>(name);
    // Links the entry behind the current last one; with an empty list that is null, and the entry
    // becomes the first as well.
    entry->prev = list_.last;
    if (list_.last != nullptr) {
      list_.last->next = entry;
    } else {
      list_.first = entry;
    }
    list_.last = entry;
    return entry;
  }

  target_process process_;
  map_list list_;
  std::vector<map_entry> entries_ = std::vector<map_entry>();
  std::vector<map_elf> elves_ = std::vector<map_elf>();
};

TEST_F(Width64Map, SixteenDigitBoundsAndATotalPastFourGibibytes) {
  // Eight places cover the five mappings and one ELF below, so no push moves an element that the
  // list or libc->elf points to.
  entries_.reserve(8);
  elves_.reserve(8);
  const uint16_t R = MAP_FLAG_READ, W = MAP_FLAG_WRITE, X = MAP_FLAG_EXEC;
  add(0x000055d0c0a00000ull, 0x000055d0c0a21000ull, 0, R | X, "/system/bin/app_process64");
  // A 6 GiB reservation, as a runtime makes for its heap.
  add(0x0000007000000000ull, 0x0000007180000000ull, 0, 0, "[anon:dalvik-heap]");
  // The offset 0x100000000 has nine digits and just fills its column, as the size 180000000 of the
  // heap reservation does.
  map_entry* libc = add(0x00007f3a1c000000ull, 0x00007f3a1c0c8000ull, 0x0000000100000000ull,
                        R | X, "/system/lib64/libc.so");
  elves_.emplace_back();
  elves_.back() = map_elf{};
  // A load bias adds the note at the end of the libc line; the mappings without an ELF get none.
  elves_.back().load_bias = 0x0000000000200000ull;
  libc->elf = &elves_.back();
  libc->elf_tried = 1;
  add(0x00007ffc8a594000ull, 0x00007ffc8a5b5000ull, 0, R | W, "[stack]");
  // This mapping lies just below the top of the address space and can only be executed, so it
  // shows as --x with all 16 digits.
  add(0xffffffffff600000ull, 0xffffffffff601000ull, 0, X, "[vsyscall]");
  // 0x21000 + 0x180000000 + 0xc8000 + 0x21000 + 0x1000 bytes.
  const uint64_t total = 0x21000ull + 0x180000000ull + 0xc8000ull + 0x21000ull + 0x1000ull;
  // The sum is 0x18010b000 bytes, which shifted by 10 gives 0x60042c. A 32-bit sum would have lost
  // the top digit and kept only 0x8010b000. The reservation counts although it has no access
  // rights.
  char total_line[64];
  snprintf(total_line, sizeof(total_line), "    TOTAL SIZE: 0x%llxK (%lluK)\n\n",
           static_cast<unsigned long long>(total >> 10),
           static_cast<unsigned long long>(total >> 10));
  EXPECT_EQ(written([&](int fd) { return write_memory_map(fd, &process_); }),
            std::string("memory map:\n"
                        "    000055d0c0a00000-000055d0c0a21000 r-x         0     21000 "
                        "/system/bin/app_process64\n"
                        "    0000007000000000-0000007180000000 ---         0 180000000 "
                        "[anon:dalvik-heap]\n"
                        "    00007f3a1c000000-00007f3a1c0c8000 r-x 100000000     c8000 "
                        "/system/lib64/libc.so (load bias 0x200000)\n"
                        "    00007ffc8a594000-00007ffc8a5b5000 rw-         0     21000 [stack]\n"
                        "    ffffffffff600000-ffffffffff601000 --x         0      1000 [vsyscall]\n") +
                total_line);
  // Pins the computed line to literal text, so a slip in the sum above cannot go unnoticed by
  // agreeing with the writer.
  EXPECT_STREQ(total_line, "    TOTAL SIZE: 0x60042cK (6292524K)\n\n");
}

// The fault address in all its bits; 16 dashes without one; SIGILL's word
// at the pc stays the 4 bytes of an instruction word.
TEST(Width64, FaultAddressText) {
  fake_memory memory;
  // The first four bytes, read as a little-endian word, give 0x90900b0f. The 0xcc bytes after them
  // would appear in the text if eight bytes were read instead.
  const uint8_t ud2[8] = {0x0f, 0x0b, 0x90, 0x90, 0xcc, 0xcc, 0xcc, 0xcc};
  memory.set_bytes(0x00401000u, ud2, sizeof(ud2));
  // SIGBUS and SIGABRT both carry address 0, yet one prints 0x0 and the other dashes: the kind of
  // signal decides whether there is a fault address, not its value.
  struct fault_case {
    int signo;
    int code;
    uint64_t address;
    const char* text;
  } cases[] = {
      {SIGSEGV, SEGV_MAPERR, 0xffffffffff600000ull, "0xffffffffff600000"},
      {SIGSEGV, SEGV_MAPERR, 0x0000000100000000ull, "0x100000000"},
      {SIGBUS, BUS_ADRERR, 0, "0x0"},
      {SIGILL, ILL_ILLOPN, 0x00401000u, "0x401000 (*pc=0x90900b0f)"},
      {SIGABRT, SI_TKILL, 0, "----------------"},
  };
  for (const fault_case& c : cases) {
    siginfo_t info;
    // Cleared first, because siginfo_t is mostly a union and only three fields are set here.
    memset(&info, 0, sizeof(info));
    info.si_signo = c.signo;
    info.si_code = c.code;
    info.si_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(c.address));
    target_process process{};
    process.pid = getpid();
    process.siginfo = &info;
    process.memory = memory.reader();
    char text[SIGNAL_TEXT_SIZE];
    format_fault_text(&process, text, sizeof(text));
    EXPECT_STREQ(text, c.text) << c.signo;
  }
}

// The binary's own rows (debuggerd's per architecture), for registers
// holding 0x10 * (DWARF number + 1), and the memory-near order after them.
TEST(Width64, RegisterRowsOfTheBinarysArchitecture) {
  // What one architecture should print. The tables for both are compiled into either build, and
  // the descriptor's machine number picks one at run time.
  struct arch_rows {
    uint16_t machine;
    const char* rows;
    uint32_t pc_slot;
    const char* pc_text;  // how the pc's row starts
    std::vector<std::string> near_order;
  };
  // The pc is slot 16 on x86_64 and prints 0x10 * 17 = 0x110; on arm64 it is slot 32 and prints
  // 0x10 * 33 = 0x210. The arm64 rows include pstate, but its list for memory near ends with pc.
  const arch_rows table[] = {
      {62,
       "    rax 0000000000000010  rbx 0000000000000040  rcx 0000000000000030  rdx 0000000000000020\n"
       "    rsi 0000000000000050  rdi 0000000000000060\n"
       "    r8  0000000000000090  r9  00000000000000a0  r10 00000000000000b0  r11 00000000000000c0\n"
       "    r12 00000000000000d0  r13 00000000000000e0  r14 00000000000000f0  r15 0000000000000100\n"
       "    rip 0000000000000110  rbp 0000000000000070  rsp 0000000000000080\n"
       "\n",
       16, "\n    rip ffffffff00a1b2c3  rbp ",
       {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
        "r15", "rip", "rbp", "rsp"}},
      {183,
       "    x0   0000000000000010  x1   0000000000000020  x2   0000000000000030  x3   0000000000000040\n"
       "    x4   0000000000000050  x5   0000000000000060  x6   0000000000000070  x7   0000000000000080\n"
       "    x8   0000000000000090  x9   00000000000000a0  x10  00000000000000b0  x11  00000000000000c0\n"
       "    x12  00000000000000d0  x13  00000000000000e0  x14  00000000000000f0  x15  0000000000000100\n"
       "    x16  0000000000000110  x17  0000000000000120  x18  0000000000000130  x19  0000000000000140\n"
       "    x20  0000000000000150  x21  0000000000000160  x22  0000000000000170  x23  0000000000000180\n"
       "    x24  0000000000000190  x25  00000000000001a0  x26  00000000000001b0  x27  00000000000001c0\n"
       "    x28  00000000000001d0  x29  00000000000001e0  x30  00000000000001f0\n"
       "    sp   0000000000000200  pc   0000000000000210  pstate 0000000000000220\n"
       "\n",
       32, "\n    sp   0000000000000200  pc   ffffffff00a1b2c3  pstate ",
       {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",  "x10",
        "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20", "x21",
        "x22", "x23", "x24", "x25", "x26", "x27", "x28", "x29", "x30", "sp",  "pc"}},
  };
  const arch_desc* arch = arch_desc_own();
  const arch_rows* own = nullptr;
  for (const arch_rows& a : table) {
    if (a.machine == arch->e_machine) own = &a;
  }
  // Stays null for an architecture without a row above; the test then stops here instead of
  // following a null pointer.
  ASSERT_NE(own, nullptr) << arch->abi;
  target_regs regs{};
  for (uint32_t slot = 0; slot < TARGET_REGS_COUNT; slot++) regs.r[slot] = 0x10 * (slot + 1);
  EXPECT_EQ(written([&](int fd) { return write_register_block(fd, &regs); }), own->rows);
  // Every bit of a register shows.
  regs.r[own->pc_slot] = 0xffffffff00a1b2c3ull;
  // Only the pc has changed, to a value with bits set in both halves. The searched text begins
  // with a line break, so it must match at the start of a row.
  std::string text = written([&](int fd) { return write_register_block(fd, &regs); });
  EXPECT_NE(text.find(own->pc_text), std::string::npos) << text;
  // The sizes must agree before the loop, which uses one index for both lists.
  ASSERT_EQ(arch->near_count, own->near_order.size());
  for (uint32_t i = 0; i < arch->near_count; i++) {
    EXPECT_EQ(arch->near[i].name, own->near_order[i]);
  }
}

// The record a 64-bit C library keeps from API level 29 on: the two
// magics, a size_t size (25 + length) and the text from byte 24.
void put_record64(fake_memory* memory, uint32_t at, const std::string& text, uint64_t size) {
  // Copied into 8-byte variables so that their addresses can be given to set_bytes.
  const uint64_t magic1 = ABORT_MESSAGE_MAGIC1, magic2 = ABORT_MESSAGE_MAGIC2;
  memory->map(at, 4096);
  memory->set_bytes(at, &magic1, 8);
  memory->set_bytes(at + 8, &magic2, 8);
  // The size is passed on its own and need not fit the text, so a case can claim fewer or more
  // characters than are stored.
  memory->set_bytes(at + 16, &size, 8);
  // Copies the terminating zero too, the one byte that makes the size 25 + length and not 24 +
  // length.
  memory->set_bytes(at + 24, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

TEST(Width64, AbortMessageRecordOfA64BitLibrary) {
  std::string long_text;
  // Cycling through the alphabet keeps neighbouring characters different, so a cut one place off
  // from 256 changes the text.
  for (int i = 0; i < 300; i++) long_text += static_cast<char>('a' + i % 26);
  // The stored size sets the length: size 26 over "xyz" gives one character, and size 25 gives
  // none, for which no line at all is written. In the last case the claimed size is far beyond the
  // text, and the message still ends at its terminating zero.
  struct record_case {
    const char* why;
    std::string text;
    uint64_t size;
    std::string expected;
  } cases[] = {
      {"plain", "out of memory", 25 + 13, "Abort message: 'out of memory'\n"},
      {"one character", "xyz", 26, "Abort message: 'x'\n"},
      {"empty", "xyz", 25, ""},
      {"cut at 256", long_text, 25 + 300, "Abort message: '" + long_text.substr(0, 256) + "'\n"},
      // The upper half of the size counts: a huge size is cut like a long one.
      {"size past 4 GiB", "abc", (1ull << 32) + 25 + 3, "Abort message: 'abc'\n"},
  };
  // Each case gets fresh memory and a fresh map list, so no record is left over from the one
  // before.
  for (const record_case& c : cases) {
    fake_memory memory;
    put_record64(&memory, 0x70000000u, c.text, c.size);
    map_list* maps = map_list_create();
    ASSERT_NE(maps, nullptr);
    // The mapping has to cover the page at 0x70000000 where the record was put; the process gets
    // both the list and the memory.
    ASSERT_EQ(map_list_add_line(maps, "70000000-70001000 rw-p 00000000 00:00 0 "
                                      "[anon:abort message]"),
              0);
    target_process process{};
    process.pid = getpid();
    process.memory = memory.reader();
    process.maps = maps;
    abort_message message{};
    // Gathers from the fake process first and formats afterwards from the message alone, at API
    // level 29, the first with this record.
    gather_abort_message(&process, 29, &message);
    EXPECT_EQ(written([&](int fd) { return write_abort_message(fd, &message); }), c.expected)
        << c.why;
    map_list_release(maps);
  }
}

}  // namespace
