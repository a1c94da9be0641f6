/*
 * Checks the descriptor writers through real pipes, and parse_int and trim_space through tables of
 * cases. A pipe test writes, closes the write end and then drains the read end, so the whole
 * output can be compared at once. The interrupt test needs a second thread, because its writer
 * blocks on a full pipe until someone reads. The writers return 0, an errno value or a ZV_ERR
 * code, and the tests tell these apart.
 */
#include "common/output.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/error.h"
#include "emulation_probe.h"
#include "tests/support/thread_wait.h"

namespace {

// Reads until end of file, so the write end must be closed first or the last read blocks forever.
std::string drain(int fd) {
  std::string all;
  char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof(chunk))) > 0) all.append(chunk, got);
  return all;
}

// Owns both ends of a pipe. An end closed early is set to -1, so that the destructor doesn't close
// its number again.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(0, pipe(fds)); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  void close_write() {
    close(fds[1]);
    fds[1] = -1;
  }
};

TEST(Output, WritersDeliverTheirText) {
  Pipe p;
  EXPECT_EQ(0, write_fully(p.fds[1], "abc", 3));
  EXPECT_EQ(0, write_fully(p.fds[1], nullptr, 0));
  EXPECT_EQ(0, write_string(p.fds[1], "def\n"));
  EXPECT_EQ(0, write_string(p.fds[1], ""));
  EXPECT_EQ(0, write_format(p.fds[1], "%s=%d %08x\n", "pid", 42, 0xabu));
  EXPECT_EQ(0, write_format_safe(p.fds[1], "%s=%d %08x\n", "tid", -7, 0xcdu));
  EXPECT_EQ(0, write_format(p.fds[1], "%s", ""));
  EXPECT_EQ(0, write_format_safe(p.fds[1], "%s", ""));
  p.close_write();
  EXPECT_EQ("abcdef\npid=42 000000ab\ntid=-7 000000cd\n", drain(p.fds[0]));
}

TEST(Output, BadDescriptorsAndFailedWrites) {
  // -1 is refused before any system call, so errno stays as it was.
  errno = 0;
  EXPECT_EQ(ZV_ERR_INVALID, write_fully(-1, "x", 1));
  EXPECT_EQ(ZV_ERR_INVALID, write_string(-1, "x"));
  EXPECT_EQ(ZV_ERR_INVALID, write_format(-1, "x"));
  EXPECT_EQ(ZV_ERR_INVALID, write_format_safe(-1, "x"));
  EXPECT_EQ(0, errno);

  // dup followed by close yields a number that was valid and is now closed, so the write reaches
  // the kernel and fails there with EBADF.
  int closed = dup(0);
  ASSERT_GE(closed, 0);
  close(closed);
  EXPECT_EQ(EBADF, write_fully(closed, "x", 1));
  EXPECT_EQ(EBADF, write_format_safe(closed, "%d", 1));
  EXPECT_EQ(0, write_string(closed, ""));  // nothing to write, no call

  // With the default action, SIGPIPE would kill the test process before write could return EPIPE.
  signal(SIGPIPE, SIG_IGN);
  Pipe p;
  close(p.fds[0]);
  p.fds[0] = -1;
  EXPECT_EQ(EPIPE, write_string(p.fds[1], "lost"));
  signal(SIGPIPE, SIG_DFL);
}

// A text too long for the 1024-byte line keeps its first 1023 bytes and, when
// the format ends a line, still ends with a newline.
TEST(Output, OverlongLinesAreCutToTheBuffer) {
  std::string long_path(2000, 'p');
  for (auto writer : {&write_format, &write_format_safe}) {
    Pipe p;
    EXPECT_EQ(0, writer(p.fds[1], "path %s\n", long_path.c_str()));
    EXPECT_EQ(0, writer(p.fds[1], "%s", long_path.c_str()));
    p.close_write();
    std::string out = drain(p.fds[0]);
    // Two lines of 1023 bytes: the first is 5 for "path ", 1017 p's and the newline, the second
    // has no newline to keep.
    ASSERT_EQ(2046u, out.size());
    EXPECT_EQ("path " + std::string(1017, 'p') + "\n", out.substr(0, 1023));
    EXPECT_EQ(std::string(1023, 'p'), out.substr(1023));
  }
}

// Written by the signal handler in one thread and read by the other, hence atomic.
std::atomic<int> g_interrupts{0};
void count_interrupt(int) { g_interrupts.fetch_add(1); }

// The write end starts full, so write_fully blocks; signals without
// SA_RESTART interrupt it (EINTR before any byte, short counts after some)
// until the reader drains. Every byte must still arrive once, in order.
TEST(Output, WriteFullySurvivesInterruptsAndShortWrites) {
  SKIP_UNLESS_PROBE(probe_foreign_proc_threads);
  struct sigaction action = {}, old_action;
  action.sa_handler = count_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old_action));

  Pipe p;
  int flags = fcntl(p.fds[1], F_GETFL);
  // Non-blocking only while filling: the loop ends when the full pipe refuses a write, and the
  // restored flags make write_fully block.
  fcntl(p.fds[1], F_SETFL, flags | O_NONBLOCK);
  std::string prefill;
  char fill[4096];
  memset(fill, '#', sizeof(fill));
  ssize_t put;
  while ((put = write(p.fds[1], fill, sizeof(fill))) > 0) prefill.append(fill, put);
  fcntl(p.fds[1], F_SETFL, flags);

  // More than a pipe holds by default, so the writer has to wait for the reader again and again.
  std::string payload(200000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);

  g_interrupts = 0;
  // Taken before the reader starts; inside the lambda these calls would name the reader instead.
  pthread_t writer_thread = pthread_self();
  pid_t writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
  std::string received;
  std::thread reader([&] {
    // Each of these meets the writer asleep in a write that has put no
    // byte yet, and the next waits for its handler.
    for (int i = 0; i < 5; ++i) {
      if (!wait_until([&] { return thread_sleeps_in(writer_tid, SYS_write); })) {
        ADD_FAILURE() << "the writer never blocked before signal " << i;
        // Leaves only this loop; the drain below still runs, so the writer can finish.
        break;
      }
      pthread_kill(writer_thread, SIGUSR1);
      // Pending signals of the same kind merge into one, so the next is sent only once this one
      // was counted.
      if (!wait_until([&] { return g_interrupts.load() == i + 1; })) break;
    }
    // Drain in small steps with more signals, so some land mid-transfer.
    char chunk[8192];
    ssize_t got;
    int step = 0;
    while ((got = read(p.fds[0], chunk, sizeof(chunk))) > 0) {
      received.append(chunk, got);
      if (++step % 4 == 0) pthread_kill(writer_thread, SIGUSR1);
    }
  });
  int result = write_fully(p.fds[1], payload.data(), payload.size());
  // Ends the reader's loop; joining first would wait forever on a read that never sees end of
  // file.
  p.close_write();
  reader.join();
  sigaction(SIGUSR1, &old_action, nullptr);

  EXPECT_EQ(0, result);
  // Only the first five signals are waited for; later ones may merge, so the exact count is open.
  EXPECT_GE(g_interrupts.load(), 5);
  EXPECT_EQ(prefill + payload, received);
}

TEST(Output, ParseIntIsStrict) {
  struct Case {
    const char* text;
    int code;
    int value;
  } const cases[] = {
      {"123", 0, 123},          {"-5", 0, -5},
      {"0", 0, 0},              {"2147483647", 0, 2147483647},
      {"-2147483648", 0, INT32_MIN}, {"007", 0, 7},
      {"", ZV_ERR_INVALID, 0},  {"-", ZV_ERR_INVALID, 0},
      {"12a", ZV_ERR_INVALID, 0}, {" 12", ZV_ERR_INVALID, 0},
      {"12 ", ZV_ERR_INVALID, 0}, {"12\n", ZV_ERR_INVALID, 0},
      {"+3", ZV_ERR_INVALID, 0}, {"--3", ZV_ERR_INVALID, 0},
      {"2147483648", ZV_ERR_INVALID, 0}, {"-2147483649", ZV_ERR_INVALID, 0},
      {"99999999999999999999", ZV_ERR_INVALID, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is the expected result of no case, so finding it afterwards proves that a refused text
    // left the output alone.
    int value = 99;
    EXPECT_EQ(c.code, parse_int(c.text, &value));
    EXPECT_EQ(c.code == 0 ? c.value : 99, value);
  }
  int value;
  EXPECT_EQ(ZV_ERR_INVALID, parse_int(nullptr, &value));
  EXPECT_EQ(ZV_ERR_INVALID, parse_int("1", nullptr));
}

TEST(Output, TrimSpace) {
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      {"main\n", "main"}, {"   ", ""},      {"", ""},         {"\t a b \r\n", "a b"},
      {"x", "x"},         {"\n\n", ""},     {" lead", "lead"}, {"trail\v\f", "trail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string copy = c.in;
    char* trimmed = trim_space(&copy[0]);
    ASSERT_NE(nullptr, trimmed);
    EXPECT_STREQ(c.out, trimmed);
    // The result must point into the copy: trimming moves the start and doesn't allocate.
    EXPECT_GE(trimmed, copy.data());
    EXPECT_LE(trimmed, copy.data() + copy.size());
  }
  EXPECT_EQ(nullptr, trim_space(nullptr));
}

}  // namespace
