/*
 * Checks the text that the logcat writers produce, with a shell script standing in for the tool.
 * The fixture installs the script in a temp dir and points the global logcat_tool_path at it; the
 * tests then capture what a writer puts on a descriptor and compare it with text built from the
 * script's known output. That output shows both the arguments the tool was given and which lines
 * the writer kept. The last test leaves the path at its default and gives the script that place by
 * a chroot in a child process.
 */
#include "dumper/records/logcat_record.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/dumper/records/record_capture.h"
#include "test_files.h"

namespace {

// The expected texts and tool_lines() spell this number out as 4242, so they have to change
// together with it.
constexpr int kPid = 4242;

// What the stand-in tool prints after its arguments. Lines of "our" process
// carry " 4242 "; the long one is cut by the 1024-byte line buffer.
std::string tool_lines() {
  std::string lines;
  lines += "01-01 00:00:00.001  4242  4243 D app: own line\n";
  lines += "01-01 00:00:00.002  7777  7777 D other: not ours\n";
  // Another process's line with " 4242 " in its message: below API 24 the writer looks for the pid
  // anywhere in a piece, so this one is kept.
  lines += "01-01 00:00:00.003  7777  7777 D other: mentions 4242 in its text\n";
  lines += "01-01 00:00:00.004  4242  4242 D app: " + std::string(1500, 'x') + "\n";
  lines += "01-01 00:00:00.005  4242  4242 D app: after the long one\n";
  return lines;
}

// A script that prints its arguments, then tool_lines().
std::string tool_script() {
  // The quoted delimiter stops the shell from expanding anything in the lines, and the delimiter
  // is found only because tool_lines() ends with a newline. "$*" joins the arguments with single
  // spaces, which is how the headings print them too.
  return "#!/bin/sh\necho \"argv: $*\"\ncat <<'END_OF_LOG'\n" + tool_lines() + "END_OF_LOG\n";
}

// The descriptor has to be closed before the script is run, as Linux refuses to execute a file
// that is open for writing. A failed ASSERT returns from this helper only, not from its caller.
void write_executable(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

class LogcatRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("zvlc");
    tool_ = dir_ + "/logcat";
    write_executable(tool_, tool_script());
    // The global points into tool_, so tool_ must not change while a writer may still run.
    logcat_tool_path = tool_.c_str();
  }
  void TearDown() override {
    // The path is global to the test program, and the end-to-end test asserts that it finds this
    // default.
    logcat_tool_path = "/system/bin/logcat";
    unlink(tool_.c_str());
    // Removes an empty directory only, so a test that adds files to dir_ must delete them itself.
    rmdir(dir_.c_str());
  }

  // The counts are passed as system, events, main, while the blocks come out as main, system,
  // events: run(24, 0, 0, 200, ...) asks for 200 lines of main.
  std::string run(int32_t api, uint32_t system, uint32_t events, uint32_t main, int* result) {
    return capture_writer([&](int fd) { return write_logcat(fd, kPid, api, system, events, main); },
                          result);
  }

  // The heading and the arguments line of one block.
  std::string block_start(const char* buffer, const std::string& options) {
    // Fits only blocks from API 24 on; below that the arguments line has no " 4242 " and is
    // filtered out.
    return "--------- tail end of log " + std::string(buffer) + " (" + tool_ + " " + options +
           ")\nargv: " + options + "\n";
  }

  std::string dir_;
  std::string tool_;
};

TEST_F(LogcatRecordTest, FromApi24TheToolFiltersAndEverythingIsCopied) {
  int result = -1;
  std::string text = run(24, 0, 0, 200, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(text, "logcat:\n" +
                      block_start("main", "-b main -d -v threadtime -t 200 --pid 4242 *:D") +
                      tool_lines() + "\n");
}

TEST_F(LogcatRecordTest, BelowApi24OnlyPiecesWithThePidAreCopied) {
  int result = -1;
  std::string text = run(23, 0, 0, 200, &result);
  EXPECT_EQ(result, 0);
  // The arguments line holds no pid and is dropped; the long line loses the
  // pieces after its first 1023 bytes, so the next line joins it.
  std::string long_piece =
      ("01-01 00:00:00.004  4242  4242 D app: " + std::string(1500, 'x')).substr(0, 1023);
  // The heading has no --pid, as the writer filters here, and asks for 200 + 200 / 5 = 240 lines.
  // The long piece is 38 bytes of prefix and 985 'x'; the other 515 'x' and the newline form a
  // piece without the pid and are dropped.
  std::string expected = "logcat:\n--------- tail end of log main (" + tool_ +
                         " -b main -d -v threadtime -t 240 *:D)\n"
                         "01-01 00:00:00.001  4242  4243 D app: own line\n"
                         "01-01 00:00:00.003  7777  7777 D other: mentions 4242 in its text\n" +
                         long_piece +
                         "01-01 00:00:00.005  4242  4242 D app: after the long one\n\n";
  EXPECT_EQ(text, expected);
}

TEST_F(LogcatRecordTest, BlocksComeInOrderMainSystemEventsAndOnlyForNonZeroCounts) {
  struct count_case {
    uint32_t system, events, main;
    std::string blocks;  // names and priorities of the blocks, in order
  };
  const count_case cases[] = {
      {0, 0, 0, ""},
      {0, 7, 0, "events:I"},
      {5, 0, 3, "main:D system:W"},
      {1, 2, 3, "main:D system:W events:I"},
  };
  for (const count_case& c : cases) {
    int result = -1;
    std::string text = run(24, c.system, c.events, c.main, &result);
    EXPECT_EQ(result, 0);
    if (c.blocks.empty()) {
      EXPECT_EQ(text, "") << "all counts 0 leave no section at all";
      continue;
    }
    std::string expected = "logcat:\n";
    for (const char* name : {"main", "system", "events"}) {
      // The first letter is enough to tell the three buffers apart.
      uint32_t count = name[0] == 'm' ? c.main : name[0] == 's' ? c.system : c.events;
      if (count == 0) continue;
      char priority = name[0] == 'm' ? 'D' : name[0] == 's' ? 'W' : 'I';
      std::string options = std::string("-b ") + name + " -d -v threadtime -t " +
                            std::to_string(count) + " --pid 4242 *:" + priority;
      // The script ignores -t, so a block holds all of tool_lines() whatever its count.
      expected += block_start(name, options) + tool_lines();
    }
    // One empty line closes the whole section, not each block.
    EXPECT_EQ(text, expected + "\n") << c.blocks;
  }
}

// The three runs started together and collected side by side give the
// bytes of the runs one after another: filtering, long lines and order.
TEST_F(LogcatRecordTest, CollectedBlocksEqualTheBlocksRunOneByOne) {
  struct count_case {
    int32_t api;
    uint32_t system, events, main;
  };
  const count_case cases[] = {{24, 0, 0, 0}, {24, 1, 2, 3}, {23, 5, 0, 10}, {23, 0, 7, 0}};
  for (const count_case& c : cases) {
    SCOPED_TRACE(c.api);
    int result = -1;
    std::string direct = run(c.api, c.system, c.events, c.main, &result);
    log_tails tails = {};
    // The tails start zeroed, are started, collected and then released, in that order; the tool
    // path must still be set when they start.
    start_log_tails(&tails, kPid, c.api, c.system, c.events, c.main);
    std::string collected =
        capture_writer([&](int fd) { return write_logcat_collected(fd, &tails); }, &result);
    release_log_tails(&tails);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(collected, direct);
  }
}

TEST_F(LogcatRecordTest, BelowApi24TheToolIsAskedForAFifthMoreLines) {
  const struct {
    uint32_t requested;
    // The request plus a fifth in whole division: 4 / 5 adds 0, 5 / 5 adds 1. For 4294967295 the
    // sum would not fit in 32 bits, and the expected count stays at the maximum instead of
    // wrapping to a small one.
    const char* asked;
  } cases[] = {{10, "12"}, {1, "1"}, {4, "4"}, {5, "6"}, {200, "240"}, {4294967295u, "4294967295"}};
  for (const auto& c : cases) {
    int result = -1;
    std::string text = capture_writer(
        [&](int fd) { return write_log_tail(kPid, fd, 23, "system", c.requested, 'W'); }, &result);
    EXPECT_EQ(result, 0);
    std::string heading = "--------- tail end of log system (" + tool_ +
                          " -b system -d -v threadtime -t " + c.asked + " *:W)\n";
    EXPECT_EQ(text.substr(0, heading.size()), heading) << c.requested;
  }
}

TEST_F(LogcatRecordTest, AToolThatCannotStartLeavesOnlyTheHeadings) {
  std::string missing = dir_ + "/none";
  // Borrowed from a local string, which lives until the writer has returned; TearDown then sets
  // the default again.
  logcat_tool_path = missing.c_str();
  int result = -1;
  std::string text = run(24, 3, 0, 2, &result);
  EXPECT_EQ(result, 0);
  std::string expected = "logcat:\n";
  expected += "--------- tail end of log main (" + missing +
              " -b main -d -v threadtime -t 2 --pid 4242 *:D)\n";
  expected += "--------- tail end of log system (" + missing +
              " -b system -d -v threadtime -t 3 --pid 4242 *:W)\n";
  EXPECT_EQ(text, expected + "\n");
}

// A buffer name with ';' and a space, or '*' as the priority, is refused before the heading is
// written, so the output stays empty.
TEST_F(LogcatRecordTest, OnlyPlainWordsReachTheShell) {
  int result = -1;
  std::string text = capture_writer(
      [&](int fd) { return write_log_tail(kPid, fd, 24, "main;touch x", 10, 'D'); }, &result);
  EXPECT_EQ(result, ZV_ERR_INVALID);
  EXPECT_EQ(text, "");
  text = capture_writer([&](int fd) { return write_log_tail(kPid, fd, 24, "main", 10, '*'); },
                        &result);
  EXPECT_EQ(result, ZV_ERR_INVALID);
  EXPECT_EQ(text, "");
}

// The shipped path, end to end: a private mount namespace with a root that
// has the stand-in at /system/bin/logcat, the rest of the system bound in.
TEST(LogcatRecordEndToEnd, RunsTheToolAtItsPlatformPath) {
  ASSERT_STREQ(logcat_tool_path, "/system/bin/logcat");
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string root = make_temp_dir("zvlcroot");
  // Opened before the fork, so that the child can write to it after the chroot through the
  // inherited descriptor and the parent can read it afterwards.
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);

  // The child does the mounts and the chroot, so the test process keeps its own root. It leaves by
  // _exit alone, which keeps it out of the rest of the test run: 77 means not allowed, 78 that the
  // setup failed, 79 that the writer failed.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit 77: the namespace or the bind mounts are not allowed here.
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    // A new namespace can still share mount events with the old one; without this step the bind
    // mounts below could appear in the host's tree.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    for (const char* entry : {"bin", "sbin", "lib", "lib32", "lib64", "libx32", "usr"}) {
      std::string from = std::string("/") + entry;
      std::string to = root + "/" + entry;
      struct stat info;
      if (lstat(from.c_str(), &info) != 0) continue;
      // Where /bin is a link such as usr/bin, the link itself is copied, and its target resolves
      // inside the new root.
      if (S_ISLNK(info.st_mode)) {
        char target[256];
        ssize_t length = readlink(from.c_str(), target, sizeof(target) - 1);
        if (length <= 0) _exit(78);
        // readlink adds no terminator; the size passed above leaves a byte for it.
        target[length] = '\0';
        if (symlink(target, to.c_str()) != 0) _exit(78);
      } else if (S_ISDIR(info.st_mode)) {
        if (mkdir(to.c_str(), 0755) != 0) _exit(78);
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(77);
      }
    }
    std::string tool_dir = root + "/system/bin";
    if (mkdir((root + "/system").c_str(), 0755) != 0 || mkdir(tool_dir.c_str(), 0755) != 0) {
      _exit(78);
    }
    std::string script = tool_script();
    int fd = open((tool_dir + "/logcat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd < 0 || write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
      _exit(78);
    }
    close(fd);
    // chroot does not move the working directory, which would otherwise stay outside the new root.
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(78);
    _exit(write_logcat(fileno(out), kPid, 24, 0, 0, 20) == 0 ? 0 : 79);
  }
  int status = 0;
  // The output is read only after the child has ended, when all of it has been written.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::string text = read_fd(fileno(out));
  fclose(out);
  // The mounts went with the child's namespace. Only unlink and rmdir here:
  // a mount point that is somehow still bound stays untouched.
  for (const char* entry : {"bin", "sbin", "lib", "lib32", "lib64", "libx32", "usr"}) {
    std::string path = root + "/" + entry;
    // unlink removes the copied links and fails on a directory, which rmdir then removes if it is
    // empty.
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
  }
  unlink((root + "/system/bin/logcat").c_str());
  rmdir((root + "/system/bin").c_str());
  rmdir((root + "/system").c_str());
  EXPECT_EQ(rmdir(root.c_str()), 0) << "left over: " << root;
  // The status is judged only after the cleanup, because a failed ASSERT or a skip returns at once
  // and would leave the temp root behind.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "private mount namespaces are not allowed here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string options = "-b main -d -v threadtime -t 20 --pid 4242 *:D";
  EXPECT_EQ(text, "logcat:\n--------- tail end of log main (/system/bin/logcat " + options +
                      ")\nargv: " + options + "\n" + tool_lines() + "\n");
}

}  // namespace
