// Reads of a real, stopped child process through both methods and through
// its process memory reader: prefixes at an unmapped page, every small
// alignment, batching beyond 64 pages, the all-ones word, and the choice
// and keeping of the method in the reader's state.
#include "dumper/memory/remote_read.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "common/error.h"
#include "dumper/memory/mem_reader.h"
#include "dumper/memory/process_memory.h"
#include "emulation_probe.h"
#include "stopped_child.h"

namespace {

const uint32_t kPage = 4096;
const uint32_t kPages = 80;  // more than one batch of 64 pieces

// The child inherits this mapping; its last page is unmapped before the
// fork, so the readable region is followed by a hole in both processes.
uint8_t* g_region = nullptr;
pid_t g_child = -1;
mem_reader* g_mem = nullptr;  // the child's process memory, new for each test

target_addr addr_of(const void* p) { return static_cast<target_addr>(reinterpret_cast<uintptr_t>(p)); }

class RemoteReadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (probe_no_ptrace() != nullptr) return;  // each test skips
    void* m = mmap(nullptr, (kPages + 1) * kPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    g_region = static_cast<uint8_t*>(m);
    for (uint32_t i = 0; i < kPages * kPage; ++i) g_region[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    memset(g_region + 64, 0xFF, 4);  // an all-ones word
    ASSERT_EQ(munmap(g_region + kPages * kPage, kPage), 0);
    g_child = stopped_child_start();
    ASSERT_GT(g_child, 0) << strerror(errno);
  }
  static void TearDownTestSuite() {
    stopped_child_stop(g_child);
    munmap(g_region, kPages * kPage);
  }
  void SetUp() override {
    SKIP_UNLESS_PROBE(probe_no_ptrace);
    remote_read_set_vm_mode(REMOTE_VM_MODE_AUTO);
    g_mem = process_memory_create(g_child);
    ASSERT_NE(g_mem, nullptr);
  }
  void TearDown() override {
    remote_read_set_vm_mode(REMOTE_VM_MODE_AUTO);
    mem_reader_release(g_mem);
    g_mem = nullptr;
  }
};

typedef uint32_t (*method_fn)(int32_t, target_addr, void*, uint32_t);

struct Method {
  const char* name;
  method_fn fn;
};
const Method kMethods[] = {{"vm", remote_read_vm}, {"ptrace", remote_read_ptrace}};

TEST_F(RemoteReadTest, EveryAlignmentAndLengthMatchesTheChild) {
  for (const Method& m : kMethods) {
    for (uint32_t start = 0; start < 8; ++start) {
      for (uint32_t len = 0; len <= 13; ++len) {
        uint8_t out[16];
        memset(out, 0xAA, sizeof(out));
        target_addr address = addr_of(g_region) + 60 + start;
        ASSERT_EQ(m.fn(g_child, address, out, len), len) << m.name << " " << start << " " << len;
        EXPECT_EQ(memcmp(out, g_region + 60 + start, len), 0) << m.name << " " << start << " " << len;
        EXPECT_EQ(out[len], 0xAA) << m.name << ": wrote past the request";
      }
    }
  }
}

TEST_F(RemoteReadTest, AllOnesWordIsData) {
  for (const Method& m : kMethods) {
    uint32_t word = 0;
    ASSERT_EQ(m.fn(g_child, addr_of(g_region + 64), &word, 4), 4u) << m.name;
    EXPECT_EQ(word, 0xFFFFFFFFu) << m.name;
  }
}

TEST_F(RemoteReadTest, ReadIntoUnmappedPageReturnsTheReadablePrefix) {
  uint8_t* end = g_region + kPages * kPage;
  for (const Method& m : kMethods) {
    uint8_t out[16];
    EXPECT_EQ(m.fn(g_child, addr_of(end - 4), out, 8), 4u) << m.name;
    EXPECT_EQ(memcmp(out, end - 4, 4), 0) << m.name;
    EXPECT_EQ(m.fn(g_child, addr_of(end - 3), out, 8), 3u) << m.name;
    EXPECT_EQ(m.fn(g_child, addr_of(end), out, 8), 0u) << m.name;
    EXPECT_EQ(m.fn(g_child, addr_of(end - 1), out, 1), 1u) << m.name;
  }
}

TEST_F(RemoteReadTest, LongReadsSpanSeveralBatches) {
  std::vector<uint8_t> out(kPages * kPage + 100);
  for (const Method& m : kMethods) {
    std::fill(out.begin(), out.end(), 0);
    // Starts mid-page, so every batch covers 64 page pieces with ragged ends.
    uint32_t got = m.fn(g_child, addr_of(g_region + 10), out.data(), kPages * kPage + 100);
    ASSERT_EQ(got, kPages * kPage - 10) << m.name;
    EXPECT_EQ(memcmp(out.data(), g_region + 10, got), 0) << m.name;
  }
}

TEST_F(RemoteReadTest, AddressSpaceEdges) {
  uint8_t out[8];
  // The last page of the address space (0xFFFFF000 in the i386 build) is
  // never read by the vm method, and a ptrace read that would wrap is
  // refused whole.
  EXPECT_EQ(remote_read_vm(g_child, TARGET_ADDR_MAX - (kPage - 1), out, 8), 0u);
  EXPECT_EQ(remote_read_ptrace(g_child, TARGET_ADDR_MAX - 3, out, 8), 0u);
  EXPECT_EQ(remote_read_ptrace(g_child, 0, out, 8), 0u);
  EXPECT_EQ(mem_reader_read(g_mem, 0, out, 8), 0u);
  EXPECT_EQ(process_memory_method(g_mem), REMOTE_READ_METHOD_NONE);
}

TEST_F(RemoteReadTest, EachReaderKeepsItsOwnMethodAndCounts) {
  uint32_t word = 0;
  remote_read_set_vm_mode(REMOTE_VM_MODE_UNAVAILABLE);
  ASSERT_EQ(mem_reader_read(g_mem, addr_of(g_region + 64), &word, 4), 4u);
  EXPECT_EQ(process_memory_method(g_mem), REMOTE_READ_METHOD_PTRACE);
  remote_read_set_vm_mode(REMOTE_VM_MODE_AUTO);
  // A second reader of the same process starts empty and finds the other.
  mem_reader* other = process_memory_create(g_child);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(process_memory_method(other), REMOTE_READ_METHOD_NONE);
  ASSERT_EQ(mem_reader_read(other, addr_of(g_region + 64), &word, 4), 4u);
  EXPECT_EQ(process_memory_method(other), REMOTE_READ_METHOD_VM_READV);
  EXPECT_EQ(process_memory_method(g_mem), REMOTE_READ_METHOD_PTRACE);
  EXPECT_EQ(mem_reader_read(other, 0, &word, 4), 0u);
  const process_memory_state* s = process_memory_get_state(other);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->reads, 2u);
  EXPECT_EQ(s->bytes, 4u);
  // Another kind of reader has no process state and no method.
  EXPECT_EQ(process_memory_get_state(nullptr), nullptr);
  mem_reader_release(other);
}

TEST_F(RemoteReadTest, ZeroLengthReadsNothingAndExactSucceeds) {
  uint8_t out[1];
  EXPECT_EQ(mem_reader_read(g_mem, addr_of(g_region), out, 0), 0u);
  EXPECT_EQ(mem_reader_read_exact(g_mem, addr_of(g_region), out, 0), 0);
  EXPECT_EQ(mem_reader_read_exact(g_mem, 0, out, 0), 0);
  EXPECT_EQ(process_memory_method(g_mem), REMOTE_READ_METHOD_NONE);
}

TEST_F(RemoteReadTest, ExactReportsShortReads) {
  uint8_t* end = g_region + kPages * kPage;
  uint8_t out[8];
  EXPECT_EQ(mem_reader_read_exact(g_mem, addr_of(end - 8), out, 8), 0);
  EXPECT_EQ(mem_reader_read_exact(g_mem, addr_of(end - 4), out, 8), ZV_ERR_MISSING);
}

TEST_F(RemoteReadTest, FirstMethodThatDeliversIsKept) {
  uint32_t word = 0;
  // Nothing readable: nothing is kept, both are tried again next time.
  EXPECT_EQ(mem_reader_read(g_mem, 0, &word, 4), 0u);
  EXPECT_EQ(process_memory_method(g_mem), REMOTE_READ_METHOD_NONE);
  ASSERT_EQ(mem_reader_read(g_mem, addr_of(g_region + 64), &word, 4), 4u);
  EXPECT_EQ(process_memory_method(g_mem), REMOTE_READ_METHOD_VM_READV);
  EXPECT_EQ(word, 0xFFFFFFFFu);
}

TEST_F(RemoteReadTest, RawSystemCallServesWhenTheLibraryLacksTheCall) {
  remote_read_set_vm_mode(REMOTE_VM_MODE_RAW_SYSCALL);
  uint8_t out[16];
  uint8_t* end = g_region + kPages * kPage;
  EXPECT_EQ(remote_read_vm(g_child, addr_of(end - 4), out, 8), 4u);
  EXPECT_EQ(memcmp(out, end - 4, 4), 0);
  ASSERT_EQ(mem_reader_read(g_mem, addr_of(g_region + 100), out, 16), 16u);
  EXPECT_EQ(memcmp(out, g_region + 100, 16), 0);
  EXPECT_EQ(process_memory_method(g_mem), REMOTE_READ_METHOD_VM_READV);
}

TEST_F(RemoteReadTest, WithoutVmReadvPtraceIsKeptAndNeverSwappedBack) {
  remote_read_set_vm_mode(REMOTE_VM_MODE_UNAVAILABLE);
  uint8_t out[16];
  EXPECT_EQ(remote_read_vm(g_child, addr_of(g_region), out, 16), 0u);
  ASSERT_EQ(mem_reader_read(g_mem, addr_of(g_region + 5), out, 7), 7u);
  EXPECT_EQ(memcmp(out, g_region + 5, 7), 0);
  EXPECT_EQ(process_memory_method(g_mem), REMOTE_READ_METHOD_PTRACE);

  // With vm reads possible again, a ptrace failure is not retried with them.
  remote_read_set_vm_mode(REMOTE_VM_MODE_AUTO);
  ASSERT_EQ(ptrace(PTRACE_DETACH, g_child, nullptr, nullptr), 0);
  EXPECT_EQ(mem_reader_read(g_mem, addr_of(g_region), out, 16), 0u);
  EXPECT_EQ(remote_read_vm(g_child, addr_of(g_region), out, 16), 16u);
  EXPECT_EQ(process_memory_method(g_mem), REMOTE_READ_METHOD_PTRACE);

  ASSERT_EQ(ptrace(PTRACE_ATTACH, g_child, nullptr, nullptr), 0);
  int status = 0;
  ASSERT_EQ(waitpid(g_child, &status, __WALL), g_child);
}

TEST_F(RemoteReadTest, RemoteReaderIsBoundedByItsRange) {
  mem_reader* reader = remote_reader_create(g_mem, addr_of(g_region + 100), 32);
  ASSERT_NE(reader, nullptr);
  uint8_t out[64];
  EXPECT_EQ(mem_reader_read(reader, 0, out, 64), 32u);
  EXPECT_EQ(memcmp(out, g_region + 100, 32), 0);
  EXPECT_EQ(mem_reader_read(reader, 31, out, 64), 1u);
  EXPECT_EQ(out[0], g_region[131]);
  EXPECT_EQ(mem_reader_read(reader, 32, out, 64), 0u);
  mem_reader_destroy(reader);
  EXPECT_EQ(reader->state, nullptr);
  free(reader);

  // A range that runs into the hole returns its readable part.
  reader = remote_reader_create(g_mem, addr_of(g_region + kPages * kPage - 2), 16);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(mem_reader_read(reader, 0, out, 16), 2u);
  mem_reader_release(reader);
}

}  // namespace
