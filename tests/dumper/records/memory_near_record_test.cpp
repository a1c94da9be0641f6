// Memory near registers over a fake process memory whose one readable page lies
// between two holes: which registers get a block, where the window starts,
// and dashes exactly where the memory is unreadable.
#include "dumper/records/memory_near_record.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "dumper/process/target_process.h"
#include "fake_memory.h"
#include "record_fixtures.h"
#include "stopped_child.h"
#include "test_files.h"

namespace {

const uint32_t kPage = 4096;

class MemoryNear : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uint8_t* m = static_cast<uint8_t*>(
        mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    munmap(m, kPage);
    munmap(m + 2 * kPage, kPage);
    page_ = m + kPage;
    // Text in the first half (the character column shows it), every byte
    // value in the second.
    for (uint32_t i = 0; i < kPage; i++) {
      page_[i] = i < kPage / 2 ? static_cast<uint8_t>(0x20 + i % 95) : static_cast<uint8_t>(i);
    }
    memory_ = new fake_memory;
    memory_->set_bytes(addr_of(page_), page_, kPage);
  }
  static void TearDownTestSuite() {
    delete memory_;
    memory_ = nullptr;
  }

  static uint32_t page() { return addr_of(page_); }

  // The block as it must look, from what the test knows is readable.
  static std::string block(const char* reg, uint32_t start) {
    std::string out = std::string("memory near ") + reg + ":\n";
    for (uint32_t line = start; line != start + 256; line += 16) {
      char text[128];
      snprintf(text, sizeof(text), "    %08x", line);
      std::string hex = text, chars;
      for (uint32_t a = line; a != line + 16; a += 4) {
        if (a >= page() && a + 4 <= page() + kPage) {
          uint32_t v;
          memcpy(&v, page_ + (a - page()), 4);
          snprintf(text, sizeof(text), " %08x", v);
          hex += text;
          for (int b = 0; b < 4; b++) {
            uint8_t c = page_[a - page() + b];
            chars += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
          }
        } else {
          hex += " --------";
          chars += "....";
        }
      }
      out += hex + "  " + chars + "\n";
    }
    return out + "\n";
  }

  static uint8_t* page_;
  static fake_memory* memory_;
};
uint8_t* MemoryNear::page_ = nullptr;
fake_memory* MemoryNear::memory_ = nullptr;

// i386 registers by their i386 numbers: the i386 build only.
#if TARGET_ADDR_BITS == 32
TEST_F(MemoryNear, BlocksForAddressLikeRegistersWithDashesForHoles) {
  target_thread t{};
  t.pid = getpid();
  t.regs.r[X86_REG_EAX] = 0;                    // no block
  t.regs.r[X86_REG_EBX] = 0x0fff;               // no block
  t.regs.r[X86_REG_ECX] = 0x1010;               // from 0x1010 itself, unreadable
  t.regs.r[X86_REG_EDX] = page() + 16;          // starts in the hole below, data after it
  t.regs.r[X86_REG_EDI] = page() + kPage - 16;  // 16 bytes before the hole above
  t.regs.r[X86_REG_ESI] = page() + 2047;        // low bits cleared, crosses text and binary
  t.regs.r[X86_REG_EBP] = 0xfffffff0;           // too high: no block
  t.regs.r[X86_REG_ESP] = page() + 1001;
  t.regs.r[X86_REG_EIP] = 0x1020;  // 32 lower: 0x1000
  std::string expected = block("ecx", 0x1010) + block("edx", page() - 16) +
                         block("edi", page() + kPage - 48) + block("esi", page() + 2012) +
                         block("esp", page() + 968) + block("eip", 0x1000);
  int rc = -1;
  EXPECT_EQ(capture_writer([&](int fd) { return write_thread_memory_near(fd, &t, memory_->reader()); }, &rc), expected);
  EXPECT_EQ(rc, 0);
}
#endif

// Where memory near's window starts for a register's value (0: no block):
// the value taken to its word, then 32 bytes back where that stays out of
// the first page; nothing in the first page nor where the window would pass the
// top of the user space (i386: 0xFFFEFF00 and above; x86_64: 2^47; arm64:
// 2^48, once a top-byte tag is gone).
TEST(MemoryNearStart, AddressTestAndWindowStart) {
#if TARGET_ADDR_BITS == 64
  const target_addr kEnd47 = target_addr{1} << 47, kEnd48 = target_addr{1} << 48;
  struct near_case {
    target_addr value, x86_64_start, arm64_start;
  };
  const near_case cases[] = {
      {0, 0, 0},
      {0xfff, 0, 0},
      {0x1000, 0x1000, 0x1000},
      {0x101f, 0x1018, 0x1018},                    // to its word, not yet 32 back
      {0x1027, 0x1000, 0x1000},                    // to its word, then 32 back
      {0x0000000100000010ull, 0x00000000fffffff0ull, 0x00000000fffffff0ull},  // past 4 GiB
      {0x00007ffc8a5b3004ull, 0x00007ffc8a5b2fe0ull, 0x00007ffc8a5b2fe0ull},
      {kEnd47 - 256 + 32, kEnd47 - 256, kEnd47 - 256},  // x86_64's last window
      {kEnd47 - 256 + 40, 0, kEnd47 - 256 + 8},         // would reach past it
      {kEnd47, 0, kEnd47 - 32},
      {kEnd48 - 256 + 32, 0, kEnd48 - 256},             // arm64's last window
      {kEnd48 - 256 + 40, 0, 0},
      {kEnd48, 0, 0},
      // A tag in the top byte: arm64's window is the untagged address's.
      {0xb4007ffc8a5b3004ull, 0, 0x00007ffc8a5b2fe0ull},
      {0x0100000000001027ull, 0, 0x1000},
      {0xff00000000000fffull, 0, 0},                // in the first page once untagged
      {0xffffffffff600000ull, 0, 0},                // the vsyscall page is the kernel's
      {0xffffffffffffffffull, 0, 0},
  };
  const arch_desc* x86_64 = arch_desc_for_machine(62);
  const arch_desc* arm64 = arch_desc_for_machine(183);
  ASSERT_NE(x86_64, nullptr);
  ASSERT_NE(arm64, nullptr);
  for (const near_case& c : cases) {
    EXPECT_EQ(memory_near_start(x86_64, c.value), c.x86_64_start) << std::hex << c.value;
    EXPECT_EQ(memory_near_start(arm64, c.value), c.arm64_start) << std::hex << c.value;
  }
#else
  struct near_case {
    target_addr value, start;
  };
  const near_case cases[] = {
      {0, 0},
      {0xfff, 0},
      {0x1000, 0x1000},
      {0x1003, 0x1000},
      {0x1010, 0x1010},
      {0x101f, 0x101c},
      {0x1020, 0x1000},
      {0x2000, 0x1fe0},
      {0x2003, 0x1fe0},
      {0xfffeff00, 0xfffefee0},
      {0xfffeff20, 0xfffeff00},
      {0xfffeff24, 0},
      {0xffff0000, 0},
      {0xffffffff, 0},
  };
  for (const near_case& c : cases) {
    EXPECT_EQ(memory_near_start(arch_desc_own(), c.value), c.start) << std::hex << c.value;
  }
#endif
}

}  // namespace
