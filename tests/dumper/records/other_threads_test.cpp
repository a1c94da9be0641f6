#include "dumper/records/other_threads_record.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/output_buffer.h"
#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"
#include "dumper/records/backtrace_record.h"
#include "dumper/records/registers_record.h"
#include "dumper/records/stack_record.h"
#include "dumper/records/thread_identity.h"
#include "dumper/unwind/frame_list.h"
#include "tests/dumper/records/record_fixtures.h"
#include "tests/dumper/records/record_capture.h"
#include "fake_memory.h"
#include "test_files.h"

namespace {

const char kRule[] = "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---\n";
const char kEnd[] = "+++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++\n";

// Base64 of the expressions (coreutils base64):
const char kWorker1Or3[] = "Xldvcmtlci0oMXwzKSQ=";  // ^Worker-(1|3)$
const char kRender[] = "XlJlbmRlciQ=";              // ^Render$
const char kNope[] = "Xk5vcGUk";                    // ^Nope$
const char kWorker[] = "Xldvcmtlcg==";              // ^Worker
const char kOpenParen[] = "KA==";                   // (  (does not compile)

// Words the fake frames point their sp at, in a fake process memory, so the
// stack section has something to read.
const uint32_t kStack = 0x0A000000u;
const uint32_t kStackWords = 64;
fake_memory g_memory;

// The fake walker: the threads in g_walkable get a one-frame list; others
// fail as a thread without a usable stack would.
std::set<int32_t> g_walkable;
std::vector<int32_t> g_unwound;
std::deque<frame_list> g_lists;
std::deque<unwind_frame> g_frames;

int fake_unwind(target_thread* thread, map_list*, mem_reader*) {
  g_unwound.push_back(thread->tid);
  if (thread->state != THREAD_STATE_ATTACHED) return ZV_ERR_NOT_UNWINDABLE;
  if (g_walkable.count(thread->tid) == 0) return ZV_ERR_MISSING;
  g_lists.emplace_back();
  frame_list* list = &g_lists.back();
  *list = frame_list{};
  g_frames.emplace_back();
  unwind_frame* frame = &g_frames.back();
  *frame = unwind_frame{};
  frame->pc = 0x1000 + static_cast<uint32_t>(thread->tid);
  frame->rel_pc = frame->pc;
  frame->sp = kStack + 32 * 4;
  frame_list_append(list, frame);
  thread->frames = list;
  return 0;
}

const char* const kNames[] = {"main",     "Render",   "Worker-1", "Worker-2",
                              "Worker-3", "Worker-4", "Worker-5", "Audio"};

class OtherThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint32_t i = 0; i < kStackWords; ++i) g_memory.set_u32(kStack + 4 * i, 0x5a000000u + i);
    g_walkable.clear();
    g_unwound.clear();
    process_ = target_process{};
    process_.pid = 4000;
    process_.cmdline = const_cast<char*>("/system/bin/app_process");
    tailq_init(&process_.threads);
    maps_ = map_list{};
    process_.maps = &maps_;
    process_.memory = g_memory.reader();
  }

  // Threads get tids 4000, 4001, ... in list order.
  void add_threads(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      threads_.emplace_back();
      target_thread* thread = &threads_.back();
      *thread = target_thread{};
      thread->pid = process_.pid;
      thread->tid = process_.pid + static_cast<int32_t>(process_.thread_count);
      thread->name = const_cast<char*>(kNames[process_.thread_count % 8]);
      for (int r = 0; r < 9; ++r) thread->regs.r[r] = (static_cast<uint32_t>(thread->tid) << 8) | r;
      tailq_append(&process_.threads, thread);
      process_.thread_count++;
    }
  }

  target_thread* thread(int32_t tid) { return find_thread(&process_, tid); }

  std::string write(int32_t max, const char* whitelist, int* result) {
    return capture_writer(
        [&](int fd) {
          return write_other_threads_using(fd, &process_, max, whitelist, fake_unwind);
        },
        result);
  }

  // What a dumped thread's block must be, from the shared section writers.
  std::string block(int32_t tid) {
    target_thread* t = thread(tid);
    int rc = 0;
    std::string text = kRule;
    text += capture_writer([&](int fd) { return write_thread_identity(fd, t, &process_); }, &rc);
    text += capture_writer([&](int fd) { return write_registers(fd, t); }, &rc);
    if (t->frames != nullptr) {
      text += capture_writer(
          [&](int fd) { return write_thread_backtrace(fd, t); }, &rc);
      text += capture_writer(
          [&](int fd) { return write_thread_stack(fd, t, &maps_, g_memory.reader()); }, &rc);
    }
    return text;
  }

  target_process process_;
  map_list maps_;
  std::deque<target_thread> threads_;
};

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += part;
  return text;
}

TEST_F(OtherThreadsTest, NoWhitelistNoLimitDumpsEveryOtherThread) {
  add_threads(8);
  process_.crashed_tid = 4002;
  thread(4005)->state = THREAD_STATE_ATTACH_FAILED;
  thread(4006)->state = THREAD_STATE_NO_REGS;
  g_walkable = {4000, 4001, 4003, 4004, 4007};
  int result = -1;
  std::string text = write(0, nullptr, &result);
  EXPECT_EQ(result, 0);
  // Every thread but the crashed one was offered to the walker, in order.
  EXPECT_EQ(g_unwound, (std::vector<int32_t>{4000, 4001, 4003, 4004, 4005, 4006, 4007}));
  std::string expected = join({block(4000), block(4001), block(4003), block(4004), block(4005),
                               block(4006), block(4007)});
  expected +=
      "total threads (exclude the crashed thread): 7\n"
      "dumped threads: 7\n";
  expected += kEnd;
  EXPECT_EQ(text, expected);
  // The blocks of walkable threads hold backtrace and stack; the threads
  // that could not be attached only their identity.
  EXPECT_NE(block(4000).find("backtrace:\n"), std::string::npos);
  EXPECT_NE(block(4000).find("stack:\n"), std::string::npos);
  EXPECT_EQ(block(4005),
            std::string(kRule) + "pid: 4000, tid: 4005, name: Worker-4  >>> "
                                 "/system/bin/app_process <<<\n");
  EXPECT_NE(thread(4001)->frames, nullptr);
  EXPECT_EQ(thread(4002)->frames, nullptr);
}

// Counters and blocks for whitelists and limits.
TEST_F(OtherThreadsTest, WhitelistAndLimitTable) {
  struct whitelist_case {
    std::string whitelist;
    int32_t max;
    std::vector<int32_t> dumped;
    std::string counters;
  };
  const std::vector<whitelist_case> cases = {
      // Two expressions, one holding "|": Render, Worker-1 and Worker-3.
      {std::string(kWorker1Or3) + "|" + kRender, 0, {4001, 4002, 4004},
       "total threads (exclude the crashed thread): 7\n"
       "threads matched whitelist: 3\n"
       "dumped threads: 3\n"},
      // Matches nothing: one rule, the counters.
      {kNope, 0, {},
       std::string(kRule) + "total threads (exclude the crashed thread): 7\n"
                            "threads matched whitelist: 0\n"
                            "dumped threads: 0\n"},
      // Five matches, limit 2.
      {kWorker, 2, {4002, 4003},
       "total threads (exclude the crashed thread): 7\n"
       "threads matched whitelist: 5\n"
       "threads ignored by max count limit: 3\n"
       "dumped threads: 2\n"},
      // No whitelist, limit 2 of seven.
      {"", 2, {4000, 4001},
       "total threads (exclude the crashed thread): 7\n"
       "threads ignored by max count limit: 5\n"
       "dumped threads: 2\n"},
      // No usable field, empty fields: the whitelist is off.
      {std::string("||") + kOpenParen + "|Zm9|", 0, {4000, 4001, 4002, 4003, 4004, 4005, 4006},
       "total threads (exclude the crashed thread): 7\n"
       "dumped threads: 7\n"},
      // A limit above the matches ignores nothing but is still reported; a
      // negative one is a very large unsigned limit.
      {kWorker, 9, {4002, 4003, 4004, 4005, 4006},
       "total threads (exclude the crashed thread): 7\n"
       "threads matched whitelist: 5\n"
       "threads ignored by max count limit: 0\n"
       "dumped threads: 5\n"},
      {"", -1, {4000, 4001, 4002, 4003, 4004, 4005, 4006},
       "total threads (exclude the crashed thread): 7\n"
       "threads ignored by max count limit: 0\n"
       "dumped threads: 7\n"},
  };
  add_threads(8);
  // Threads: main 4000, Render 4001, Worker-1..5 4002..4006, Audio 4007,
  // which crashed.
  process_.crashed_tid = 4007;
  for (const whitelist_case& c : cases) {
    for (target_thread& t : threads_) t.frames = nullptr;
    g_walkable = {4001, 4003};
    int result = -1;
    std::string text = write(c.max, c.whitelist.c_str(), &result);
    EXPECT_EQ(result, 0) << c.whitelist;
    std::string expected;
    for (int32_t tid : c.dumped) expected += block(tid);
    expected += c.counters;
    expected += kEnd;
    EXPECT_EQ(text, expected) << c.whitelist << " max " << c.max;

    // Walked ahead (with the real walker) the same threads are chosen, each
    // once; the section then walks none again and counts as before.
    for (target_thread& t : threads_) t.frames = nullptr;
    other_threads_selection selection;
    begin_other_threads_selection(&process_, c.max, c.whitelist.c_str(), &selection);
    std::vector<int32_t> walked;
    while (walk_next_other_thread(&selection, &process_)) {}
    for (target_thread& t : threads_) {
      if (t.frames != nullptr) walked.push_back(t.tid);
    }
    EXPECT_EQ(walked, c.dumped) << c.whitelist << " max " << c.max;
    EXPECT_FALSE(walk_next_other_thread(&selection, &process_));
    g_unwound.clear();
    text = capture_writer(
        [&](int fd) {
          return write_other_threads_selected(fd, &process_, &selection, c.max, fake_unwind);
        },
        &result);
    release_other_threads_selection(&selection);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(g_unwound.empty()) << c.whitelist << " max " << c.max;
    const std::string tail = c.counters + kEnd;
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

TEST_F(OtherThreadsTest, ProcessWithOneThreadWritesNothing) {
  add_threads(1);
  process_.crashed_tid = 4000;
  int result = -1;
  EXPECT_EQ(write(0, kWorker, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(g_unwound.empty());
}

// The blocks that the walk ahead writes into memory are the section's own:
// the section written from them equals the section written at its turn,
// both for a few threads (every block ahead) and for so many that the text
// ahead fills up (the first blocks ahead, the rest at their turn).
TEST_F(OtherThreadsTest, BlocksWrittenAheadAreTheSectionsBytes) {
  struct written_ahead_case {
    size_t threads;
    bool every_block_ahead;
  };
  for (const written_ahead_case& c : {written_ahead_case{8, true}, {4000, false}}) {
    SetUp();
    threads_.clear();
    add_threads(c.threads);
    process_.crashed_tid = 4001;
    thread(4003)->state = THREAD_STATE_ATTACH_FAILED;
    for (const target_thread& t : threads_) g_walkable.insert(t.tid);
    // Walked before, so that both roads write the same walks.
    for (target_thread& t : threads_) {
      if (t.tid != process_.crashed_tid) fake_unwind(&t, nullptr, nullptr);
    }
    int result = -1;
    const std::string at_its_turn = write(0, nullptr, &result);
    ASSERT_EQ(result, 0);

    int fd = temp_fd();
    ASSERT_GE(fd, 0);
    output_buffer_attach(fd);
    other_threads_selection selection;
    begin_other_threads_selection(&process_, 0, nullptr, &selection);
    uint32_t walked = 0;
    while (walk_next_other_thread(&selection, &process_)) walked++;
    EXPECT_EQ(walked, c.threads - 1);
    EXPECT_EQ(read_fd(fd), "") << "nothing reaches the file ahead of its turn";
    EXPECT_LE(selection.ahead_text.used, OTHER_THREADS_AHEAD_TEXT_MAX);
    if (c.every_block_ahead) {
      EXPECT_EQ(selection.ahead_written, walked);
    } else {
      EXPECT_GT(selection.ahead_written, 0u);
      EXPECT_LT(selection.ahead_written, walked);
    }
    g_unwound.clear();
    EXPECT_EQ(write_other_threads_selected(fd, &process_, &selection, 0, fake_unwind), 0);
    EXPECT_EQ(output_buffer_flush(fd), 0);
    output_buffer_detach();
    release_other_threads_selection(&selection);
    EXPECT_EQ(read_fd(fd), at_its_turn) << c.threads << " threads";
    // The thread that could not be attached is among the first blocks, so
    // it is not offered to the walker again at its turn.
    EXPECT_TRUE(g_unwound.empty());
    close(fd);
  }
}

}  // namespace
