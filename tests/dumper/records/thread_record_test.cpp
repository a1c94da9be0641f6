// Registers, backtrace and build-id sections from hand-built threads,
// mappings and frame lists.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/process/target_process.h"
#include "dumper/records/backtrace_record.h"
#include "dumper/records/build_id_record.h"
#include "dumper/records/memory_near_record.h"
#include "dumper/records/registers_record.h"
#include "dumper/records/stack_record.h"
#include "dumper/records/thread_snapshot.h"
#include "record_fixtures.h"
#include "stopped_child.h"
#include "test_files.h"

namespace {

// The frame list is stored as a pointer, so it must outlive the returned thread.
// Value-initialisation leaves the remaining fields zero, and the default state is the one in which
// a backtrace gets written; tests of the silent states change it afterwards.
target_thread thread_with(frame_list* frames,
                          target_thread_state state = THREAD_STATE_ATTACHED) {
  target_thread t{};
  t.state = state;
  t.pid = 0;
  t.frames = frames;
  return t;
}

// i386 registers by their i386 numbers: the i386 build only.
#if TARGET_ADDR_BITS == 32
TEST(Registers, BlockInDisplayOrderThenEmptyLine) {
  target_thread t{};
  // Every register holds its own i386 number in each byte, so a mixed-up register shows in the
  // text: register 3 reads 03030303. The expected block has ebx (3) ahead of ecx (1) and edx (2),
  // so writing in number order would fail.
  for (int i = 0; i < TARGET_REGS_COUNT; i++) t.regs.r[i] = 0x01010101u * static_cast<uint32_t>(i);
  t.regs.r[X86_REG_EIP] = 0xf7a0b0c0;
  // A short value on purpose: it must come out padded with zeros to eight digits, 000000ff.
  t.regs.r[X86_REG_ESP] = 0xff;
  int rc = -1;
  EXPECT_EQ(capture_writer([&](int fd) { return write_registers(fd, &t); }, &rc),
            "    eax 00000000  ebx 03030303  ecx 01010101  edx 02020202\n"
            "    edi 07070707  esi 06060606\n"
            "    ebp 05050505  esp 000000ff  eip f7a0b0c0\n\n");
  EXPECT_EQ(rc, 0);
  // The register values are still in place here, so the state alone must suppress the block. A
  // thread without registers is not an error: the writer returns 0 and writes nothing, not even
  // the empty line.
  for (target_thread_state state :
       {THREAD_STATE_NO_REGS, THREAD_STATE_ATTACH_FAILED, THREAD_STATE_WAIT_FAILED}) {
    t.state = state;
    EXPECT_EQ(capture_writer([&](int fd) { return write_registers(fd, &t); }, &rc), "");
    EXPECT_EQ(rc, 0);
  }
}
#endif

TEST(Backtrace, LocationOffsetAndFunctionTexts) {
  // The expected texts below spell out addresses with eight digits, which suits only the 32-bit
  // form of the lines.
  SKIP_UNLESS_I386_TEXT();
  map_list* maps = maps_from_lines({
      "0000b000-0000c000 r-xp 00000000 00:00 0",
      "10000000-10010000 r-xp 00003000 08:01 77 /data/app/base.apk",
      "20000000-20010000 r-xp 00005000 08:01 78 /data/app/other.apk",
      "30000000-30010000 r-xp 00000000 08:01 79 /system/lib/libc.so",
      "40000000-40010000 r-xp 00001000 08:01 80 /system/lib/libm.so",
      "f0000000-f0001000 r-xp 00000000 00:00 0   [vdso]",
  });
  // The third argument is where the image starts in its file. With a soname and a nonzero start
  // the location becomes path!soname plus the offset; with an empty soname and a nonzero start it
  // is the path plus the offset; with start 0 it is the path alone. The libm mapping gets no
  // image, and its line shows no offset although its map line says 00001000: the printed offset
  // comes from the image, not from the mapping.
  attach_soname_elf(map_at(maps, 0x10000000), "libinner.so", 0x3000);
  attach_soname_elf(map_at(maps, 0x20000000), "", 0x5000);
  attach_soname_elf(map_at(maps, 0x30000000), "libc.so", 0);
  // One frame for each form of location, paired with the forms of the function text: no name
  // leaves out the parentheses, offset 0 leaves out the "+0" (jit_fn, sin), and a nonzero offset
  // is printed in decimal (+12).
  frame_list* frames =
      frames_of(0, maps,
                {{nullptr, 0x1234, 0, nullptr, 0},
                 {map_at(maps, 0xb000), 0xb010, 0, "jit_fn", 0},
                 {map_at(maps, 0x10000000), 0x4567, 0, "Java_com_zorvat_Native_run", 12},
                 {map_at(maps, 0x20000000), 0x89ab, 0, nullptr, 0},
                 {map_at(maps, 0x30000000), 0x1e2f3, 0, "abort", 7},
                 {map_at(maps, 0x40000000), 0x2000, 0, "sin", 0},
                 {map_at(maps, 0xf0000000), 0x0425, 0, "__kernel_vsyscall", 5}});
  target_thread t = thread_with(frames);
  int rc = -1;
  // Two paddings meet in frame 1: the pc is filled with zeros, 0000b010, but the start of an
  // anonymous mapping is filled with spaces, "    b000".
  EXPECT_EQ(capture_writer([&](int fd) { return write_thread_backtrace(fd, &t); }, &rc),
            "backtrace:\n"
            "    #00 pc 00001234  <unknown>\n"
            "    #01 pc 0000b010  <anonymous:    b000> (jit_fn)\n"
            "    #02 pc 00004567  /data/app/base.apk!libinner.so (offset 0x3000) "
            "(Java_com_zorvat_Native_run+12)\n"
            "    #03 pc 000089ab  /data/app/other.apk (offset 0x5000)\n"
            "    #04 pc 0001e2f3  /system/lib/libc.so (abort+7)\n"
            "    #05 pc 00002000  /system/lib/libm.so (sin)\n"
            "    #06 pc 00000425  [vdso] (__kernel_vsyscall+5)\n"
            "\n");
  EXPECT_EQ(rc, 0);
}

TEST(Backtrace, WideIndexesAndThreadsWithoutFrames) {
  SKIP_UNLESS_I386_TEXT();
  map_list* maps = maps_from_lines({});
  frame_list* frames = frames_of(0, maps, {{nullptr, 0xdeadbeef, 0, nullptr, 0}});
  // Overwriting the index saves building 124 frames. Two digits are the minimum width of an index
  // and not a limit, so 123 is printed whole.
  frames->first->index = 123;
  target_thread t = thread_with(frames);
  int rc = -1;
  EXPECT_EQ(capture_writer([&](int fd) { return write_thread_backtrace(fd, &t); }, &rc),
            "backtrace:\n    #123 pc deadbeef  <unknown>\n\n");
  // The frame list is still attached, so it is the state that silences the section here. The next
  // check does the reverse: an attached thread with a null list. Both write nothing, without the
  // heading that write_backtrace gives for an empty array.
  t.state = THREAD_STATE_NO_REGS;
  EXPECT_EQ(capture_writer([&](int fd) { return write_thread_backtrace(fd, &t); }, &rc), "");
  EXPECT_EQ(rc, 0);
  target_thread none = thread_with(nullptr);
  EXPECT_EQ(capture_writer([&](int fd) { return write_thread_backtrace(fd, &none); }, &rc), "");
  EXPECT_EQ(rc, 0);
}

// A frame copies what its mapping and image say: the maps may change or go
// after the walk without the frame seeing it. The soname comes along only
// for a library inside a larger file, where a location shows it.
TEST(Frames, CarryTheirMappingsFactsAsCopies) {
  SKIP_UNLESS_I386_TEXT();
  map_list* maps = maps_from_lines({
      "10000000-10010000 r-xp 00003000 08:01 77 /data/app/base.apk",
      "30000000-30010000 r-xp 00000000 08:01 79 /system/lib/libc.so",
      "40000000-40001000 rw-p 00000000 00:00 0",
  });
  map_entry* apk = map_at(maps, 0x10000000);
  map_entry* libc = map_at(maps, 0x30000000);
  attach_soname_elf(apk, "libinner.so", 0x3000);
  attach_soname_elf(libc, "libc.so", 0);
  // The id is planted in the image by hand, three bytes with their size, so what the frame holds
  // later can be compared byte for byte.
  libc->elf->build_id_tried = 1;
  libc->elf->build_id_size = 3;
  memcpy(libc->elf->build_id, "\x12\x34\x56", 3);

  // The mapping and the image are separate arguments, and the four frames cover the combinations
  // in use: both present, a mapping without an image, and neither.
  unwind_frame* in_apk = frame_create(apk, apk->elf);
  unwind_frame* in_libc = frame_create(libc, libc->elf);
  unwind_frame* anonymous = frame_create(map_at(maps, 0x40000000), nullptr);
  unwind_frame* nowhere = frame_create(nullptr, nullptr);
  ASSERT_TRUE(in_apk != nullptr && in_libc != nullptr && anonymous != nullptr && nowhere != nullptr);
  // The maps change under the frames.
  apk->name[1] = 'X';
  // Writing through the const_cast relies on attach_soname_elf keeping the soname in writable
  // memory; pointing it at a string literal would make this store undefined behaviour.
  const_cast<char*>(apk->elf->image->soname)[0] = 'X';
  libc->elf->build_id[0] = 0;

  EXPECT_STREQ(in_apk->map_name, "/data/app/base.apk");
  EXPECT_STREQ(in_apk->soname, "libinner.so");
  EXPECT_EQ(in_apk->image_start_offset, 0x3000u);
  EXPECT_EQ(in_apk->map_device, map_device(8, 1));
  EXPECT_EQ(in_apk->map_inode, 77u);
  // No id was planted in the apk's image, so its frame reports size 0, while the libc frame keeps
  // 12 34 56 although the first byte in the image is now 0.
  EXPECT_EQ(in_apk->build_id_size, 0u);
  EXPECT_STREQ(in_libc->map_name, "/system/lib/libc.so");
  EXPECT_EQ(in_libc->soname, nullptr);
  EXPECT_EQ(in_libc->build_id_size, 3u);
  EXPECT_EQ(memcmp(in_libc->build_id, "\x12\x34\x56", 3), 0);
  // A null name alone does not tell an anonymous mapping from no mapping at all. has_map does, and
  // it decides between "<anonymous:40000000>" and "<unknown>" below.
  EXPECT_EQ(anonymous->has_map, 1);
  EXPECT_EQ(anonymous->map_name, nullptr);
  EXPECT_EQ(anonymous->map_start, 0x40000000u);
  EXPECT_EQ(nowhere->has_map, 0);
  EXPECT_EQ(nowhere->map_name, nullptr);

  char location[FRAME_LOCATION_MAX];
  const struct {
    const unwind_frame* frame;
    const char* location;
  } cases[] = {{in_apk, "/data/app/base.apk!libinner.so"},
               {in_libc, "/system/lib/libc.so"},
               {anonymous, "<anonymous:40000000>"},
               {nowhere, "<unknown>"}};
  for (const auto& c : cases) {
    format_frame_location(c.frame, location, sizeof(location));
    EXPECT_STREQ(location, c.location);
  }
  // The table above only borrows the frames, so they are released after the last location has been
  // formatted, each exactly once.
  for (unwind_frame* f : {in_apk, in_libc, anonymous, nowhere}) frame_release(f);
}

// The paths of the build-id lines, in order; every line must carry one.
std::vector<std::string> build_id_paths(const std::string& section) {
  // The section's closing empty line comes back as the last element, which is why the loop below
  // stops one short of the end. The checks are EXPECT and not ASSERT because gtest's fatal
  // assertions need a function returning void; the early return then keeps front() and back() off
  // an empty vector. A section with just the heading does not pass here, since the text must end
  // in ")" and two newlines.
  std::vector<std::string> lines = lines_of(section);
  std::vector<std::string> paths;
  EXPECT_GE(lines.size(), 2u);
  if (lines.size() < 2) return paths;
  EXPECT_EQ(lines.front(), "build id:");
  EXPECT_EQ(section.substr(section.size() - 3), ")\n\n") << section;
  EXPECT_EQ(lines.back(), "");
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    const std::string& l = lines[i];
    size_t tag = l.find(" (BuildId: ");
    EXPECT_EQ(l.compare(0, 4, "    "), 0) << l;
    EXPECT_NE(tag, std::string::npos) << l;
    // The path lies between the four-space indent and the tag. For "    /zv/missing/libc.so
    // (BuildId: " the tag is at 23, so 23 - 4 = 19 characters are taken from position 4.
    if (tag != std::string::npos) paths.push_back(l.substr(4, tag - 4));
  }
  return paths;
}

TEST(BuildIds, FaultMappingFirstThenEachLibraryPathOnce) {
  map_list* maps = maps_from_lines({
      "00100000-00101000 rw-p 00000000 00:00 0",
      "10000000-10010000 r-xp 00000000 08:01 1 /zv/missing/libapp.so",
      "20000000-20010000 r-xp 00000000 08:01 2 /zv/missing/libc.so",
      "20010000-20011000 r--p 00010000 08:01 2 /zv/missing/libc.so",
      "30000000-30010000 r-xp 00000000 00:00 0 [vdso]",
      "bf000000-bf100000 rw-p 00000000 00:00 0 [stack]",
  });
  // Traced by first appearance: libc, then libapp. Frames 2, 6 and 7 repeat a path already listed,
  // frame 6 through a different mapping, so duplicates are judged by path. The frame without a
  // mapping, the unnamed mapping and [vdso] give no line.
  frame_list* frames =
      frames_of(0, maps,
                {{map_at(maps, 0x20000000), 1, 0, nullptr, 0},
                 {map_at(maps, 0x10000000), 2, 0, nullptr, 0},
                 {map_at(maps, 0x20000000), 3, 0, nullptr, 0},
                 {nullptr, 4, 0, nullptr, 0},
                 {map_at(maps, 0x00100000), 5, 0, nullptr, 0},
                 {map_at(maps, 0x30000000), 6, 0, nullptr, 0},
                 {map_at(maps, 0x20010000), 7, 0, nullptr, 0},  // another mapping, same path
                 {map_at(maps, 0x10000000), 8, 0, nullptr, 0}});
  target_thread t = thread_with(frames);
  target_process process{};
  process.maps = maps;
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  // The process points at the local info, so rewriting info in place is enough to give the writer
  // a new fault in each case.
  process.siginfo = &info;

  // The expected paths start with the fault mapping when it has a name, even one like [stack] that
  // is not a library. 0x00100008 falls in the unnamed mapping and address 0 in none, so those
  // cases list the backtrace's libraries alone.
  struct fault_case {
    const char* why;
    int signo;
    int code;
    uint32_t addr;
    std::vector<std::string> paths;
  } cases[] = {
      {"stack fault first",
       SIGSEGV,
       2,
       0xbf0ffff0,
       {"[stack]", "/zv/missing/libc.so", "/zv/missing/libapp.so"}},
      {"fault mapping in the backtrace, listed once",
       SIGSEGV,
       1,
       0x10000004,
       {"/zv/missing/libapp.so", "/zv/missing/libc.so"}},
      {"unnamed fault mapping",
       SIGBUS,
       2,
       0x00100008,
       {"/zv/missing/libc.so", "/zv/missing/libapp.so"}},
      {"fault address 0", SIGSEGV, 1, 0, {"/zv/missing/libc.so", "/zv/missing/libapp.so"}},
      {"no fault address", SIGABRT, -6, 0, {"/zv/missing/libc.so", "/zv/missing/libapp.so"}},
      {"sent segv", SIGSEGV, 0, 0, {"/zv/missing/libc.so", "/zv/missing/libapp.so"}},
  };
  for (const fault_case& c : cases) {
    memset(&info, 0, sizeof(info));
    info.si_signo = c.signo;
    info.si_code = c.code;
    // On Linux si_addr and si_pid share storage in siginfo_t, so only the member that fits the
    // code may be set. The pid is chosen to lie inside libapp's range, 10000000-10010000: a writer
    // reading it as an address would put libapp first, while the table expects libc first.
    if (c.code > 0)
      info.si_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(c.addr));
    else
      info.si_pid = 0x10000004;  // never mistaken for an address
    int rc = -1;
    std::string text = capture_writer([&](int fd) { return write_thread_build_ids(fd, &process, &t, 0); }, &rc);
    EXPECT_EQ(rc, 0) << c.why;
    EXPECT_EQ(build_id_paths(text), c.paths) << c.why << "\n" << text;
  }

  // One library only: exactly one line after the fault mapping's.
  frame_list* one = frames_of(
      0, maps,
      {{map_at(maps, 0x10000000), 1, 0, nullptr, 0}, {map_at(maps, 0x10000000), 2, 0, nullptr, 0}});
  target_thread t1 = thread_with(one);
  // The last table case left a pid in the shared storage, so the structure is cleared before it
  // describes a new fault.
  memset(&info, 0, sizeof(info));
  info.si_signo = SIGSEGV;
  info.si_code = 1;
  info.si_addr = reinterpret_cast<void*>(0xbf000010);
  int rc = -1;
  std::string text = capture_writer([&](int fd) { return write_thread_build_ids(fd, &process, &t1, 0); }, &rc);
  EXPECT_EQ(build_id_paths(text), (std::vector<std::string>{"[stack]", "/zv/missing/libapp.so"}));
}

TEST(BuildIds, NothingToListStillWritesTheHeadingAndEmptyLine) {
  map_list* maps = maps_from_lines({});
  frame_list* frames = frames_of(0, maps, {{nullptr, 1, 0, nullptr, 0}});
  target_thread t = thread_with(frames);
  // siginfo stays null here, so the writer has to manage without any signal information as well as
  // without a mapped frame.
  target_process process{};
  process.maps = maps;
  int rc = -1;
  EXPECT_EQ(capture_writer([&](int fd) { return write_thread_build_ids(fd, &process, &t, 1); }, &rc),
            "build id:\n\n");
  EXPECT_EQ(rc, 0);
}

}  // namespace

namespace {

// The three writers over literal gathered data: nothing but the data
// decides the text.
frame_data literal_frame(uint32_t index, uint32_t rel_pc, const char* location,
                         uint32_t image_start_offset, const char* function, uint32_t offset) {
  frame_data f{};
  f.index = index;
  f.pc = rel_pc;
  // pc and rel_pc get the same value because the line prints rel_pc; the formatter test further
  // down leaves pc at zero and expects the same kind of text.
  f.rel_pc = rel_pc;
  f.image_start_offset = image_start_offset;
  // The field is a pointer to non-const char, but the callers pass string literals, so nothing may
  // write through it or free it.
  f.function_name = const_cast<char*>(function);
  f.function_offset = offset;
  snprintf(f.location, sizeof(f.location), "%s", location);
  return f;
}

TEST(GatheredText, BacktraceLinesFromLiteralFrames) {
  SKIP_UNLESS_I386_TEXT();
  struct Case {
    frame_data frame;
    const char* line;
  } cases[] = {
      {literal_frame(0, 0x1234, "<unknown>", 0, nullptr, 0), "    #00 pc 00001234  <unknown>\n"},
      {literal_frame(1, 0x10, "/system/lib/libc.so", 0, "abort", 0),
       "    #01 pc 00000010  /system/lib/libc.so (abort)\n"},
      {literal_frame(2, 0x2f, "/data/app/base.apk!libx.so", 0x3000, "f", 7),
       "    #02 pc 0000002f  /data/app/base.apk!libx.so (offset 0x3000) (f+7)\n"},
      {literal_frame(123, 0xdeadbeef, "<anonymous:30000000>", 0, "a\nb", 1),
       "    #123 pc deadbeef  <anonymous:30000000> (a\\nb+1)\n"},
  };
  // The last row holds a real newline in the function name. It must be printed as a backslash and
  // an n, or one frame would spread over two lines.
  for (const Case& c : cases) {
    int rc = -1;
    EXPECT_EQ(capture_writer([&](int fd) { return write_backtrace(fd, &c.frame, 1); }, &rc),
              std::string("backtrace:\n") + c.line + "\n");
    EXPECT_EQ(rc, 0);
  }
  int rc = -1;
  EXPECT_EQ(capture_writer([&](int fd) { return write_backtrace(fd, nullptr, 0); }, &rc),
            "backtrace:\n\n");
}

// The lines are built without the C library's formatter; its text of the
// line's format is the oracle, at the widest index, offsets and addresses
// and at the longest location.
TEST(GatheredText, BacktraceLinesAreTheFormattersText) {
  // With its terminating NUL this fills the location array exactly, so the copy below is not cut.
  const std::string long_location(FRAME_LOCATION_MAX - 1, 'L');
  const std::string long_name = std::string(400, 'n') + "\t\\";
  // All bits set at either address width, which gives the longest hexadecimal and decimal texts.
  const target_addr top = ~static_cast<target_addr>(0);
  struct Case {
    uint32_t index;
    target_addr rel_pc, image_start_offset, function_offset;
    const char* location;
    const char* function;
    const char* escaped;  // the function's text on the line
  } cases[] = {
      {0, 0, 0, 0, "<unknown>", nullptr, nullptr},
      {9, 0x10, 1, 1, "/system/lib/libc.so", "abort", "abort"},
      {99, top, top, top, long_location.c_str(), long_name.c_str(), nullptr},
      {100, 0xabc, 0x123000, 0, "/data/app/base.apk!libx.so", "f\x01", "f\\x01"},
      {UINT32_MAX, top, 0, 5, long_location.c_str(), "", ""},
  };
  // The tab and the backslash each grow to two characters, so the 402-character name becomes 404
  // on the line. The row with the long name leaves its escaped field null to select this text.
  const std::string long_escaped = std::string(400, 'n') + "\\t\\\\";
  for (const Case& c : cases) {
    frame_data f{};
    f.index = c.index;
    f.rel_pc = c.rel_pc;
    f.image_start_offset = c.image_start_offset;
    f.function_name = const_cast<char*>(c.function);
    f.function_offset = c.function_offset;
    snprintf(f.location, sizeof(f.location), "%s", c.location);
    char offset[64] = "";
    if (c.image_start_offset != 0) {
      snprintf(offset, sizeof(offset), " (offset 0x%llx)",
               static_cast<unsigned long long>(c.image_start_offset));
    }
    std::string function;
    // A null name leaves the parentheses out, an empty one does not: the last row expects " (+5)".
    if (c.function != nullptr) {
      const char* escaped = c.escaped != nullptr ? c.escaped : long_escaped.c_str();
      char text[1024];
      if (c.function_offset != 0) {
        snprintf(text, sizeof(text), " (%s+%zu)", escaped, static_cast<size_t>(c.function_offset));
      } else {
        snprintf(text, sizeof(text), " (%s)", escaped);
      }
      function = text;
    }
    // The oracle holds only while the whole line fits. Apart from the location it takes up to 486
    // bytes with 64-bit addresses, so a much larger FRAME_LOCATION_MAX needs a larger buffer here,
    // or snprintf would cut the expected text.
    char line[1024];
    snprintf(line, sizeof(line), "    #%02zu pc %0*llx  %s%s%s\n", static_cast<size_t>(c.index),
             static_cast<int>(TARGET_ADDR_HEX_DIGITS), static_cast<unsigned long long>(c.rel_pc),
             c.location, offset, function.c_str());
    int rc = -1;
    EXPECT_EQ(capture_writer([&](int fd) { return write_backtrace(fd, &f, 1); }, &rc),
              std::string("backtrace:\n") + line + "\n")
        << c.index;
    EXPECT_EQ(rc, 0);
  }
}

TEST(GatheredText, StackLinesFromLiteralWords) {
  SKIP_UNLESS_I386_TEXT();
  char notes[] = "  [stack]  /lib/x.so (g+4)";
  // The last two numbers of a line are the start and length of its annotation in notes: "
  // [stack]" is bytes 0 to 8, and "  /lib/x.so (g+4)" is the 17 bytes from 9. Length 0 adds
  // nothing, not even trailing spaces. A gap line prints dots whatever its other fields hold, and
  // label 100 widens its line instead of being cut.
  stack_line lines[] = {
      {STACK_LABEL_NONE, 0xbfff0000, 0x00000001, 0, 9},
      {STACK_LABEL_GAP, 0, 0, 0, 0},
      {0, 0xbfff0040, 0x08048010, 9, 17},
      {100, 0xbfff0044, 0xffffffff, 0, 0},
  };
  stack_data stack{};
  stack.lines = lines;
  stack.count = 4;
  stack.notes = notes;
  stack.notes_used = sizeof(notes) - 1;
  int rc = -1;
  EXPECT_EQ(capture_writer([&](int fd) { return write_stack(fd, &stack); }, &rc),
            "stack:\n"
            "         bfff0000  00000001  [stack]\n"
            "         ........  ........\n"
            "    #00  bfff0040  08048010  /lib/x.so (g+4)\n"
            "    #100  bfff0044  ffffffff\n"
            "\n");
  EXPECT_EQ(rc, 0);
}

// A long annotation is cut so that the line with its newline is
// STACK_LINE_SIZE - 1 bytes, and a NUL ends the text as it ends a C
// string; snprintf of the line's format is the oracle, at either width.
TEST(GatheredText, StackLinesAreCutLikeTheFormattersText) {
  const int digits = static_cast<int>(TARGET_ADDR_HEX_DIGITS);
  char head[64];
  snprintf(head, sizeof(head), "    #%02d  %0*llx  %0*llx", 7, digits, 0x1234ull, digits, 0xabcdull);
  const size_t head_length = strlen(head);
  // Two bytes are set aside, for the newline and the NUL. With eight-digit addresses the head is
  // 27 bytes, so the annotation may take STACK_LINE_SIZE - 29.
  const size_t room = STACK_LINE_SIZE - 2 - head_length;
  // The two NUL cases differ in what comes first. In "  x", NUL, "y" the text ends at the NUL,
  // before the newline is reached, so none is expected. In the last case the NUL sits just behind
  // the room, the cut comes before it, and the line keeps its newline.
  struct Case {
    std::string note;
    std::string line;
  } cases[] = {
      {std::string(room, 'a'), head + std::string(room, 'a') + "\n"},
      {std::string(room - 1, 'b'), head + std::string(room - 1, 'b') + "\n"},
      {std::string(room + 300, 'c'), head + std::string(room, 'c') + "\n"},
      {std::string("  x") + '\0' + "y", head + std::string("  x")},
      {std::string(room, 'd') + '\0', head + std::string(room, 'd') + "\n"},
  };
  for (const Case& c : cases) {
    std::string notes = c.note;
    // The length comes from size(), which counts past an embedded NUL; strlen would hide the bytes
    // behind it from the writer.
    stack_line line = {7, 0x1234, 0xabcd, 0, static_cast<uint32_t>(notes.size())};
    stack_data stack{};
    stack.lines = &line;
    stack.count = 1;
    stack.notes = &notes[0];
    stack.notes_used = static_cast<uint32_t>(notes.size());
    int rc = -1;
    // This call writes bare lines, so the expected text has neither the "stack:" heading nor the
    // closing empty line.
    EXPECT_EQ(capture_writer([&](int fd) { return write_stack_lines(fd, &stack, 0, 1); }, &rc), c.line)
        << c.note.size();
    EXPECT_EQ(rc, 0);
  }
}

TEST(GatheredText, MemoryNearFromLiteralBytes) {
  SKIP_UNLESS_I386_TEXT();
  memory_near_data near{};
  near.count = 1;
  memory_near_block& b = near.blocks[0];
  b.reg = 0;  // the first of the near list
  b.start = 0x10000;
  b.skip = 4;   // the first word unreadable
  b.count = 8;  // two words, then nothing
  // The bytes start at the first readable address, 0x10004, and not at the block's start, so the
  // skipped word takes no room in the array. Words are printed as little-endian values: "ABCD",
  // bytes 41 42 43 44, reads 44434241, while the text column keeps memory order. Skip 4 plus count
  // 8 covers 12 bytes, so the fourth word is dashes again.
  memcpy(b.bytes, "ABCD\x01\x02\x03\x04", 8);
  int rc = -1;
  std::string text = capture_writer([&](int fd) { return write_memory_near(fd, &near); }, &rc);
  EXPECT_EQ(rc, 0);
  std::string expected = std::string("memory near ") + arch_desc_own()->near[0].name + ":\n" +
                         "    00010000 -------- 44434241 04030201 --------  ....ABCD........\n";
  // The window is printed in full even where nothing could be read: each further 16 bytes give a
  // line of dashes and dots, the next one at 00010010.
  for (uint32_t line = 16; line < MEMORY_NEAR_WINDOW; line += 16) {
    char text_line[80];
    snprintf(text_line, sizeof(text_line),
             "    %08x -------- -------- -------- --------  ................\n", 0x10000 + line);
    expected += text_line;
  }
  EXPECT_EQ(text, expected + "\n");
}

TEST(GatheredText, BuildIdSectionFromLiteralLines) {
  // Zeroed fields carry meaning in the text: the second entry sets no modification time and is
  // expected to say "LastModified: unknown". The first entry has a failed step, so the step and
  // its errno take the place of size and time.
  file_identity lines[2] = {};
  lines[0].path = "[stack]";
  lines[0].failed_step = FILE_IDENTITY_OPEN;
  lines[0].error = ENOENT;
  lines[1].path = "/system/lib/libc.so";
  lines[1].build_id_size = 2;
  lines[1].build_id[0] = 0xbe;
  lines[1].build_id[1] = 0xef;
  lines[1].examined = 1;
  lines[1].size = 12;
  struct Case {
    build_id_data data;
    std::string text;
  } cases[] = {
      {{nullptr, 0, nullptr, nullptr}, "build id:\n\n"},
      {{lines, 2, nullptr, nullptr},
       "build id:\n"
       "    [stack] (BuildId: unknown. OPEN error: errno = 2, errmsg = " +
           std::string(strerror(ENOENT)) +
           ")\n"
           "    /system/lib/libc.so (BuildId: beef. FileSize: 12. LastModified: unknown)\n\n"},
  };
  // The error message in the expected text comes from strerror, because its wording belongs to the
  // C library in use.
  for (const Case& c : cases) {
    int rc = -1;
    EXPECT_EQ(capture_writer([&](int fd) { return write_build_ids(fd, &c.data); }, &rc), c.text);
    EXPECT_EQ(rc, 0);
  }
}

}  // namespace
