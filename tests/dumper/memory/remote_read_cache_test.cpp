// The caching reader over a real stopped child's process memory: every read
// through it gives the count and bytes of the plain read (prefixes at a
// protected page and at a hole, page crossings, reads too long to cache);
// pages are fetched once per cache and forgotten with it; the ptrace
// method, and reads of the process memory beside the cache, are live.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "dumper/memory/caching_reader.h"
#include "dumper/memory/process_memory.h"
#include "dumper/memory/remote_read.h"
#include "emulation_probe.h"
#include "stopped_child.h"

namespace {

const uint32_t kPage = 4096;
// Pages 0-3 readable, 4 without access, 5-23 readable (more pages than the
// snapshot has slots), 24 unmapped.
const uint32_t kPages = 24;
const uint32_t kProtected = 4;

uint8_t* g_region = nullptr;
pid_t g_child = -1;
mem_reader* g_mem = nullptr;    // the child's process memory, new for each test
mem_reader* g_cache = nullptr;  // a cache over it while one is open

// Reads through the open cache, else through the process memory.
mem_reader* current() { return g_cache != nullptr ? g_cache : g_mem; }

void begin() { g_cache = caching_reader_create(g_mem, false); }
void end() {
  mem_reader_release(g_cache);
  g_cache = nullptr;
}

target_addr addr_of(uint32_t offset) {
  return static_cast<target_addr>(reinterpret_cast<uintptr_t>(g_region)) + offset;
}

class RemoteReadCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (probe_no_ptrace() != nullptr) return;  // each test skips
    void* m = mmap(nullptr, (kPages + 1) * kPage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    g_region = static_cast<uint8_t*>(m);
    for (uint32_t i = 0; i < kPages * kPage; ++i) g_region[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
    ASSERT_EQ(mprotect(g_region + kProtected * kPage, kPage, PROT_NONE), 0);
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
    if (g_cache != nullptr) end();
    mem_reader_release(g_mem);
    g_mem = nullptr;
  }
};

// Writes a word into the stopped child.
void poke(uint32_t offset, uint32_t value) {
  ASSERT_EQ(0, ptrace(PTRACE_POKEDATA, g_child, reinterpret_cast<void*>(addr_of(offset)),
                      reinterpret_cast<void*>(static_cast<uintptr_t>(value))));
}

uint32_t peek(uint32_t offset) {
  uint32_t word = 0;
  EXPECT_EQ(4u, mem_reader_read(current(), addr_of(offset), &word, 4));
  return word;
}

TEST_F(RemoteReadCacheTest, SnapshotReadsMatchPlainReads) {
  // Starts and lengths around every kind of edge: page crossings, the
  // protected page, the hole at the end, and past the two-page limit.
  std::vector<uint32_t> starts;
  for (uint32_t page : {0u, 1u, 3u, 4u, 5u, kPages - 2, kPages - 1}) {
    for (uint32_t d : {0u, 1u, 3u, 4u, 2048u, kPage - 4, kPage - 3, kPage - 1}) {
      starts.push_back(page * kPage + d);
    }
  }
  const uint32_t lengths[] = {1, 3, 4, 5, 16, 76, 256, kPage - 1, kPage, kPage + 1,
                              2 * kPage, 2 * kPage + 1, 3 * kPage};
  std::vector<uint8_t> plain(4 * kPage), cached(4 * kPage);
  for (uint32_t start : starts) {
    for (uint32_t len : lengths) {
      SCOPED_TRACE("start " + std::to_string(start) + " len " + std::to_string(len));
      memset(plain.data(), 0xAA, plain.size());
      memset(cached.data(), 0xAA, cached.size());
      uint32_t plain_count = mem_reader_read(g_mem, addr_of(start), plain.data(), len);
      ASSERT_EQ(process_memory_method(g_mem), REMOTE_READ_METHOD_VM_READV);
      begin();
      // Twice: once filling the pages, once from them.
      for (int pass = 0; pass < 2; pass++) {
        uint32_t cached_count = mem_reader_read(g_cache, addr_of(start), cached.data(), len);
        ASSERT_EQ(plain_count, cached_count) << "pass " << pass;
        ASSERT_EQ(0, memcmp(plain.data(), cached.data(), plain.size())) << "pass " << pass;
      }
      end();
    }
  }
}

TEST_F(RemoteReadCacheTest, PagesAreFetchedOncePerCache) {
  const uint32_t at = kPage + 8;
  uint32_t original = peek(at);  // keeps process_vm_readv
  begin();
  EXPECT_EQ(peek(at), original);
  poke(at, 0x12345678u);
  // The page was fetched before the write: the cache still sees it so.
  EXPECT_EQ(peek(at), original);
  caching_reader_counts counts = caching_reader_get_counts(g_cache);
  EXPECT_EQ(counts.fills, 1u);
  EXPECT_EQ(counts.hits, 1u);
  // The process memory beside it is live: the cache is an object, not a
  // mode of every read of the process.
  uint32_t live = 0;
  ASSERT_EQ(4u, mem_reader_read(g_mem, addr_of(at), &live, 4));
  EXPECT_EQ(live, 0x12345678u);
  // Forgetting drops the pages.
  caching_reader_forget(g_cache);
  EXPECT_EQ(peek(at), 0x12345678u);
  end();
  EXPECT_EQ(peek(at), 0x12345678u);
  // A new cache fetches afresh.
  poke(at, original);
  begin();
  EXPECT_EQ(peek(at), original);
  end();
}

TEST_F(RemoteReadCacheTest, NoCachingForPtraceReads) {
  const uint32_t at = 2 * kPage + 12;
  uint32_t original = peek(at);

  // Word-by-word ptrace would pay a page of system calls per fetch.
  process_memory_set_method(g_mem, REMOTE_READ_METHOD_PTRACE);
  begin();
  EXPECT_EQ(peek(at), original);
  poke(at, 0xCAFEF00Du);
  EXPECT_EQ(peek(at), 0xCAFEF00Du);
  EXPECT_EQ(caching_reader_get_counts(g_cache).fills, 0u);
  end();
  poke(at, original);

  // Until a method is kept, reads stay plain; the first fixes it as usual.
  process_memory_set_method(g_mem, REMOTE_READ_METHOD_NONE);
  begin();
  EXPECT_EQ(peek(at), original);
  EXPECT_EQ(process_memory_method(g_mem), REMOTE_READ_METHOD_VM_READV);
  EXPECT_EQ(caching_reader_get_counts(g_cache).fills, 0u);
  end();
}

TEST_F(RemoteReadCacheTest, RemoteWindowOverTheProcessIsCachedLikeIt) {
  // The reader of an image found only in memory: a cache that owns a
  // remote window; offsets are from the window's start.
  uint32_t original = peek(kPage + 16);
  mem_reader* window = remote_reader_create(g_mem, addr_of(kPage), 2 * kPage);
  ASSERT_NE(window, nullptr);
  mem_reader* cache = caching_reader_create(window, true);
  ASSERT_NE(cache, nullptr);
  uint32_t word = 0;
  ASSERT_EQ(4u, mem_reader_read(cache, 16, &word, 4));
  EXPECT_EQ(word, original);
  poke(kPage + 16, 0x0BADCAFEu);
  ASSERT_EQ(4u, mem_reader_read(cache, 16, &word, 4));
  EXPECT_EQ(word, original);
  // The window ends where its range does, cached or not.
  uint8_t out[8];
  EXPECT_EQ(4u, mem_reader_read(cache, 2 * kPage - 4, out, 8));
  EXPECT_EQ(0u, mem_reader_read(cache, 2 * kPage, out, 8));
  poke(kPage + 16, original);
  mem_reader_release(cache);  // releases the window too
}

// More pages than slots: the oldest go, and reads stay right.
TEST_F(RemoteReadCacheTest, MorePagesThanSlots) {
  std::vector<uint32_t> expected;
  for (uint32_t page = 0; page < kPages; page++) {
    if (page != kProtected) expected.push_back(peek(page * kPage + 40));
  }
  begin();
  for (int round = 0; round < 3 * CACHING_READER_PAGES; round++) {
    size_t i = 0;
    for (uint32_t page = 0; page < kPages; page++) {
      if (page == kProtected) {
        uint32_t word;
        EXPECT_EQ(0u, mem_reader_read(g_cache, addr_of(page * kPage + 40), &word, 4));
        continue;
      }
      EXPECT_EQ(peek(page * kPage + 40), expected[i++]);
    }
  }
  end();
}

}  // namespace
