// Abort messages read from a fake process memory that holds the C
// library's records at the addresses they have here: the "[anon:abort message]" layout of newer platforms in mappings
// the test names, and the __abort_message_ptr layout of older ones through
// a library that exports the symbol and is taken for the platform's C
// library of the build's ABI ("/system/lib/libc.so", "/system/lib64/libc.so").
#include "dumper/records/abort_message.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"
#include "record_fixtures.h"
#include "fake_memory.h"
#include "stopped_child.h"
#include "tests/support/proc_fixture.h"

extern "C" void** fake_abort_libc_slot(void);
extern "C" void*** fake_abort_libc_pointer(void);

namespace {

const uint32_t kPage = 4096;
const char kMessage[] = "first\tline\nsecond\rthird\vx\fy end";
const char kShown[] = "first line second third x y end";

enum page_kind { GOOD, WRONG_MAGIC1, WRONG_MAGIC2, LONG, EMPTY, PAGES };

void put_record(uint8_t* at, uint64_t magic1, uint64_t magic2, const std::string& message,
                target_addr size) {
  std::vector<uint8_t> bytes = abort_record(message, size, magic1, magic2);
  memcpy(at, bytes.data(), bytes.size());
}

// The platform's C library of the build's ABI, and its record of the older
// road: a size_t size (its own size + 1 + length), then the text.
#if TARGET_ADDR_BITS == 64
const char kOldLibc[] = "/system/lib64/libc.so";
#else
const char kOldLibc[] = "/system/lib/libc.so";
#endif
target_addr old_size(size_t length) { return TARGET_ADDR_SIZE + 1 + length; }

std::string long_text() {
  std::string s;
  for (int i = 0; i < 300; i++) s += static_cast<char>('a' + i % 26);
  return s;
}

class AbortMessage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages_ = static_cast<uint8_t*>(mmap(nullptr, (PAGES + 1) * kPage, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages_, MAP_FAILED);
    munmap(pages_ + PAGES * kPage, kPage);
    const uint64_t m1 = ABORT_MESSAGE_MAGIC1, m2 = ABORT_MESSAGE_MAGIC2;
    const std::string msg = kMessage;
    const target_addr size = abort_record_size(msg.size());
    put_record(pages_ + GOOD * kPage, m1, m2, msg, size);
    put_record(pages_ + WRONG_MAGIC1 * kPage, m1 ^ 1, m2, msg, size);
    put_record(pages_ + WRONG_MAGIC2 * kPage, m1, m2 ^ (1ull << 63), msg, size);
    put_record(pages_ + LONG * kPage, m1, m2, long_text(), abort_record_size(300));
    put_record(pages_ + EMPTY * kPage, m1, m2, "", abort_record_size(0));

    // The old layout: libc's pointer to the record, behind __abort_message_ptr.
    old_record_ = static_cast<uint8_t*>(calloc(1, 512));
    const target_addr old = old_size(msg.size());
    memcpy(old_record_, &old, TARGET_ADDR_SIZE);
    memcpy(old_record_ + TARGET_ADDR_SIZE, msg.c_str(), msg.size() + 1);
    *fake_abort_libc_slot() = old_record_;
    // The crashed process's memory: the same bytes at the same addresses.
    memory_ = new fake_memory;
    for (int kind = 0; kind < PAGES; kind++) {
      memory_->set_bytes(addr_of(pages_) + kind * kPage, pages_ + kind * kPage, kPage);
    }
    memory_->set_word(addr_of(fake_abort_libc_pointer()), addr_of(fake_abort_libc_slot()));
    memory_->set_word(addr_of(fake_abort_libc_slot()), addr_of(old_record_));
    memory_->set_bytes(addr_of(old_record_), old_record_, 512);
  }
  static void TearDownTestSuite() {
    delete memory_;
    memory_ = nullptr;
  }

  target_addr page(int kind) { return addr_of(pages_) + kind * kPage; }

  std::string anon_line(int kind, const char* perms = "rw-p",
                        const char* name = "[anon:abort message]") {
    char line[256];
    snprintf(line, sizeof(line), "%08llx-%08llx %s 00000000 00:00 0 %s",
             static_cast<unsigned long long>(page(kind)),
             static_cast<unsigned long long>(page(kind) + kPage), perms, name);
    return line;
  }

  std::string written(target_process* process, int api_level) {
    int rc = -1;
    std::string text =
        capture_writer([&](int fd) { return write_gathered_abort_message(fd, process, api_level); }, &rc);
    EXPECT_EQ(rc, 0);
    return text;
  }

  static uint8_t* pages_;
  static uint8_t* old_record_;
  static fake_memory* memory_;
};
uint8_t* AbortMessage::pages_ = nullptr;
uint8_t* AbortMessage::old_record_ = nullptr;
fake_memory* AbortMessage::memory_ = nullptr;

TEST_F(AbortMessage, NewLayoutFromTheFirstMatchingMapping) {
  const std::string good = std::string("Abort message: '") + kShown + "'\n";
  struct map_case {
    const char* why;
    std::vector<std::string> lines;
    int api_level;
    std::string expected;
  } cases[] = {
      {"plain", {anon_line(GOOD)}, 29, good},
      {"later level", {anon_line(GOOD)}, 34, good},
      {"older level reads libc instead", {anon_line(GOOD)}, 28, ""},
      {"executable", {anon_line(GOOD, "rwxp")}, 29, ""},
      {"read-only", {anon_line(GOOD, "r--p")}, 29, ""},
      {"other name", {anon_line(GOOD, "rw-p", "[anon:abort msg]")}, 29, ""},
      {"first magic wrong, next good",
       {anon_line(WRONG_MAGIC1), anon_line(WRONG_MAGIC2), anon_line(GOOD)},
       29,
       good},
      {"unreadable first", {anon_line(PAGES), anon_line(GOOD)}, 29, good},
      {"executable first",
       {anon_line(GOOD, "rwxp"), anon_line(LONG)},
       29,
       "Abort message: '" + long_text().substr(0, 256) + "'\n"},
      {"only wrong magics", {anon_line(WRONG_MAGIC1), anon_line(WRONG_MAGIC2)}, 29, ""},
      {"empty message", {anon_line(EMPTY), anon_line(GOOD)}, 29, ""},
      {"no mappings", {}, 29, ""},
  };
  for (const map_case& c : cases) {
    map_list* maps = map_list_create();
    fixture_keep(maps);
    for (const std::string& l : c.lines) map_list_add_line(maps, l.c_str());
    target_process process{};
    process.pid = getpid();
    process.memory = memory_->reader();
    process.maps = maps;
    EXPECT_EQ(written(&process, c.api_level), c.expected) << c.why;
  }
  target_process no_maps{};
  no_maps.pid = getpid();
  no_maps.memory = memory_->reader();
  EXPECT_EQ(written(&no_maps, 29), "");
  EXPECT_EQ(written(&no_maps, 21), "");
}

// This process's own maps, with the fake library's first mapping renamed
// after its ELF was opened from the real file.
map_list* maps_with_libc(const mem_reader* memory, bool rename) {
  map_list* maps = nullptr;
  const proc_files files = live_proc(getpid());
  map_list_load(&files, &maps);
  fixture_keep(maps);
  if (maps == nullptr) return nullptr;
  for (map_entry* e = maps->first; e != nullptr; e = e->next) {
    const char* suffix = "/libzv_fake_abort_libc.so";
    size_t n = e->name != nullptr ? strlen(e->name) : 0;
    if (n > strlen(suffix) && strcmp(e->name + n - strlen(suffix), suffix) == 0) {
      EXPECT_NE(map_entry_open_image(e, memory), nullptr) << e->name;
      if (rename) {
        fixture_keep(e->name);
        e->name = static_cast<char*>(fixture_keep(strdup(kOldLibc)));
      }
      return maps;
    }
  }
  ADD_FAILURE() << "fake libc not in the maps";
  return maps;
}


TEST_F(AbortMessage, OldLayoutThroughTheLibcSymbol) {
  target_process process{};
  process.pid = getpid();
  process.memory = memory_->reader();
  process.maps = maps_with_libc(process.memory, true);
  EXPECT_EQ(written(&process, 28), std::string("Abort message: '") + kShown + "'\n");
  EXPECT_EQ(written(&process, 16), std::string("Abort message: '") + kShown + "'\n");
  EXPECT_EQ(written(&process, 29), "");

  // The same library under its own path is not the platform's C library.
  target_process other{};
  other.pid = getpid();
  other.memory = memory_->reader();
  other.maps = maps_with_libc(other.memory, false);
  EXPECT_EQ(written(&other, 28), "");

  // Sizes: one character, none; a long one is cut; then no record.
  memory_->set_word(addr_of(old_record_), old_size(1));
  EXPECT_EQ(written(&process, 28), "Abort message: 'f'\n");
  memory_->set_word(addr_of(old_record_), old_size(0));
  EXPECT_EQ(written(&process, 28), "");
  memory_->set_word(addr_of(old_record_), old_size(400));
  std::string cut = written(&process, 28);
  EXPECT_EQ(cut.size(), strlen("Abort message: ''\n") + strlen(kMessage));  // the NUL ends it
  memory_->set_word(addr_of(fake_abort_libc_slot()), 0);
  EXPECT_EQ(written(&process, 28), "");
}

}  // namespace

namespace {

// The line over literal gathered text: only the data decides it.
abort_message literal_message(const std::string& text, int32_t found = 1) {
  abort_message m{};
  m.found = found;
  memcpy(m.text, text.data(), text.size() < ABORT_MESSAGE_MAX ? text.size() : ABORT_MESSAGE_MAX);
  return m;
}

TEST(AbortMessageText, LinesFromLiteralMessages) {
  // 256 escape bytes escape to 1024 characters: the line is cut before the
  // escape that would pass 1023 bytes, and its quote and newline stay.
  std::string escapes;
  while (escapes.size() + 4 <= 1023 - 18) escapes += "\\x1b";
  struct Case {
    const char* why;
    abort_message message;
    std::string line;
  } cases[] = {
      {"nothing found", literal_message("ignored", 0), ""},
      {"found, empty", literal_message(""), "Abort message: ''\n"},
      {"white space as blanks", literal_message(kMessage),
       std::string("Abort message: '") + kShown + "'\n"},
      {"control bytes and backslashes escaped", literal_message("a\x1b[2J\\b\x7f"),
       "Abort message: 'a\\x1b[2J\\\\b\\x7f'\n"},
      {"cut to whole escapes", literal_message(std::string(ABORT_MESSAGE_MAX, '\x1b')),
       "Abort message: '" + escapes + "'\n"},
  };
  for (const Case& c : cases) {
    int rc = -1;
    EXPECT_EQ(capture_writer([&](int fd) { return write_abort_message(fd, &c.message); }, &rc), c.line)
        << c.why;
    EXPECT_EQ(rc, 0) << c.why;
  }
  // A text that fills its buffer without a NUL is still read no further.
  abort_message full{};
  full.found = 1;
  memset(full.text, 'x', sizeof(full.text));
  int rc = -1;
  EXPECT_EQ(capture_writer([&](int fd) { return write_abort_message(fd, &full); }, &rc),
            "Abort message: '" + std::string(ABORT_MESSAGE_MAX, 'x') + "'\n");
}

}  // namespace
