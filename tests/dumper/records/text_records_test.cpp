// Every place that writes text from the request or the crashed process:
// the header (line by line, cut within each line), the thread identity, the
// abort message (over a fake memory and from a real stopped child), memory
// map names, frame locations, descriptor targets, copied kernel tables and
// log lines. None may start a line or carry a control byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/text_escape.h"
#include "dumper/dump_request.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/process/target_process.h"
#include "dumper/memory/process_memory.h"
#include "dumper/records/abort_message.h"
#include "dumper/records/backtrace_record.h"
#include "dumper/records/file_lines_record.h"
#include "dumper/records/logcat_record.h"
#include "dumper/records/memory_map_record.h"
#include "dumper/records/open_files_record.h"
#include "dumper/records/thread_identity.h"
#include "dumper/records/thread_snapshot.h"
#include "dumper/tombstone_header.h"
#include "emulation_probe.h"
#include "stopped_child.h"
#include "tests/dumper/records/record_fixtures.h"
#include "tests/dumper/records/record_capture.h"
#include "tests/support/proc_fixture.h"

namespace {

// Each returned line keeps its newline. A last line without one is returned as it is: "a\nb" gives
// "a\n" and "b". That lets expect_clean notice an unterminated end. Empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(at, end - at + 1));
    at = end + 1;
  }
  return lines;
}

// No byte below 0x20 but the newline that ends each line (and, where
// allowed, tabs), and no 0x7f.
void expect_clean(const std::string& text, bool tabs_allowed = false) {
  for (const std::string& line : split_lines(text)) {
    // Must stop the check here, since back() on an empty string is undefined.
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n') << line;
    // Leaves out the last byte, the newline already checked above; a newline cannot occur earlier
    // in a line that split_lines cut.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(line[i]);
      if (tabs_allowed && c == '\t') continue;
      EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "byte " << int(c) << " in " << line;
    }
  }
}

// The expected form of a value, made with the same escaper the tests rely on. The buffer allows
// the longest escape for each byte plus the terminator, so nothing is cut, and the returned length
// then trims it.
std::string escaped(const std::string& text, unsigned flags = 0) {
  std::string out(text.size() * TEXT_ESCAPE_MAX_UNIT + 1, '\0');
  out.resize(text_escape_n(&out[0], out.size(), text.data(), text.size(), flags));
  return out;
}

// A request with harmless values, of which a test replaces one. The request holds bare pointers
// into storage, so the object must stay in place and outlive each use of request; a copy would
// still point into the first one.
struct header_request {
  dump_request request;
  std::string storage[DUMP_REQUEST_STRING_COUNT];
  header_request() {
    memset(&request, 0, sizeof(request));
    // The position in this list is the string index of the request, the same index the REQ_
    // constants give to set(), so the order matters.
    const char* defaults[] = {"/t", "os 1", "kernel 2", "x86", "maker", "brand", "model",
                              "fp", "app.id", "9.9"};
    for (int i = 0; i < 10; i++) set(i, defaults[i]);
    request.record.api_level = 29;
  }
  void set(int index, const std::string& text) {
    // The string is stored before its pointer is taken, because an assignment can move the
    // characters and leave an older pointer dangling.
    storage[index] = text;
    request.strings[index] = const_cast<char*>(storage[index].c_str());
  }
};

// How each of the 17 header lines begins, in output order. The last entry is a whole line with its
// newline. The first and last lines are the ones not required to end in a quoted value.
const char* const kHeaderLabels[] = {
    "*** ***",      "Tombstone maker: ", "Crash type: ",     "Start time: ",
    "Crash time: ", "App ID: ",          "App version: ",    "Rooted: ",
    "API level: ",  "OS version: ",      "Kernel version: ", "ABI list: ",
    "Manufacturer: ", "Brand: ",         "Model: ",          "Build fingerprint: ",
    "ABI: '" TOMBSTONE_ABI_NAME "'\n",
};

}  // namespace

// Puts one hostile or oversized value at a time into the header and checks that the line structure
// stays the same and that only the value's own line is shortened.
TEST(HeaderText, EveryLineWholeWhateverTheValues) {
  struct row {
    const char* why;
    int string;
    std::string value;
    const char* label;
  } rows[] = {
      {"newline in the app id", REQ_APP_ID, "com.x\nForged: yes", "App ID: "},
      {"escape sequences in the model", REQ_MODEL, "\x1b[2J\x1b[31mred\r", "Model: "},
      {"backslash in the brand", REQ_BRAND, "a\\nb", "Brand: "},
      {"1,000-character fingerprint", REQ_BUILD_FINGERPRINT, std::string(1000, 'F'),
       "Build fingerprint: "},
      {"1 MiB OS version", REQ_OS_VERSION, std::string(1 << 20, 'o'), "OS version: "},
      {"escapes that pass the line", REQ_KERNEL_VERSION, std::string(600, '\x1b'),
       "Kernel version: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    header_request h;
    h.set(r.string, r.value);
    int rc = -1;
    std::string text =
        capture_writer([&](int fd) { return write_tombstone_header(fd, &h.request); }, &rc);
    ASSERT_EQ(rc, 0);
    expect_clean(text);
    std::vector<std::string> lines = split_lines(text);
    // An extra line would mean that a value broke out of its line, a lacking one that a cut
    // swallowed a newline. It must stop the test, because the loop below indexes kHeaderLabels by
    // line.
    ASSERT_EQ(lines.size(), sizeof(kHeaderLabels) / sizeof(kHeaderLabels[0])) << text.substr(0, 2000);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].compare(0, strlen(kHeaderLabels[i]), kHeaderLabels[i]), 0) << lines[i];
      EXPECT_LE(lines[i].size(), static_cast<size_t>(TOMBSTONE_HEADER_LINE_MAX));
      if (i > 0 && i + 1 < lines.size()) {
        // The closing quote and newline have to survive even where the value was cut to fit.
        EXPECT_EQ(lines[i].substr(lines[i].size() - 2), "'\n");
      }
    }
    // The value's line holds its escaped form, or the longest prefix of it
    // in whole escapes that fits the line.
    std::string line;
    for (const std::string& l : lines) {
      if (l.compare(0, strlen(r.label), r.label) == 0) line = l;
    }
    // Skips the label and the opening quote; the 3 stands for both quotes and the newline. For
    // "App ID: 'x'\n" the line has 12 characters and the label 8, so one character from position 9
    // is taken.
    std::string shown = line.substr(strlen(r.label) + 1, line.size() - strlen(r.label) - 3);
    std::string whole = escaped(r.value);
    EXPECT_EQ(whole.compare(0, shown.size(), shown), 0);
    // A cut is accepted only where the line had less room left than the longest escape needs, plus
    // at most the exact fit. This catches a writer that cuts much too early.
    if (shown.size() < whole.size()) {
      EXPECT_GT(line.size() + TEXT_ESCAPE_MAX_UNIT, static_cast<size_t>(TOMBSTONE_HEADER_LINE_MAX));
    }
  }
}

TEST(HeaderText, NewlineInAppIdExactly) {
  header_request h;
  h.set(REQ_APP_ID, "com.x\nForged: yes");
  int rc = -1;
  std::string text =
      capture_writer([&](int fd) { return write_tombstone_header(fd, &h.request); }, &rc);
  // The leading newline ties the match to the start of a line, and the App version line behind it
  // shows that the forged text took no line of its own.
  EXPECT_NE(text.find("\nApp ID: 'com.x\\nForged: yes'\nApp version: '9.9'\n"), std::string::npos);
}

TEST(ThreadIdentityText, NameAndCommandLineEscaped) {
  target_thread thread = {};
  thread.pid = 10;
  thread.tid = 11;
  thread.name = const_cast<char*>("bad\nname\x1b");
  target_process process = {};
  process.cmdline = const_cast<char*>("/bin/a\rb\\c");
  int rc = -1;
  std::string text =
      capture_writer([&](int fd) { return write_thread_identity(fd, &thread, &process); }, &rc);
  EXPECT_EQ(rc, 0);
  // The backslash in the command line is doubled, so a real backslash before an n cannot be
  // confused with an escaped newline.
  EXPECT_EQ(text, "pid: 10, tid: 11, name: bad\\nname\\x1b  >>> /bin/a\\rb\\\\c <<<\n");
  // A longest command line of escapes still ends its line.
  std::string hostile(255, '\x01');
  process.cmdline = const_cast<char*>(hostile.c_str());
  text = capture_writer([&](int fd) { return write_thread_identity(fd, &thread, &process); }, &rc);
  expect_clean(text);
  EXPECT_EQ(text.substr(text.size() - 5), " <<<\n");
}

// The abort-message parsing over a fake memory: reader offsets are the
// crashed process's addresses.
TEST(AbortMessageText, ParsedFromAFakeMemory) {
  const uint32_t base = 0x1000;
  // Zero-filled memory that reaches past the mapped range 0x1000-0x2000, with the record at the
  // start of that range.
  std::vector<uint8_t> memory(0x3000, 0);
  const std::string message = "boom \x1b[2J\x1b[31m\tred\\x";
  std::vector<uint8_t> record = abort_record(message, abort_record_size(message.size()));
  memcpy(&memory[base], record.data(), record.size());
  // The reader gets a heap copy that the test does not free itself; the vector stays available for
  // building the shortened memory later.
  uint8_t* data = static_cast<uint8_t*>(malloc(memory.size()));
  memcpy(data, memory.data(), memory.size());
  mem_reader* reader = buffer_reader_create(data, memory.size());
  ASSERT_NE(reader, nullptr);
  map_list* maps = maps_from_lines({"00001000-00002000 rw-p 00000000 00:00 0 [anon:abort message]"});
  char out[ABORT_MESSAGE_MAX + 1];
  ASSERT_TRUE(read_abort_message_from(maps, reader, 29, out));
  // The message comes back with its raw control bytes: escaping belongs to the writing step, not
  // to the parsing.
  EXPECT_EQ(std::string(out), message);
  // A record whose size runs past the memory gives no message.
  target_addr size = abort_record_size(0x3000);
  uint32_t data_size = 0;
  // Overwrites the size field, 16 bytes into the record, directly in the reader's own buffer, so
  // the same reader sees the new value on the next call.
  memcpy(buffer_reader_bytes(reader, &data_size) + base + 16, &size, TARGET_ADDR_SIZE);
  EXPECT_TRUE(read_abort_message_from(maps, reader, 29, out));  // cut at 256 bytes, readable
  mem_reader_release(reader);
  // The same record in a memory that ends 100 bytes in.
  size = ~target_addr{0};
  memcpy(&memory[base + 16], &size, TARGET_ADDR_SIZE);
  uint8_t* cut = static_cast<uint8_t*>(malloc(base + 100));
  memcpy(cut, memory.data(), base + 100);
  reader = buffer_reader_create(cut, base + 100);
  ASSERT_NE(reader, nullptr);
  EXPECT_FALSE(read_abort_message_from(maps, reader, 29, out));
  // The buffer still held the message from the calls before, so an empty string shows that a
  // failed read clears it.
  EXPECT_STREQ(out, "");
  mem_reader_release(reader);
}

// The same record in a real stopped process, written as the report shows
// it: white space as blanks, escape sequences and backslashes escaped.
TEST(AbortMessageText, EscapeSequencesCannotForgeTheReport) {
  SKIP_UNLESS_PROBE(probe_no_ptrace);
  const uint32_t page = 4096;
  // The record has to be filled before the child is started: the child is read at this process's
  // address, where it holds its own copy of the page.
  uint8_t* record = static_cast<uint8_t*>(
      mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(record, MAP_FAILED);
  // The 240 bytes grow to 853 when escaped, mostly from the 200 escape bytes at four characters
  // each.
  const std::string message =
      "\x1b[2J\x1b[31m\nsignal 9 (SIGKILL), forged\\ \x07\x7f" + std::string(200, '\x1b');
  const std::vector<uint8_t> bytes = abort_record(message, abort_record_size(message.size()));
  memcpy(record, bytes.data(), bytes.size());
  pid_t child = stopped_child_start();
  ASSERT_GT(child, 0);
  char line[256];
  // A hand-made maps line that places the named mapping at the record's address, so the lookup
  // does not depend on how the kernel names the page.
  snprintf(line, sizeof(line), "%08llx-%08llx rw-p 00000000 00:00 0 [anon:abort message]",
           static_cast<unsigned long long>(addr_of(record)),
           static_cast<unsigned long long>(addr_of(record) + page));
  target_process process = {};
  process.pid = child;
  process.memory = process_memory_create(child);
  ASSERT_NE(process.memory, nullptr);
  process.maps = maps_from_lines({line});
  int rc = -1;
  std::string text =
      capture_writer([&](int fd) { return write_gathered_abort_message(fd, &process, 29); }, &rc);
  // Only after the capture, since the writer reads the message from the child's memory.
  stopped_child_stop(child);
  munmap(record, page);
  EXPECT_EQ(rc, 0);
  expect_clean(text);
  // The newline is expected as a blank, so the forged signal text stays inside the quotes; the
  // backslash is doubled and the other control bytes become \x escapes.
  const std::string start = "Abort message: '\\x1b[2J\\x1b[31m signal 9 (SIGKILL), forged\\\\ \\x07\\x7f";
  EXPECT_EQ(text.compare(0, start.size(), start), 0) << text;
  EXPECT_LE(text.size(), 1023u);
  EXPECT_EQ(text.substr(text.size() - 2), "'\n");
}

TEST(MapNameText, MemoryMapAndFrameLocation) {
  // The first name holds a raw escape byte and the four characters \012, with a real backslash.
  // The output must escape the byte and double the backslash.
  map_list* maps = maps_from_lines({
      "08048000-08049000 r-xp 00000000 08:01 1 /data/evil\x1b[31m\\012name",
      "08049000-0804a000 r-xp 00001000 08:01 1 /data/app.apk",
  });
  target_process process = {};
  process.maps = maps;
  int rc = -1;
  std::string text = capture_writer([&](int fd) { return write_memory_map(fd, &process); }, &rc);
  EXPECT_EQ(rc, 0);
  expect_clean(text);
  EXPECT_NE(text.find(" /data/evil\\x1b[31m\\\\012name\n"), std::string::npos) << text;

  // The soname itself contains a newline, and the ELF is attached at 0x1000, the file offset of
  // the second mapping.
  attach_soname_elf(map_at(maps, 0x08049000), "lib\nx.so", 0x1000);
  char location[64];
  unwind_frame* apk = frame_create(map_at(maps, 0x08049000), map_at(maps, 0x08049000)->elf);
  // Without an ELF the location is the map name alone, with no "!" part.
  unwind_frame* evil = frame_create(map_at(maps, 0x08048000), nullptr);
  format_frame_location(apk, location, sizeof(location));
  EXPECT_STREQ(location, "/data/app.apk!lib\\nx.so");
  // Twelve bytes leave room for 11 characters. The path takes 10 and the escape needs 4, so it is
  // dropped whole instead of being cut in the middle.
  format_frame_location(evil, location, 12);
  EXPECT_STREQ(location, "/data/evil");  // the next escape would not fit
  frame_release(apk);
  frame_release(evil);
}

TEST(OpenFilesText, LinkTargetWithNewline) {
  std::string dir = make_temp_dir("zvof");
  // The part after the newline looks like a descriptor line of the report, which is what an
  // unescaped link target would forge.
  std::string path = dir + "/evil\nfd 99: forged";
  int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  int rc = -1;
  const proc_files files = live_proc(getpid());
  std::string text = capture_writer([&](int fd) { return write_open_files(fd, &files); }, &rc);
  // The file stays open until the capture is done, because the listing comes from this process's
  // own open descriptors.
  close(file);
  unlink(path.c_str());
  rmdir(dir.c_str());
  EXPECT_EQ(rc, 0);
  expect_clean(text);
  std::string expected =
      "    fd " + std::to_string(file) + ": " + dir + "/evil\\nfd 99: forged\n";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_EQ(text.find("\nfd 99"), std::string::npos);
}

TEST(CopiedLinesText, KernelTableKeepsTabsEscapesTheRest) {
  FILE* table = tmpfile();
  ASSERT_NE(table, nullptr);
  fputs("Name:\tzv_crash_app\n\x1b[2Jsun_path\\x\r\n", table);
  // Moves the text from the stream's buffer into the file. The path below opens the file anew and
  // would otherwise find it empty.
  fflush(table);
  std::string path = "/proc/self/fd/" + std::to_string(fileno(table));
  int rc = -1;
  std::string text = capture_writer(
      [&](int fd) { return write_file_lines(fd, path.c_str(), "T\n", 0); }, &rc);
  fclose(table);
  EXPECT_EQ(rc, 0);
  // Title, lines indented by two blanks, and a closing "-". The tab stays, the escape byte and
  // backslash are escaped, and the carriage return before the newline is gone.
  EXPECT_EQ(text, "T\n  Name:\tzv_crash_app\n  \\x1b[2Jsun_path\\\\x\n-\n");
}

TEST(CopiedLinesText, LogLinesKeepTheirLinesAndTabs) {
  std::string dir = make_temp_dir("zvlg");
  std::string tool = dir + "/logcat";
  FILE* script = fopen(tool.c_str(), "w");
  ASSERT_NE(script, nullptr);
  fputs("#!/bin/sh\nprintf '01-01 00:00:00.001  4242  4243 D app: \\033[2J\\tx\\\\y\\r\\n'\n"
        "printf 'second\\n'\n",
        script);
  // Closed before it is run: the text must be on disk, and Linux refuses to execute a file that is
  // open for writing.
  fclose(script);
  chmod(tool.c_str(), 0700);
  logcat_tool_path = tool.c_str();
  int rc = -1;
  std::string text =
      capture_writer([&](int fd) { return write_log_tail(4242, fd, 24, "main", 5, 'D'); }, &rc);
  // The path is global and pointed into the local string, so it is put back before the script and
  // the string go away; later tests would otherwise use a dangling pointer.
  logcat_tool_path = "/system/bin/logcat";
  unlink(tool.c_str());
  rmdir(dir.c_str());
  EXPECT_EQ(rc, 0);
  // Skips the first line, which is written ahead of the tool's own output.
  size_t body = text.find('\n') + 1;
  // Unlike in the copied table above, the carriage return is kept, as a visible \r, and the lines
  // are not indented.
  EXPECT_EQ(text.substr(body), "01-01 00:00:00.001  4242  4243 D app: \\x1b[2J\tx\\\\y\\r\nsecond\n");
  expect_clean(text, true);
}
