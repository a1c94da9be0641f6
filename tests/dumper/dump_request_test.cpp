// Reading the request from descriptor 0: pieces, interrupted reads, early
// close, empty and oversized strings.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "dumper/dump_request.h"
#include "dumper/memory/regs_x86.h"
#include "emulation_probe.h"
#include "tests/support/thread_wait.h"

namespace {

// Puts the read end of a fresh pipe on descriptor 0 for one test.
class StdinPipe {
 public:
  // Keeps a duplicate of the original descriptor 0 for the destructor to put back. Closing fds[0]
  // leaves descriptor 0 as the test's only read end.
  StdinPipe() {
    saved_ = dup(STDIN_FILENO);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
    writer_ = fds[1];
  }
  ~StdinPipe() {
    // The writer goes first; the dup2 after it then closes the pipe's read end by replacing
    // descriptor 0.
    close_writer();
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  // Loops because write may take only part of the bytes. With nobody reading, a write larger than
  // the pipe's capacity would block, so long input needs a thread of its own.
  void write_bytes(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(writer_, bytes.data() + off, bytes.size() - off);
      ASSERT_GT(n, 0);
      off += static_cast<size_t>(n);
    }
  }
  void close_writer() {
    if (writer_ >= 0) close(writer_);
    // The -1 makes a second call harmless: tests close early to signal end of input, and the
    // destructor calls this again.
    writer_ = -1;
  }
  int writer() const { return writer_; }

 private:
  int saved_ = -1;
  int writer_ = -1;
};

// Lays out the record followed by the strings back to back, without terminators; only string_len
// tells the reader where each one ends. A string not passed keeps the length 0 from the memset.
std::string make_request(const std::vector<std::string>& strings, int32_t pid = 1234) {
  dump_request_record record;
  memset(&record, 0, sizeof(record));
#if TARGET_ADDR_BITS == 64
  // Only the 64-bit record starts with these header fields, and it must carry them to be accepted.
  memcpy(record.magic, DUMP_REQUEST_MAGIC, DUMP_REQUEST_MAGIC_SIZE);
  record.e_machine = DUMP_REQUEST_OWN_MACHINE;
  record.record_size = DUMP_REQUEST_RECORD_SIZE;
#endif
  record.pid = pid;
  record.crashed_tid = pid;
  record.api_level = 28;
  for (size_t i = 0; i < strings.size() && i < DUMP_REQUEST_STRING_COUNT; i++) {
    record.string_len[i] = static_cast<uint32_t>(strings[i].size());
  }
  std::string out(reinterpret_cast<const char*>(&record), sizeof(record));
  for (const auto& s : strings) out += s;
  return out;
}

// The strings every request needs, in slot order. The eleventh slot, the thread whitelist, is left
// out, so its length is 0 unless a test appends one.
std::vector<std::string> ten_strings() {
  return {"/tmp/t", "os", "kernel", "x86", "maker", "brand", "model", "fp", "app", "1.0"};
}

// Atomic because the handler runs on the reading thread while the writer thread polls the count.
std::atomic<int> g_usr1{0};
void on_usr1(int) { g_usr1.fetch_add(1); }

// The request the tests read into, as main owns its own.
dump_request g_read;

}  // namespace

TEST(DumpRequest, ReadsRecordAndStringsWithoutWhitelist) {
  StdinPipe in;
  in.write_bytes(make_request(ten_strings()) + "trailing");
  in.close_writer();
  ASSERT_EQ(read_dump_request(STDIN_FILENO, &g_read), 0);
  EXPECT_EQ(g_read.record.pid, 1234);
  EXPECT_STREQ(g_read.strings[REQ_TOMBSTONE_PATH], "/tmp/t");
  EXPECT_STREQ(g_read.strings[REQ_APP_VERSION], "1.0");
  // A zero length is allowed for the whitelist alone and leaves a null pointer rather than an
  // empty string.
  EXPECT_EQ(g_read.strings[REQ_THREAD_WHITELIST], nullptr);
  // Bytes after the last string stay in the pipe.
  char rest[16] = {};
  EXPECT_EQ(read(STDIN_FILENO, rest, sizeof(rest)), 8);
}

TEST(DumpRequest, KeepsNulBytesInsideStringsAndReadsWhitelist) {
  auto strings = ten_strings();
  // The explicit length 10 keeps the part after the NUL; built from the bare literal, the string
  // would stop at "com".
  strings[8] = std::string("com\0hidden", 10);
  strings.push_back("Render|Audio");
  StdinPipe in;
  in.write_bytes(make_request(strings));
  in.close_writer();
  ASSERT_EQ(read_dump_request(STDIN_FILENO, &g_read), 0);
  // Eleven bytes: the ten sent plus the terminator the reader adds. A string comparison would stop
  // at the inner NUL.
  EXPECT_EQ(memcmp(g_read.strings[REQ_APP_ID], "com\0hidden\0", 11), 0);
  EXPECT_STREQ(g_read.strings[REQ_THREAD_WHITELIST], "Render|Audio");
}

TEST(DumpRequest, EarlyCloseAndEmptyStringsFail) {
  std::string full = make_request(ten_strings());
  const size_t record_size = DUMP_REQUEST_RECORD_SIZE;
  // The cuts fall before any byte, inside the record, exactly at its end, two bytes into the first
  // string and one byte short of the last.
  for (size_t cut : {size_t{0}, size_t{1}, record_size - 1, record_size, record_size + 2,
                     full.size() - 1}) {
    StdinPipe in;
    in.write_bytes(full.substr(0, cut));
    in.close_writer();
    EXPECT_EQ(read_dump_request(STDIN_FILENO, &g_read), ZV_ERR_SYSCALL) << "cut at " << cut;
  }
  // Here the whitelist is present, so the one empty string among the first ten is the only reason
  // to refuse.
  for (int empty = 0; empty < 10; empty++) {
    auto strings = ten_strings();
    strings[empty] = "";
    strings.push_back("Render");
    StdinPipe in;
    in.write_bytes(make_request(strings));
    in.close_writer();
    EXPECT_EQ(read_dump_request(STDIN_FILENO, &g_read), ZV_ERR_INVALID) << "string " << empty + 1;
  }
}

TEST(DumpRequest, StringLengthCap) {
  // A marker address that is never dereferenced; it tells an untouched pointer from one set to
  // null.
  char* out = reinterpret_cast<char*>(1);
  EXPECT_EQ(read_fd_string(STDIN_FILENO, &out, 0), ZV_ERR_INVALID);
  EXPECT_EQ(out, reinterpret_cast<char*>(1));  // untouched on a zero length
  // No test pipe is on descriptor 0 yet, so the length alone must decide. 0xFFFFFFFF is also the
  // length where one more byte for a terminator would wrap to 0 in 32 bits.
  EXPECT_EQ(read_fd_string(STDIN_FILENO, &out, 0xFFFFFFFFu), ZV_ERR_NO_MEMORY);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(read_fd_string(STDIN_FILENO, &out, DUMP_REQUEST_MAX_STRING_LEN + 1), ZV_ERR_NO_MEMORY);

  // The cap itself is accepted.
  StdinPipe in;
  // Writing from a second thread keeps a string larger than the pipe's capacity from blocking the
  // test before its read begins.
  std::thread writer([&] {
    in.write_bytes(std::string(DUMP_REQUEST_MAX_STRING_LEN, 'a'));
    in.close_writer();
  });
  EXPECT_EQ(read_fd_string(STDIN_FILENO, &out, DUMP_REQUEST_MAX_STRING_LEN), 0);
  // Joined before the next ASSERT, which returns from the test on failure; destroying a thread
  // still joinable would terminate the process.
  writer.join();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(strlen(out), DUMP_REQUEST_MAX_STRING_LEN);
  free(out);
}

TEST(DumpRequest, InterruptedAndPiecewiseReadsGiveTheSameRequest) {
  SKIP_UNLESS_PROBE(probe_foreign_proc_threads);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_usr1;  // no SA_RESTART: a blocked read returns EINTR
  struct sigaction old;
  sigaction(SIGUSR1, &sa, &old);

  auto strings = ten_strings();
  strings.push_back("Render");
  std::string full = make_request(strings);
  StdinPipe in;
  pthread_t reader = pthread_self();
  // Two names for the same thread: pthread_kill takes the pthread_t, while the sleep check takes
  // the kernel's thread id.
  pid_t reader_tid = static_cast<pid_t>(syscall(SYS_gettid));
  g_usr1 = 0;
  std::thread writer([&] {
    // Every piece follows a signal that met the reader asleep in its read,
    // once the handler ran.
    for (size_t off = 0; off < full.size(); off += 5) {
      // Taken before the signal is sent, so the wait below sees this signal's handler run and not
      // an earlier one.
      int taken = g_usr1.load();
      if (wait_until([&] { return thread_sleeps_in(reader_tid, SYS_read); })) {
        pthread_kill(reader, SIGUSR1);
        wait_until([&] { return g_usr1.load() > taken; });
      } else {
        ADD_FAILURE() << "the reader never waited for byte " << off;
      }
      in.write_bytes(full.substr(off, 5));
    }
    in.close_writer();
  });
  EXPECT_EQ(read_dump_request(STDIN_FILENO, &g_read), 0);
  writer.join();
  // The old handler returns only after the join, since the writer may send SIGUSR1 until then.
  sigaction(SIGUSR1, &old, nullptr);
  // One signal per piece of five bytes, rounded up: 12 bytes would go as pieces at 0, 5 and 10,
  // and (12 + 4) / 5 is 3.
  EXPECT_EQ(static_cast<size_t>(g_usr1.load()), (full.size() + 4) / 5);
  EXPECT_STREQ(g_read.strings[REQ_THREAD_WHITELIST], "Render");
  EXPECT_STREQ(g_read.strings[REQ_MODEL], "model");
}

#if TARGET_ADDR_BITS == 32
// Each register at its byte offset of the 468-byte record, as the crash
// handler's ucontext holds it; slots past eip stay 0.
TEST(DumpRequest, CrashRegistersComeFromTheUcontextGregs) {
  struct slot_offset {
    int slot;
    size_t record_offset;
  };
  const slot_offset table[] = {
      {X86_REG_EDI, 168}, {X86_REG_ESI, 172}, {X86_REG_EBP, 176},
      {X86_REG_ESP, 180}, {X86_REG_EBX, 184}, {X86_REG_EDX, 188},
      {X86_REG_ECX, 192}, {X86_REG_EAX, 196}, {X86_REG_EIP, 208},
  };
  dump_request request;
  // Fills everything the table does not set, including the two words between eax and eip, so a
  // register read from a wrong offset cannot match by chance.
  memset(&request, 0xee, sizeof(request));
  for (const slot_offset& entry : table) {
    // Each value carries its own offset, so a mismatch shows where the word came from: eax at 196
    // holds 0xa00000c4.
    uint32_t value = 0xa0000000u + static_cast<uint32_t>(entry.record_offset);
    memcpy(reinterpret_cast<uint8_t*>(&request.record) + entry.record_offset, &value, 4);
  }
  regs_x86 regs;
  // A nonzero fill means the slots past eip read 0 only if the call clears them.
  memset(&regs, 0x55, sizeof(regs));
  dump_request_crash_regs(&request, &regs);
  for (const slot_offset& entry : table) {
    EXPECT_EQ(regs.r[entry.slot], 0xa0000000u + entry.record_offset) << entry.slot;
  }
  for (int slot = X86_REG_EIP + 1; slot < REGS_X86_COUNT; ++slot) EXPECT_EQ(regs.r[slot], 0u);
}
#endif
