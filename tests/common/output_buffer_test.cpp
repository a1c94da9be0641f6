// The tombstone's output buffer in real descriptors: what reaches the file
// and when, how many write() calls it takes (the kernel's own count in
// /proc/thread-self/io), where a failed write shows, and the signal roads:
// the alarm that overruns the run and a flush it interrupts.
#include "common/output_buffer.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/error.h"
#include "common/output.h"
#include "common/output_spool.h"
#include "dumper/alarm_flush.h"
#include "test_files.h"

namespace {

// One field of this thread's /proc io counters, read with one read().
long io_counter(const char* field) {
  int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* at = strstr(buf, field);
  return at != nullptr ? atol(at + strlen(field)) : -1;
}

// write() calls made by fn, less what reading the counters costs.
template <typename Fn>
long writes_made_by(Fn fn) {
  long before = io_counter("syscw: ");
  fn();
  long after = io_counter("syscw: ");
  return before < 0 || after < 0 ? -1 : after - before;
}

class OutputBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("zv_outbuf_");
    path_ = dir_ + "/tombstone";
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    output_buffer_detach();
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
  int fd_ = -1;
};

TEST_F(OutputBufferTest, LinesReachTheFileAtTheFlushInLargeWrites) {
  output_buffer_attach(fd_);
  std::string want;
  size_t before_flush = 0;
  long writes = writes_made_by([&] {
    for (int i = 0; i < 5000; i++) {
      // 50-byte lines through all four writers: 250 KB, about 4 buffers.
      char line[64];
      snprintf(line, sizeof(line), "    line %06d .................................\n", i);
      want += line;
      switch (i % 4) {
        case 0: ASSERT_EQ(write_string(fd_, line), 0); break;
        case 1: ASSERT_EQ(write_fully(fd_, line, strlen(line)), 0); break;
        case 2: ASSERT_EQ(write_format(fd_, "%s", line), 0); break;
        default: ASSERT_EQ(write_format_safe(fd_, "%s", line), 0); break;
      }
    }
    before_flush = read_file(path_).size();
    ASSERT_EQ(output_buffer_flush(fd_), 0);
  });
  // Before the flush, only buffers filled to within a line of their size.
  EXPECT_LE(before_flush, want.size());
  EXPECT_GT(before_flush, want.size() - OUTPUT_BUFFER_SIZE);
  EXPECT_EQ(before_flush % 50, 0u);
  EXPECT_EQ(read_file(path_), want);
  ASSERT_GE(writes, 0);
  // One write per full buffer and one for the rest.
  EXPECT_EQ(writes, static_cast<long>(before_flush / (OUTPUT_BUFFER_SIZE - 50) + 1));
  EXPECT_EQ(output_buffer_pending(), 0u);
  // A flush with nothing pending, or of another descriptor, writes nothing.
  EXPECT_EQ(writes_made_by([&] {
              EXPECT_EQ(output_buffer_flush(fd_), 0);
              EXPECT_EQ(output_buffer_flush(STDERR_FILENO), 0);
            }),
            0);
}

TEST_F(OutputBufferTest, AChunkLargerThanTheBufferFollowsWhatWasPending) {
  output_buffer_attach(fd_);
  std::string big(OUTPUT_BUFFER_SIZE * 2 + 17, 'b');
  ASSERT_EQ(write_string(fd_, "head\n"), 0);
  ASSERT_EQ(write_fully(fd_, big.data(), big.size()), 0);
  ASSERT_EQ(write_string(fd_, "tail\n"), 0);
  EXPECT_EQ(read_file(path_), "head\n" + big);
  ASSERT_EQ(output_buffer_flush(fd_), 0);
  EXPECT_EQ(read_file(path_), "head\n" + big + "tail\n");
}

TEST_F(OutputBufferTest, OtherDescriptorsAreWrittenAtOnce) {
  output_buffer_attach(fd_);
  std::string other_path = dir_ + "/other";
  int other = open(other_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(write_string(other, "straight\n"), 0);
  ASSERT_EQ(write_string(fd_, "held\n"), 0);
  EXPECT_EQ(read_file(other_path), "straight\n");
  EXPECT_EQ(read_file(path_), "");
  close(other);
  unlink(other_path.c_str());
  // Detached, the tombstone descriptor is written at once too.
  output_buffer_detach();
  ASSERT_EQ(write_string(fd_, "now\n"), 0);
  EXPECT_EQ(read_file(path_), "now\n");
  EXPECT_EQ(write_string(-1, "x"), ZV_ERR_INVALID);
}

// A full device refuses the flush: its errno comes back from the flush (or
// from the write that filled the buffer), and the refused bytes are gone,
// so the next section starts on an empty buffer.
TEST(OutputBufferFailure, AFailedWriteShowsAtTheFlushThatMadeIt) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  output_buffer_attach(full);
  EXPECT_EQ(write_string(full, "section one\n"), 0);
  EXPECT_EQ(output_buffer_flush(full), ENOSPC);
  EXPECT_EQ(output_buffer_pending(), 0u);
  std::string line(1000, 'x');
  int rc = 0;
  int calls = 0;
  while (rc == 0 && calls < 1000) {
    rc = write_fully(full, line.data(), line.size());
    ++calls;
  }
  EXPECT_EQ(rc, ENOSPC);
  EXPECT_EQ(calls, OUTPUT_BUFFER_SIZE / 1000 + 1) << "the write that did not fit flushed";
  EXPECT_EQ(output_buffer_pending(), 0u);
  output_buffer_detach();
  close(full);
}

// The alarm road in a child: the handler writes what is pending and the
// child still dies of SIGALRM.
TEST_F(OutputBufferTest, TheAlarmFlushesWhatIsPendingAndStillKills) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    output_buffer_attach(fd_);
    write_string(fd_, "header\n");
    output_buffer_flush(fd_);
    write_string(fd_, "half a section\n");
    if (install_alarm_flush() != 0) _exit(2);
    alarm(1);
    for (;;) pause();
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGALRM);
  EXPECT_EQ(read_file(path_), "header\nhalf a section\n");
}

// An alarm that arrives while a flush is blocked in write(): the flush
// stops at the interrupted write, nothing is written twice, and the child
// dies of SIGALRM. A pipe that nobody reads makes the write block.
TEST(OutputBufferAlarm, AnAlarmDuringABlockedFlushEndsItAndKills) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(p[0]);
    output_buffer_attach(p[1]);
    std::string chunk(1000, 'a');
    for (int i = 0; i < 60; i++) {
      chunk[0] = static_cast<char>('A' + i % 26);
      write_fully(p[1], chunk.data(), chunk.size());
    }
    if (install_alarm_flush() != 0) _exit(2);
    alarm(1);
    output_buffer_flush(p[1]);  // 60 KB into a 64 KB pipe that nobody reads
    write_fully(p[1], chunk.data(), chunk.size());
    // Too large to hold: written past the buffer, it fills the pipe and blocks.
    std::string more(OUTPUT_BUFFER_SIZE + 1, 'm');
    write_fully(p[1], more.data(), more.size());
    _exit(3);
  }
  close(p[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGALRM);
  std::string got;
  char buf[65536];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  ASSERT_GE(got.size(), 60000u);
  // In order, no byte twice: 60 chunks, then the chunk, then the m's.
  for (int i = 0; i < 60; i++) {
    EXPECT_EQ(got[static_cast<size_t>(i) * 1000], static_cast<char>('A' + i % 26)) << i;
  }
  EXPECT_LE(got.size(), 61001u + OUTPUT_BUFFER_SIZE);
  for (size_t i = 61000; i < got.size(); i++) {
    ASSERT_EQ(got[i], 'm') << i;
  }
}

// A signal handler that found a flush in progress defers its signal; the
// flush writes everything and then the signal kills with its default action.
TEST_F(OutputBufferTest, ADeferredSignalIsRaisedWhenTheFlushEnds) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGALRM, SIG_IGN);
    output_buffer_attach(fd_);
    write_string(fd_, "all of it\n");
    output_buffer_defer_signal(SIGALRM);
    output_buffer_flush(fd_);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGALRM);
  EXPECT_EQ(read_file(path_), "all of it\n");
}

TEST_F(OutputBufferTest, TheRawFlushWritesPendingBytesForSignalHandlers) {
  output_buffer_attach(fd_);
  write_string(fd_, "pending\n");
  output_buffer_flush_raw();
  EXPECT_EQ(read_file(path_), "pending\n");
  EXPECT_EQ(output_buffer_pending(), 0u);
  output_buffer_flush_raw();
  EXPECT_EQ(read_file(path_), "pending\n");
}

// Text written ahead: while diverted, the tombstone's writes collect in the
// spool, a flush writes nothing, and a signal handler's raw flush has
// nothing to write; other descriptors are written at once as ever. A
// divert is refused with bytes pending, and an append past the spool's
// limit fails and adds nothing.
TEST_F(OutputBufferTest, DivertedWritesCollectInTheSpool) {
  output_spool spool;
  output_spool_init(&spool, 200 * 1024);
  EXPECT_FALSE(output_buffer_divert(&spool)) << "no descriptor attached";
  output_buffer_attach(fd_);
  ASSERT_EQ(write_string(fd_, "due\n"), 0);
  EXPECT_FALSE(output_buffer_divert(&spool)) << "bytes pending";
  ASSERT_EQ(output_buffer_flush(fd_), 0);
  ASSERT_TRUE(output_buffer_divert(&spool));
  std::string ahead;
  long writes = writes_made_by([&] {
    for (int i = 0; i < 2000; i++) {
      char line[64];
      snprintf(line, sizeof(line), "    ahead %06d ..............................\n", i);
      ahead += line;
      ASSERT_EQ(i % 2 == 0 ? write_string(fd_, line) : write_format(fd_, "%s", line), 0);
    }
    EXPECT_EQ(output_buffer_flush(fd_), 0);
    output_buffer_flush_raw();
  });
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(read_file(path_), "due\n");
  ASSERT_EQ(spool.used, ahead.size());
  EXPECT_EQ(std::string(spool.data, spool.used), ahead);
  // Past the limit: refused whole, the spool as it was.
  std::string big(spool.limit - spool.used + 1, 'x');
  EXPECT_EQ(write_fully(fd_, big.data(), big.size()), ZV_ERR_RANGE);
  EXPECT_EQ(spool.used, ahead.size());
  big.pop_back();
  EXPECT_EQ(write_fully(fd_, big.data(), big.size()), 0);
  EXPECT_EQ(spool.used, spool.limit);
  output_spool_truncate(&spool, ahead.size());
  EXPECT_EQ(spool.used, ahead.size());
  // Back to the file, which then takes the spooled text at its turn.
  ASSERT_TRUE(output_buffer_divert(nullptr));
  ASSERT_EQ(write_fully(fd_, spool.data, spool.used), 0);
  ASSERT_EQ(output_buffer_flush(fd_), 0);
  EXPECT_EQ(read_file(path_), "due\n" + ahead);
  output_spool_release(&spool);
  EXPECT_EQ(spool.used, 0u);
  EXPECT_EQ(spool.data, nullptr);
}

}  // namespace
