// The 64-bit request as other crash handlers write it: every field at its
// wire offset in a hand-built record, the header checks (magic, machine,
// size) that refuse a record of another ABI before any string is read, the
// crashed thread's registers from the gregs, and the dumper's exit status 1
// with nothing written for a refused record. The same in both 64-bit
// builds: the record of the build's own machine is read, the other's refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <iterator>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "dumper/dump_request.h"
#include "dumper/memory/target_regs.h"
#include "emulation_probe.h"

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

// ELF machines: the build's own and the other 64-bit one.
constexpr uint16_t kOwnMachine = DUMP_REQUEST_OWN_MACHINE;
constexpr uint16_t kOtherMachine = kOwnMachine == 62 ? 183 : 62;

// The words of the machine context (280 bytes: arm64's 35 words; x86_64
// fills 23 of them).
constexpr int kContextWords = 35;
uint64_t context_word(int i) { return 0xab00000000000000ull + static_cast<uint64_t>(i); }

// The record by its wire offsets alone, not through the declaration.
std::string wire_record(uint16_t machine = kOwnMachine, uint16_t size = 528,
                        const char* magic = "ZV64") {
  std::string bytes(528, '\0');
  put(&bytes, 0, magic, 4);
  put_value<uint16_t>(&bytes, 4, machine);
  put_value<uint16_t>(&bytes, 6, size);
  put_value<int32_t>(&bytes, 8, 4321);   // crashed tid
  put_value<int32_t>(&bytes, 12, 4300);  // pid
  put_value<int32_t>(&bytes, 16, SIGSEGV);
  put_value<uint64_t>(&bytes, 32, 0x00007f0012345678ull);  // si_addr
  for (int i = 0; i < kContextWords; i++) put_value<uint64_t>(&bytes, 144 + 8 * i, context_word(i));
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
      {"the other 64-bit machine", "ZV64", kOtherMachine, 528},
      {"i386 machine", "ZV64", 3, 528},
      {"no machine", "ZV64", 0, 528},
      {"i386 record size", "ZV64", kOwnMachine, 468},
      {"one byte short", "ZV64", kOwnMachine, 527},
      {"one byte long", "ZV64", kOwnMachine, 529},
      {"lower-case magic", "zv64", kOwnMachine, 528},
      {"32-bit magic", "ZV32", kOwnMachine, 528},
      {"no magic", "\0\0\0\0", kOwnMachine, 528},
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

// Each DWARF slot from its word of the machine context, for the machine the
// record names, in either 64-bit build: x86_64 from the gregs index (REG_R8
// = 0 ... REG_RIP = 16), arm64 x0-x30, sp, pc, pstate from the words after
// fault_address. The C library's own headers check the table of the build's
// machine. The slots a machine does not fill stay 0, and a machine the
// build does not know fills none.
struct slot_word {
  int slot;
  int word;
};
const slot_word kX86_64Slots[] = {
    {0, 13}, {1, 12}, {2, 14}, {3, 11}, {4, 9},  {5, 8},  {6, 10}, {7, 15}, {8, 0},
    {9, 1},  {10, 2}, {11, 3}, {12, 4}, {13, 5}, {14, 6}, {15, 7}, {16, 16},
};
std::vector<slot_word> arm64_slots() {
  std::vector<slot_word> table;
  for (int x = 0; x <= 30; x++) table.push_back({x, 1 + x});
  table.push_back({31, 32});  // sp
  table.push_back({32, 33});  // pc
  table.push_back({33, 34});  // pstate
  return table;
}

#if defined(__x86_64__)
static_assert(REG_RAX == 13 && REG_RDX == 12 && REG_RCX == 14 && REG_RBX == 11 && REG_RSI == 9 &&
                  REG_RDI == 8 && REG_RBP == 10 && REG_RSP == 15 && REG_R8 == 0 && REG_R15 == 7 &&
                  REG_RIP == 16,
              "the x86_64 table is glibc's gregs numbering");
#elif defined(__aarch64__)
static_assert(offsetof(mcontext_t, fault_address) == 0 && offsetof(mcontext_t, regs) == 8 &&
                  offsetof(mcontext_t, sp) == 8 * 32 && offsetof(mcontext_t, pc) == 8 * 33 &&
                  offsetof(mcontext_t, pstate) == 8 * 34,
              "the arm64 table is the C library's mcontext_t");
#endif

TEST(DumpRequest64, CrashRegistersComeFromTheMachineContextOfTheRecordsMachine) {
  struct machine_case {
    const char* what;
    uint16_t machine;
    std::vector<slot_word> table;
  } cases[] = {
      {"x86_64", 62, std::vector<slot_word>(std::begin(kX86_64Slots), std::end(kX86_64Slots))},
      {"arm64", 183, arm64_slots()},
      {"i386, unknown here", 3, {}},
  };
  for (const machine_case& c : cases) {
    std::string bytes = wire_record(c.machine);
    memcpy(&g_read.record, bytes.data(), sizeof(g_read.record));
    target_regs regs;
    memset(&regs, 0x55, sizeof(regs));
    dump_request_crash_regs(&g_read, &regs);
    typedef std::remove_reference<decltype(regs.r[0])>::type slot_type;
    const int count = static_cast<int>(sizeof(regs.r) / sizeof(regs.r[0]));
    std::vector<bool> filled(count, false);
    for (const slot_word& entry : c.table) {
      ASSERT_LT(entry.slot, count) << c.what;
      EXPECT_EQ(regs.r[entry.slot], static_cast<slot_type>(context_word(entry.word)))
          << c.what << " slot " << entry.slot;
      filled[entry.slot] = true;
    }
    for (int slot = 0; slot < count; slot++) {
      if (!filled[slot]) {
        EXPECT_EQ(regs.r[slot], 0u) << c.what << " slot " << slot;
      }
    }
  }
}

// The whole program: a refused record ends the run with status 1 before the
// tombstone is opened, so the file the handler made stays empty.
TEST(DumpRequest64, DumperRefusesAnotherAbiWithStatusOneAndWritesNothing) {
  SKIP_UNLESS_PROBE(probe_no_exec_of_this_architecture);
  char path[] = "/tmp/zv_request64_XXXXXX";
  int tombstone = mkstemp(path);
  ASSERT_GE(tombstone, 0);
  close(tombstone);
  std::string record = wire_record(kOtherMachine);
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
