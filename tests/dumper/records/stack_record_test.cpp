// The stack section over a fake process memory: the words below the
// innermost sp, frames close together and far apart, frames without sp, a
// read that runs into an unmapped page, and the annotations of the words.
#include "dumper/records/stack_record.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <string>

#include "common/error.h"
#include "dumper/process/target_process.h"
#include "record_fixtures.h"
#include "fake_memory.h"
#include "stopped_child.h"
#include "test_files.h"

namespace {

const uint32_t kPage = 4096;
const uint32_t kWord = TARGET_ADDR_SIZE;  // a stack word of the crashed process
const uint32_t kRepeatedAt = 3584;        // page offset of 48 words of three values

// gather_stack_words then the lines it gathered, as one frame's words.
int stack_words_text(int fd, frame_list* frames, target_addr* cursor, uint32_t count, int label) {
  const auto& source = fixture_sources()[frames];
  stack_data stack;
  int rc = stack_data_init(&stack);
  if (rc == 0) {
    rc = gather_stack_words(&stack, source.second, source.first, source.first, cursor, count,
                            label);
  }
  if (rc == 0) rc = write_stack_lines(fd, &stack, 0, stack.count);
  release_stack_data(&stack);
  return rc;
}

class StackRecord : public ::testing::Test {
 protected:
  // One readable page between two holes; the fake memory holds the same
  // words at the same addresses.
  static void SetUpTestSuite() {
    uint8_t* m = static_cast<uint8_t*>(
        mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(m, MAP_FAILED);
    munmap(m, kPage);
    munmap(m + 2 * kPage, kPage);
    page_ = m + kPage;
    target_addr* words = reinterpret_cast<target_addr*>(page_);
    for (uint32_t k = 0; k < kPage / kWord; k++) words[k] = 0xa0000000u | k;
    words[1] = 0x10000010;  // into the APK's library
    words[2] = 0x20000020;  // into a named pseudo-mapping
    words[3] = 0x30000000;  // into an anonymous mapping
    // The same three values again and again, for the remembered annotations.
    const target_addr repeated[3] = {0x10000010, 0x20000020, 0x30000000};
    for (uint32_t k = 0; k < 48; k++) words[kRepeatedAt / kWord + k] = repeated[k % 3];
    memory_ = new fake_memory;
    memory_->set_bytes(addr_of(page_), page_, kPage);
  }
  static void TearDownTestSuite() {
    delete memory_;
    memory_ = nullptr;
  }

  void SetUp() override {
    maps_ = maps_from_lines(
        {
            "10000000-10010000 r-xp 00003000 08:01 77 /data/app/base.apk",
            "20000000-20010000 rw-p 00000000 00:00 0 [anon:thread signal stack]",
            "30000000-30010000 rw-p 00000000 00:00 0",
        });
    attach_soname_elf(map_at(maps_, 0x10000000), "libinner.so", 0x3000);
  }

  target_addr at(uint32_t offset) { return addr_of(page_) + offset; }

  // The expected line of the word at page offset `offset`.
  std::string word(uint32_t offset, int label = -1) {
    char text[128];
    target_addr value;
    memcpy(&value, page_ + offset, kWord);
    int n = label >= 0 ? snprintf(text, sizeof(text), "    #%02d  ", label)
                       : snprintf(text, sizeof(text), "         ");
    snprintf(text + n, sizeof(text) - n, "%0*llx  %0*llx", TARGET_ADDR_HEX_DIGITS,
             static_cast<unsigned long long>(at(offset)), TARGET_ADDR_HEX_DIGITS,
             static_cast<unsigned long long>(value));
    std::string line = text;
    if (value == 0x10000010) line += "  /data/app/base.apk!libinner.so";
    if (value == 0x20000020) line += "  [anon:thread signal stack]";
    return line + "\n";
  }
  std::string words(uint32_t offset, uint32_t count, int label = -1) {
    std::string out;
    for (uint32_t i = 0; i < count; i++) out += word(offset + kWord * i, i == 0 ? label : -1);
    return out;
  }

  std::string stack_of(frame_list* frames, int* rc) {
    target_thread t{};
    t.pid = getpid();
    t.frames = frames;
    return capture_writer([&](int fd) { return write_thread_stack(fd, &t); }, rc);
  }

  static uint8_t* page_;
  static fake_memory* memory_;
  map_list* maps_ = nullptr;
};
uint8_t* StackRecord::page_ = nullptr;
fake_memory* StackRecord::memory_ = nullptr;

#if TARGET_ADDR_BITS == 64
const char kGap[] = "         ................  ................\n";
#else
const char kGap[] = "         ........  ........\n";
#endif

TEST_F(StackRecord, WordsBelowSpFramesAndGaps) {
  frame_list* frames = frames_of(memory_->reader(), maps_,
                                 {{nullptr, 0, 0, nullptr, 0},                   // no sp: skipped
                                  {nullptr, 0, at(16 * kWord), nullptr, 0},      // two words to the next
                                  {nullptr, 0, at(18 * kWord), nullptr, 0},      // 2 bytes: one word
                                  {nullptr, 0, at(18 * kWord + 2), nullptr, 0},  // far below the next
                                  {nullptr, 0, at(100 * kWord), nullptr, 0},     // next has no sp
                                  {nullptr, 0, 0, nullptr, 0},                   // ends the walk
                                  {nullptr, 0, at(200 * kWord), nullptr, 0}});
  int rc = -1;
  std::string expected = "stack:\n" + words(0, 16) + words(16 * kWord, 2, 1) +
                         words(18 * kWord, 1, 2) + kGap + words(18 * kWord + 2, 16, 3) + kGap +
                         words(100 * kWord, 16, 4) + "\n";
  EXPECT_EQ(stack_of(frames, &rc), expected);
  EXPECT_EQ(rc, 0);
}

TEST_F(StackRecord, NextFrameBelowThisOneShowsSixteenWords) {
  frame_list* frames = frames_of(
      memory_->reader(), maps_,
      {{nullptr, 0, at(32 * kWord), nullptr, 0}, {nullptr, 0, at(24 * kWord), nullptr, 0}});
  int rc = -1;
  std::string expected = "stack:\n" + words(16 * kWord, 16) + words(32 * kWord, 16, 0) + kGap +
                         words(24 * kWord, 16, 1) + "\n";
  EXPECT_EQ(stack_of(frames, &rc), expected);
}

TEST_F(StackRecord, ShortReadAtAnUnmappedPageDropsWordsAndMarksTheGap) {
  frame_list* frames = frames_of(memory_->reader(), maps_,
                                 {{nullptr, 0, at(kPage - 4 * kWord), nullptr, 0},
                                  {nullptr, 0, at(kPage + 8 * kWord), nullptr, 0},
                                  {nullptr, 0, at(kPage + 24 * kWord), nullptr, 0}});
  int rc = -1;
  // Frame 1 and 2 lie in the hole: their labels never appear.
  std::string expected = "stack:\n" + words(kPage - 20 * kWord, 16) +
                         words(kPage - 4 * kWord, 4, 0) + kGap + kGap + "\n";
  EXPECT_EQ(stack_of(frames, &rc), expected);
  EXPECT_EQ(rc, 0);
}

TEST_F(StackRecord, StackWordsAdvanceTheCursorOnlyOverWhatWasRead) {
  frame_list* frames = frames_of(memory_->reader(), maps_, {});
  target_addr cursor = at(kPage - 2 * kWord);
  int rc = -1;
  std::string text =
      capture_writer([&](int fd) { return stack_words_text(fd, frames, &cursor, 40, 7); }, &rc);
  EXPECT_EQ(text, words(kPage - 2 * kWord, 2, 7));
  EXPECT_EQ(cursor, at(kPage));
  cursor = at(0) - 64;
  EXPECT_EQ(capture_writer([&](int fd) { return stack_words_text(fd, frames, &cursor, 16, -1); }, &rc),
            "");
  EXPECT_EQ(cursor, at(0) - 64);
  EXPECT_EQ(rc, 0);
}

// The labels are composed without the formatter; snprintf's "%02d" is the
// oracle, three-digit frame numbers included.
TEST_F(StackRecord, FrameLabelsAreThoseOfTheFormatter) {
  frame_list* frames = frames_of(memory_->reader(), maps_, {});
  for (int label : {0, 7, 9, 10, 99, 100, 255}) {
    target_addr cursor = at(4 * kWord);
    int rc = -1;
    EXPECT_EQ(capture_writer([&](int fd) { return stack_words_text(fd, frames, &cursor, 3, label); },
                      &rc),
              words(4 * kWord, 3, label))
        << label;
    EXPECT_EQ(rc, 0);
  }
}

// Inside write_stack the annotations are remembered by value: a stack that
// holds the same words for several frames shows them as the words alone do.
TEST_F(StackRecord, RememberedAnnotationsAreTheWordsOwn) {
  const uint32_t base = kRepeatedAt + 16 * kWord;
  frame_list* frames = frames_of(memory_->reader(), maps_,
                                 {{nullptr, 0, at(base), nullptr, 0},
                                  {nullptr, 0, at(base + 2 * kWord), nullptr, 0},
                                  {nullptr, 0, at(base + 4 * kWord), nullptr, 0}});
  int rc = -1;
  std::string expected = "stack:\n" + words(base - 16 * kWord, 16) + words(base, 2, 0) +
                         words(base + 2 * kWord, 2, 1) + words(base + 4 * kWord, 16, 2) + "\n";
  EXPECT_EQ(stack_of(frames, &rc), expected);
  // Again, the same thread: nothing left over from the first pass.
  EXPECT_EQ(stack_of(frames, &rc), expected);
  EXPECT_EQ(rc, 0);
}

TEST_F(StackRecord, NotWrittenForThreadsThatCannotBeUnwound) {
  frame_list* frames = frames_of(memory_->reader(), maps_, {{nullptr, 0, at(64), nullptr, 0}});
  target_thread t{};
  t.state = THREAD_STATE_ATTACH_FAILED;
  t.frames = frames;
  int rc = -1;
  EXPECT_EQ(capture_writer([&](int fd) { return write_thread_stack(fd, &t); }, &rc), "");
  EXPECT_EQ(rc, 0);
}

}  // namespace
