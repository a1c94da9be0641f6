// The dumper's ground, piece by piece, in forked children (each changes
// its own descriptor table and limits): every way of closing the inherited
// descriptors, the room the descriptor limit leaves, a missing descriptor
// told apart from a missing process, and the log stand-in on a standard
// error that cannot take a line.
#include "common/descriptor_close.h"
#include "dumper/inherited_ground.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <platform/log_capture.h>

#include "common/log.h"
#include "dumper/process/target_process.h"
#include "test_files.h"

namespace {

// Runs fn in a child; its return value is the child's exit status (0 for
// success, a number naming the check that failed otherwise). A child that
// blocks is ended by its alarm.
int in_child(const std::function<int()>& fn) {
  pid_t child = fork();
  if (child == 0) {
    alarm(10);
    _exit(fn());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(InheritedGround, EveryMethodClosesEveryDescriptorFromThreeUp) {
  struct {
    descriptor_close_method method;
    bool table_full;  // no room left to list /proc/self/fd
    descriptor_close_method expected;
  } cases[] = {
      {CLOSE_BY_RANGE, false, CLOSE_BY_RANGE},
      {CLOSE_BY_LISTING, false, CLOSE_BY_LISTING},
      {CLOSE_BY_LISTING, true, CLOSE_BY_COUNT},
      {CLOSE_BY_COUNT, false, CLOSE_BY_COUNT},
  };
  const int kLimit = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.method) * 10 + c.table_full);
    int status = in_child([&] {
      struct rlimit limit = {kLimit, kLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
      int last = c.table_full ? kLimit - 1 : 40;
      for (int fd = 3; fd <= last; fd++) {
        if (!is_open(fd) && dup2(0, fd) != fd) return 2;
      }
      if (close_descriptors_from(3, c.method) != c.expected) return 3;
      for (int fd = 0; fd <= 2; fd++) {
        if (!is_open(fd)) return 4;
      }
      for (int fd = 3; fd < kLimit; fd++) {
        if (is_open(fd)) return 5;
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

// 0-2 and the tombstone leave the working descriptors only from a limit
// of GROUND_DESCRIPTORS_NEEDED on.
TEST(InheritedGround, TheRoomIsTightBelowTheDescriptorsNeeded) {
  static_assert(GROUND_DESCRIPTORS_NEEDED == 6, "0-2, the tombstone and the log tool's pipe");
  for (rlim_t soft : {rlim_t{4}, rlim_t{5}, rlim_t{6}, rlim_t{1024}}) {
    SCOPED_TRACE(soft);
    int status = in_child([&] {
      struct rlimit limit;
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = soft;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
      bool tight = soft < static_cast<rlim_t>(GROUND_DESCRIPTORS_NEEDED);
      return descriptor_room_is_tight() == tight ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
  }
}

std::string g_logged;
void capture(int, const char*, const char* text) { g_logged = text; }

// A process whose task directory cannot be opened for want of a
// descriptor logs EMFILE; one that does not exist logs ENOENT.
TEST(InheritedGround, NoDescriptorIsLoggedAsItselfNotAsNoProcess) {
  int status = in_child([] {
    platform_log_set_hook(capture);
    platform_log_set_quiet(1);
    // Every number below the limit taken.
    struct rlimit limit = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
    int top = -1;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) top = fd;
    if (top < 0) return 1;
    target_process* process = nullptr;
    if (load_target_process(getpid(), getpid(), nullptr, nullptr, nullptr, &process) != EMFILE) {
      return 2;
    }
    if (g_logged != "PROCESS: load threads failed, errno=24") return 3;
    close(top);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    if (load_target_process(gone, gone, nullptr, nullptr, nullptr, &process) != ENOENT) return 4;
    return g_logged == "PROCESS: load threads failed, errno=2" ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
}

// --- The log stand-in ------------------------------------------------------

enum log_road {
  ROAD_PIPE_READ = 0,     // a pipe with a reader that has room
  ROAD_PIPE_NO_READER,
  ROAD_PIPE_FULL,
  ROAD_SOCKET_NO_PEER,
  ROAD_SOCKET_FULL,
  ROAD_FILE_PAST_FSIZE,   // a regular file already at RLIMIT_FSIZE
};

bool fill(int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char block[4096];
  memset(block, 'x', sizeof(block));
  while (write(fd, block, sizeof(block)) > 0) {
  }
  while (write(fd, block, 1) > 0) {
  }
  bool full = errno == EAGAIN;
  return fcntl(fd, F_SETFL, flags) == 0 && full;
}

// Descriptor 2 made to lead where the road says; *peer is the other end
// to read from (or -1).
bool make_road(log_road road, int* peer) {
  int ends[2];
  *peer = -1;
  switch (road) {
    case ROAD_PIPE_READ:
    case ROAD_PIPE_NO_READER:
    case ROAD_PIPE_FULL:
      if (pipe(ends) != 0) return false;
      if (road == ROAD_PIPE_FULL && !fill(ends[1])) return false;
      break;
    case ROAD_SOCKET_NO_PEER:
    case ROAD_SOCKET_FULL:
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return false;
      if (road == ROAD_SOCKET_FULL && !fill(ends[1])) return false;
      break;
    case ROAD_FILE_PAST_FSIZE: {
      int fd = temp_fd();
      if (fd < 0) return false;
      if (write(fd, "0123456789", 10) != 10) return false;
      struct rlimit limit = {10, RLIM_INFINITY};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
      return dup2(fd, 2) == 2;
    }
  }
  if (dup2(ends[1], 2) != 2) return false;
  close(ends[1]);
  if (road == ROAD_PIPE_NO_READER || road == ROAD_SOCKET_NO_PEER) {
    close(ends[0]);
  } else {
    *peer = ends[0];
  }
  return true;
}

// Whatever standard error is, a line is written whole or dropped, at
// once; the process is not killed (SIGPIPE and SIGXFSZ keep their default
// actions here), the description's flags stay as they were, and a signal
// that was pending before stays pending.
TEST(LogStandIn, ALineThatCannotBeWrittenAtOnceIsDropped) {
  struct {
    log_road road;
    bool written;
    bool pending_before;  // a SIGPIPE of someone else's, blocked and pending
  } cases[] = {
      {ROAD_PIPE_READ, true, false},        {ROAD_PIPE_NO_READER, false, false},
      {ROAD_PIPE_NO_READER, false, true},   {ROAD_PIPE_FULL, false, false},
      {ROAD_SOCKET_NO_PEER, false, false},  {ROAD_SOCKET_FULL, false, false},
      {ROAD_FILE_PAST_FSIZE, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.road) * 10 + c.pending_before);
    int status = in_child([&] {
      signal(SIGPIPE, SIG_DFL);
      signal(SIGXFSZ, SIG_DFL);
      int peer = -1;
      if (!make_road(c.road, &peer)) return 1;
      int flags = fcntl(2, F_GETFL);
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      bool pending_before = c.pending_before;
      if (pending_before) {
        sigprocmask(SIG_BLOCK, &pipe_only, nullptr);
        raise(SIGPIPE);
      }
      int rc = __android_log_print(ANDROID_LOG_ERROR, "zvcrash_dumper", "THREAD: %s", "x");
      const char kLine[] = "E/zvcrash_dumper: THREAD: x\n";
      if (c.written != (rc == static_cast<int>(strlen(kLine)))) return 2;
      if (!c.written && rc != -1) return 3;
      if (fcntl(2, F_GETFL) != flags) return 4;
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) != (pending_before ? 1 : 0)) return 5;
      if (sigismember(&pending, SIGXFSZ)) return 6;
      if (c.road == ROAD_PIPE_READ) {
        char got[64] = {};
        if (read(peer, got, sizeof(got) - 1) != static_cast<ssize_t>(strlen(kLine))) return 7;
        if (strcmp(got, kLine) != 0) return 8;
      }
      if (pending_before) {
        // Taken back here, or its default action would end the child.
        int taken = 0;
        sigwait(&pipe_only, &taken);
      }
      return 0;
    });
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
