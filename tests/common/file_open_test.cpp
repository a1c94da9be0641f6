#include "common/file_open.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/thread_wait.h"
#include "emulation_probe.h"
#include "test_files.h"

// arm64 has only openat; elsewhere the C library may use either.
#if defined(SYS_open)
constexpr long kSysOpen = SYS_open;
#else
constexpr long kSysOpen = -1;
#endif

namespace {

std::atomic<int> g_interruptions{0};
void count_signal(int) { g_interruptions.fetch_add(1); }

struct fifo_open {
  const char* path;
  int fd;
  int error;
  std::atomic<pid_t> tid;
};

void* open_reader(void* arg) {
  fifo_open* job = static_cast<fifo_open*>(arg);
  job->tid = static_cast<pid_t>(syscall(SYS_gettid));
  job->fd = open_retry(job->path, O_RDONLY | O_CLOEXEC);
  job->error = errno;
  return nullptr;
}

TEST(OpenRetry, OpensAndReportsTheErrnoOfAFailure) {
  int fd = open_retry("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);

  errno = 0;
  EXPECT_EQ(open_retry("/nonexistent/zv/path", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(open_retry("/", O_WRONLY), -1);
  EXPECT_EQ(errno, EISDIR);
}

// A reader's open of a FIFO waits for a writer; signals without SA_RESTART
// interrupt that wait with EINTR, and the open must go on waiting.
TEST(OpenRetry, GoesOnAfterASignalInterruptsTheOpen) {
  SKIP_UNLESS_PROBE(probe_foreign_proc_threads);
  std::string dir = make_temp_dir("zv_open_");
  ASSERT_FALSE(dir.empty());
  std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct sigaction action = {}, old = {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the kernel returns EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  g_interruptions = 0;

  fifo_open job = {fifo.c_str(), -1, 0, {0}};
  pthread_t reader;
  ASSERT_EQ(pthread_create(&reader, nullptr, open_reader, &job), 0);
  // Each signal only once the reader waits in its open again, and the next
  // only once the last was taken: two pending signals would merge into one.
  // A wait that gives up still lets the reader finish below.
  for (int i = 0; i < 5; i++) {
    if (!wait_until([&] { return job.tid != 0 && thread_sleeps_in(job.tid, SYS_openat, kSysOpen); })) {
      ADD_FAILURE() << "the reader never waited in its open before signal " << i;
      break;
    }
    pthread_kill(reader, SIGUSR1);
    if (!wait_until([&] { return g_interruptions.load() == i + 1; })) {
      ADD_FAILURE() << "signal " << i << " was never taken";
      break;
    }
  }
  // Blocks until the reader's open is back at the FIFO, then lets it finish.
  int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  pthread_join(reader, nullptr);
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_GE(job.fd, 0) << strerror(job.error);
  EXPECT_EQ(g_interruptions.load(), 5);
  if (job.fd >= 0) close(job.fd);
  close(writer);
  unlink(fifo.c_str());
  rmdir(dir.c_str());
}

}  // namespace
