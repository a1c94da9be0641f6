#include "dumper/records/open_files_record.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dumper/records/record_capture.h"
#include "tests/support/proc_fixture.h"

namespace {

// A forked child that holds exactly the descriptors 0..sources.size()-1,
// each a copy of the given source, and stops. The stopped child is the
// crashed process of these tests; kill_child ends it.
pid_t start_child_with(const std::vector<int>& sources) {
  pid_t child = fork();
  if (child != 0) {
    int status;
    // Wait for the stop, so the descriptors are all in place.
    if (child > 0 && (waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status))) {
      return -1;
    }
    return child;
  }
  int count = static_cast<int>(sources.size());
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = limit.rlim_max = 4096;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(1);
  }
  // First out of the way of the target numbers, then into place.
  int base = count + 8;
  for (int i = 0; i < count; ++i) {
    if (fcntl(sources[i], F_DUPFD, base + i) != base + i) _exit(2);
  }
  for (int i = 0; i < count; ++i) {
    if (dup2(base + i, i) != i) _exit(3);
  }
  // Everything inherited from the test runner goes too.
  for (int fd = count; fd < 65536; ++fd) close(fd);
  raise(SIGSTOP);
  _exit(0);
}

void kill_child(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

std::string inode_link(const char* kind, int fd) {
  struct stat info;
  fstat(fd, &info);
  return std::string(kind) + ":[" + std::to_string(info.st_ino) + "]";
}

TEST(OpenFilesRecordTest, ListsEachDescriptorWithItsTarget) {
  std::string file_path;
  int file = make_temp_file("zvof", &file_path);
  ASSERT_GE(file, 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  int null_fd = open("/dev/null", O_RDWR);
  ASSERT_GE(null_fd, 0);

  pid_t child =
      start_child_with({null_fd, null_fd, null_fd, file, pipe_ends[0], pipe_ends[1], sockets[0]});
  ASSERT_GT(child, 0);
  int result = -1;
  const proc_files files = live_proc(child);
  std::string text = capture_writer([&](int fd) { return write_open_files(fd, &files); }, &result);
  kill_child(child);

  EXPECT_EQ(result, 0);
  std::string expected = "open files:\n";
  expected += "    fd 0: /dev/null\n    fd 1: /dev/null\n    fd 2: /dev/null\n";
  expected += "    fd 3: " + std::string(file_path) + "\n";
  expected += "    fd 4: " + inode_link("pipe", pipe_ends[0]) + "\n";
  expected += "    fd 5: " + inode_link("pipe", pipe_ends[1]) + "\n";
  expected += "    fd 6: " + inode_link("socket", sockets[0]) + "\n";
  EXPECT_EQ(text, expected + "    (number of FDs: 7)\n\n");
  for (int fd : {file, pipe_ends[0], pipe_ends[1], sockets[0], sockets[1], null_fd}) close(fd);
  unlink(file_path.c_str());
}

TEST(OpenFilesRecordTest, StopsListingAt1024ButCountsAll) {
  int null_fd = open("/dev/null", O_RDWR);
  ASSERT_GE(null_fd, 0);
  pid_t child = start_child_with(std::vector<int>(1030, null_fd));
  ASSERT_GT(child, 0);
  int result = -1;
  const proc_files files = live_proc(child);
  std::string text = capture_writer([&](int fd) { return write_open_files(fd, &files); }, &result);
  kill_child(child);
  close(null_fd);

  EXPECT_EQ(result, 0);
  std::string expected = "open files:\n";
  for (int fd = 0; fd < 1024; ++fd) expected += "    fd " + std::to_string(fd) + ": /dev/null\n";
  expected += "    ......\n    (number of FDs: 1030)\n\n";
  EXPECT_EQ(text, expected);
}

// A process whose descriptors come and go while the directory is read,
// and one that exits part way: the section stays well-formed, each line a
// descriptor or "???" for one that closed under us.
TEST(OpenFilesRecordTest, ADirectoryThatChangesWhileItIsRead) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Churn descriptors 3..2002 without end; killed by the test.
    for (unsigned round = 0;; ++round) {
      for (int i = 0; i < 2000; ++i) {
        if (((round + i) & 1) == 0) {
          dup2(0, 3 + i);
        } else {
          close(3 + i);
        }
      }
    }
  }
  for (int pass = 0; pass < 20; ++pass) {
    int result = -1;
    const proc_files files = live_proc(child);
    std::string text =
        capture_writer([&](int fd) { return write_open_files(fd, &files); }, &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(text.compare(0, 12, "open files:\n"), 0);
    ASSERT_GE(text.size(), 14u);
    EXPECT_EQ(text.compare(text.size() - 2, 2, "\n\n"), 0);
    size_t lines = 0;
    size_t start = 12;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = text.substr(start, end - start);
      if (line.empty() || line == "    ......" || line.rfind("    (number of FDs: ", 0) == 0) {
        continue;
      }
      ++lines;
      EXPECT_EQ(line.rfind("    fd ", 0), 0u) << line;
    }
    EXPECT_LE(lines, 1024u);
    if (pass == 10) kill(child, SIGKILL);  // the rest read a vanishing process
  }
  waitpid(child, nullptr, 0);
}

TEST(OpenFilesRecordTest, AnUnreadableDirectoryGivesCountZero) {
  pid_t gone = reaped_pid();
  ASSERT_GT(gone, 0);
  int result = -1;
  const proc_files files = live_proc(gone);
  std::string text = capture_writer([&](int fd) { return write_open_files(fd, &files); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(text, "open files:\n    (number of FDs: 0)\n\n");
}

}  // namespace
