// The 64-bit request as other crash handlers write it: every field at its
// wire offset in a hand-built record, the header checks (magic, machine,
// size) that refuse a record of another ABI before any string is read, the
// crashed thread's registers from the gregs, and the dumper's exit status 1
// with nothing written for a refused record.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "dumper/dump_request.h"
#include "dumper/memory/target_regs.h"

namespace {

const char* const kStrings[] = {"/tmp/t", "os",  "kernel", "x86_64", "maker", "brand",
                                "model",  "fp",  "app",    "1.0",    "Render"};

void put(std::string* bytes, size_t offset, const void* data, size_t size) {
  memcpy(&(*bytes)[offset], data, size);
}
template <typename T>
void put_value(std::string* bytes, size_t offset, T value) {
  put(bytes, offset, &value, sizeof(value));
}

// The record by its wire offsets alone, not through the declaration.
std::string wire_record(uint16_t machine = 62, uint16_t size = 528, const char* magic = "ZV64") {
  std::string bytes(528, '\0');
  put(&bytes, 0, magic, 4);
  put_value<uint16_t>(&bytes, 4, machine);
  put_value<uint16_t>(&bytes, 6, size);
  put_value<int32_t>(&bytes, 8, 4321);   // crashed tid
  put_value<int32_t>(&bytes, 12, 4300);  // pid
  put_value<int32_t>(&bytes, 16, SIGSEGV);
  put_value<uint64_t>(&bytes, 32, 0x00007f0012345678ull);  // si_addr
  for (int i = 0; i < 23; i++) put_value<uint64_t>(&bytes, 144 + 8 * i, 0xab00000000000000ull + i);
  put_value<int64_t>(&bytes, 424, 1700000000123456LL);
  put_value<int64_t>(&bytes, 432, 1699999990000000LL);
  put_value<int32_t>(&bytes, 440, 33);
  put_value<int32_t>(&bytes, 444, -12600);
  put_value<uint32_t>(&bytes, 448, 10);
  put_value<uint32_t>(&bytes, 452, 20);
  put_value<uint32_t>(&bytes, 456, 30);
  for (int i = 0; i < 5; i++) put_value<int32_t>(&bytes, 460 + 4 * i, i + 1);
  put_value<int32_t>(&bytes, 480, 64);
  for (int i = 0; i < DUMP_REQUEST_STRING_COUNT; i++) {
    put_value<uint32_t>(&bytes, 484 + 4 * i, static_cast<uint32_t>(strlen(kStrings[i])));
  }
  return bytes;
}

std::string strings_bytes() {
  std::string out;
  for (const char* s : kStrings) out += s;
  return out;
}

// Writes bytes into a fresh pipe, closes it, and reads a request from it;
// *rest gets how many bytes the read left in the pipe.
int read_from(const std::string& bytes, dump_request* request, size_t* rest) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  close(fds[1]);
  int rc = read_dump_request(fds[0], request);
  char buffer[4096];
  ssize_t n;
  *rest = 0;
  while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) *rest += static_cast<size_t>(n);
  close(fds[0]);
  return rc;
}

dump_request g_read;

}  // namespace

TEST(DumpRequest64, EveryFieldAtItsWireOffset) {
  size_t rest = 0;
  ASSERT_EQ(read_from(wire_record() + strings_bytes(), &g_read, &rest), 0);
  EXPECT_EQ(rest, 0u);
  const dump_request_record& r = g_read.record;
  EXPECT_EQ(r.crashed_tid, 4321);
  EXPECT_EQ(r.pid, 4300);
  siginfo_t info;
  memcpy(&info, r.siginfo, sizeof(info));
  EXPECT_EQ(info.si_signo, SIGSEGV);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.si_addr), 0x00007f0012345678ull);
  EXPECT_EQ(r.crash_time_us, 1700000000123456LL);
  EXPECT_EQ(r.start_time_us, 1699999990000000LL);
  EXPECT_EQ(r.api_level, 33);
  EXPECT_EQ(r.utc_offset_sec, -12600);
  EXPECT_EQ(r.logcat_system_lines, 10u);
  EXPECT_EQ(r.logcat_events_lines, 20u);
  EXPECT_EQ(r.logcat_main_lines, 30u);
  EXPECT_EQ(r.build_id_md5, 1);
  EXPECT_EQ(r.dump_memory_map, 2);
  EXPECT_EQ(r.dump_open_files, 3);
  EXPECT_EQ(r.dump_network_info, 4);
  EXPECT_EQ(r.dump_other_threads, 5);
  EXPECT_EQ(r.other_threads_max, 64);
  for (int i = 0; i < DUMP_REQUEST_STRING_COUNT; i++) EXPECT_STREQ(g_read.strings[i], kStrings[i]);
}

// A record of another ABI, or one of this ABI whose header is damaged, is
// refused as soon as its 528 bytes are in: none of its strings is read.
TEST(DumpRequest64, HeaderOfAnotherAbiIsRefusedBeforeTheStrings) {
  struct bad_header {
    const char* what;
    const char* magic;
    uint16_t machine;
    uint16_t size;
  } cases[] = {
      {"aarch64 request", "ZV64", 183, 528},
      {"i386 machine", "ZV64", 3, 528},
      {"no machine", "ZV64", 0, 528},
      {"i386 record size", "ZV64", 62, 468},
      {"one byte short", "ZV64", 62, 527},
      {"one byte long", "ZV64", 62, 529},
      {"lower-case magic", "zv64", 62, 528},
      {"32-bit magic", "ZV32", 62, 528},
      {"no magic", "\0\0\0\0", 62, 528},
  };
  const std::string strings = strings_bytes();
  for (const bad_header& c : cases) {
    size_t rest = 0;
    EXPECT_EQ(read_from(wire_record(c.machine, c.size, c.magic) + strings, &g_read, &rest),
              ZV_ERR_BAD_DATA)
        << c.what;
    EXPECT_EQ(rest, strings.size()) << c.what;
  }
  // What an i386 crash handler sends: its tid where the magic belongs.
  std::string i386_like(468, '\0');
  put_value<int32_t>(&i386_like, 0, 4321);
  size_t rest = 0;
  EXPECT_EQ(read_from(i386_like + std::string(60, 'x'), &g_read, &rest), ZV_ERR_BAD_DATA);
  EXPECT_EQ(rest, 0u);
}

// Each x86_64 DWARF slot from its gregs index (REG_R8 = 0 ... REG_RIP = 16),
// as glibc's <sys/ucontext.h> numbers them; the slots past rip stay 0.
TEST(DumpRequest64, CrashRegistersComeFromTheGregs) {
  struct slot_greg {
    int slot;
    int greg;
  };
  const slot_greg table[] = {
      {0, REG_RAX}, {1, REG_RDX}, {2, REG_RCX},   {3, REG_RBX},   {4, REG_RSI},   {5, REG_RDI},
      {6, REG_RBP}, {7, REG_RSP}, {8, REG_R8},    {9, REG_R9},    {10, REG_R10},  {11, REG_R11},
      {12, REG_R12}, {13, REG_R13}, {14, REG_R14}, {15, REG_R15}, {16, REG_RIP},
  };
  size_t rest = 0;
  ASSERT_EQ(read_from(wire_record() + strings_bytes(), &g_read, &rest), 0);
  target_regs regs;
  memset(&regs, 0x55, sizeof(regs));
  dump_request_crash_regs(&g_read, &regs);
  typedef std::remove_reference<decltype(regs.r[0])>::type slot_type;
  for (const slot_greg& entry : table) {
    uint64_t value = 0xab00000000000000ull + static_cast<uint64_t>(entry.greg);
    EXPECT_EQ(regs.r[entry.slot], static_cast<slot_type>(value)) << "slot " << entry.slot;
  }
  const int count = static_cast<int>(sizeof(regs.r) / sizeof(regs.r[0]));
  for (int slot = 17; slot < count; slot++) EXPECT_EQ(regs.r[slot], 0u) << "slot " << slot;
}

// The whole program: a refused record ends the run with status 1 before the
// tombstone is opened, so the file the handler made stays empty.
TEST(DumpRequest64, DumperRefusesAnotherAbiWithStatusOneAndWritesNothing) {
  char path[] = "/tmp/zv_request64_XXXXXX";
  int tombstone = mkstemp(path);
  ASSERT_GE(tombstone, 0);
  close(tombstone);
  std::string record = wire_record(183);
  std::string strings = std::string(path) + (strings_bytes().substr(strlen(kStrings[0])));
  put_value<uint32_t>(&record, 484, static_cast<uint32_t>(strlen(path)));
  put_value<int32_t>(&record, 8, getpid());
  put_value<int32_t>(&record, 12, getpid());

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(ZV_DUMPER_PATH, ZV_DUMPER_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  std::string bytes = record + strings;
  EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  unlink(path);
}
