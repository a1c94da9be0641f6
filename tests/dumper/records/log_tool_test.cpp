// The log tool as another program that misbehaves: one that never ends,
// trickles, floods, leaves a daemon holding its output, does not exist,
// prints NUL bytes or no last newline, or finds a file named like an option
// in the working directory. Each stand-in is a shell script in a temp dir
// that writes its pids to a file, misbehaves on its first run only and
// prints one line on its second, so that the block after it shows the
// section going on.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dumper/records/log_tool_run.h"
#include "dumper/records/logcat_record.h"
#include "tests/dumper/records/record_capture.h"
#include "test_files.h"

namespace {

constexpr int kPid = 4242;
// What a loaded machine may add to a bound of the dumper's own.
constexpr double kMarginMs = 3000;
const char kSecondLine[] = "second run\n";

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void write_executable(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

// The process state letter from /proc/PID/stat, or 0 when it is gone.
char state_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Waits for the event "pid has died" (gone, or a zombie that its new parent
// has not reaped yet); the bound only keeps a failure from hanging.
bool dies(pid_t pid) {
  for (double end = now_ms() + 10000; now_ms() < end;) {
    char state = state_of(pid);
    if (state == 0 || state == 'Z' || state == 'X') return true;
    struct timespec pause = {0, 2000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

std::vector<pid_t> pids_in(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream lines(read_file(path));
  for (pid_t pid; lines >> pid;) pids.push_back(pid);
  return pids;
}

class LogToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("zvlt");
    tool_ = dir_ + "/logcat";
    logcat_tool_path = tool_.c_str();
  }
  void TearDown() override {
    logcat_tool_path = "/system/bin/logcat";
    std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // The first run does `first_run` (with PIDS naming the pid file), the
  // second prints kSecondLine.
  void install(const std::string& first_run) {
    write_executable(tool_, "#!/bin/sh\nPIDS='" + dir_ + "/pids'\nif [ -e '" + dir_ +
                                "/ran' ]; then printf '" + kSecondLine + "'; exit 0; fi\n: > '" +
                                dir_ + "/ran'\n" + first_run + "\n");
  }

  // The main and system blocks at API 24, the tool's stderr and the time.
  std::string run_two_blocks(int* result, std::string* stderr_text, double* took_ms) {
    FILE* err = tmpfile();
    int saved = dup(2);
    dup2(fileno(err), 2);
    double start = now_ms();
    std::string text = capture_writer(
        [&](int fd) { return write_logcat(fd, kPid, 24, 1, 0, 1); }, result);
    *took_ms = now_ms() - start;
    dup2(saved, 2);
    close(saved);
    *stderr_text = read_fd(fileno(err));
    fclose(err);
    return text;
  }

  std::string heading(const char* buffer, char priority) {
    return std::string("--------- tail end of log ") + buffer + " (" + tool_ + " -b " + buffer +
           " -d -v threadtime -t 1 --pid 4242 *:" + priority + ")\n";
  }

  std::string dir_;
  std::string tool_;
};

const std::string kLate = "--------- log tool stopped: no end after 1000 ms\n";
const std::string kOver = "--------- log tool stopped: output over 1048576 bytes\n";

// Every way the tool can misbehave ends its block within the deadline and
// the budget, with the cut noted, and leaves no process of its group; the
// system block after it is whole.
TEST_F(LogToolTest, AMisbehavingToolIsCutAndTheSectionGoesOn) {
  static_assert(LOG_TOOL_DEADLINE_MS == 1000 && LOG_TOOL_OUTPUT_BUDGET == 1048576,
                "the notes below spell the bounds out");
  // 1023 'y' and a newline: 1024 of them make the budget exactly.
  const std::string kilo_line = "$(head -c 1023 /dev/zero | tr '\\0' y)";
  struct tool_case {
    const char* name;
    std::string script;
    std::string body;   // the block's text between its heading and the note
    bool body_is_prefix;
    std::string note;   // "" when the tool ends by itself
    bool survivor;      // a member that left the group by setsid
  };
  const std::vector<tool_case> cases = {
      {"never ends",
       "echo $$ >> \"$PIDS\"; printf 'first\\npartial'; sleep 1000 & echo $! >> \"$PIDS\"; wait",
       "first\npartial\n", false, kLate, false},
      {"trickles for ever",
       "echo $$ >> \"$PIDS\"; while :; do echo tick; sleep 0.1; done", "tick\n", true, kLate, false},
      {"floods", "echo $$ >> \"$PIDS\"; yes flood & echo $! >> \"$PIDS\"; wait", "flood\n", true,
       kOver, false},
      {"exits and leaves a daemon on the pipe",
       "sleep 1000 & echo $! >> \"$PIDS\"; echo $$ >> \"$PIDS\"; echo parent done; exit 0",
       "parent done\n", false, kLate, false},
      {"leaves a daemon in a session of its own",
       "setsid sleep 1000 & echo $! >> \"$PIDS\"; echo parent done; exit 0", "parent done\n", false,
       kLate, true},
      {"prints NUL bytes", "echo $$ >> \"$PIDS\"; printf 'one\\000two\\nthree\\000\\n'",
       "one\\x00two\nthree\\x00\n", false, "", false},
      {"has no last newline", "echo $$ >> \"$PIDS\"; printf 'one\\ntwo'", "one\ntwo\n", false, "",
       false},
      {"prints the budget exactly",
       "echo $$ >> \"$PIDS\"; yes " + kilo_line + " | head -n 1024", "y", true, "", false},
      {"prints two bytes over the budget",
       "echo $$ >> \"$PIDS\"; yes " + kilo_line + " | head -n 1024; echo z", "y", true, kOver, false},
  };
  for (const tool_case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((dir_ + "/ran").c_str());
    unlink((dir_ + "/pids").c_str());
    install(c.script);
    int result = -1;
    std::string err;
    double took = 0;
    std::string text = run_two_blocks(&result, &err, &took);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "");
    EXPECT_LT(took, 2 * LOG_TOOL_DEADLINE_MS + kMarginMs);
    if (c.note == kLate) {
      EXPECT_GE(took, LOG_TOOL_DEADLINE_MS);
    }

    const std::string first = "logcat:\n" + heading("main", 'D');
    const std::string second = heading("system", 'W') + kSecondLine + "\n";
    ASSERT_EQ(text.compare(0, first.size(), first), 0) << text.substr(0, 300);
    ASSERT_GE(text.size(), first.size() + second.size());
    EXPECT_EQ(text.substr(text.size() - second.size()), second) << "the next block follows whole";
    std::string block = text.substr(first.size(), text.size() - first.size() - second.size());
    ASSERT_GE(block.size(), c.note.size());
    EXPECT_EQ(block.substr(block.size() - c.note.size()), c.note);
    std::string body = block.substr(0, block.size() - c.note.size());
    if (c.body_is_prefix) {
      EXPECT_EQ(body.compare(0, c.body.size(), c.body), 0) << body.substr(0, 100);
    } else {
      EXPECT_EQ(body, c.body);
    }
    EXPECT_LE(body.size(), LOG_TOOL_OUTPUT_BUDGET);
    if (c.name == std::string("prints the budget exactly") ||
        c.name == std::string("prints two bytes over the budget")) {
      EXPECT_EQ(body.size(), LOG_TOOL_OUTPUT_BUDGET);
    }
    EXPECT_TRUE(body.empty() || body.back() == '\n');

    std::vector<pid_t> pids = pids_in(dir_ + "/pids");
    EXPECT_FALSE(pids.empty()) << "the stand-in never ran";
    for (pid_t pid : pids) {
      if (c.survivor) {
        EXPECT_NE(state_of(pid), 0) << "setsid took " << pid << " out of the group";
        kill(pid, SIGKILL);
      } else {
        EXPECT_TRUE(dies(pid)) << "pid " << pid << " of the tool is still running";
      }
    }
  }
}

// No shell: the filter is not expanded against the working directory (a
// file "-fstolen:D" there once became the tool's argument), and the tool
// gets the words of the heading, one argument each, at both API levels.
TEST_F(LogToolTest, TheToolGetsTheWordsOfItsHeadingAsItsArguments) {
  write_executable(tool_, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  std::string work = dir_ + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  for (const char* name : {"-fstolen:D", "-fstolen:I", "x:D"}) {
    close(open((work + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  ASSERT_EQ(chdir(work.c_str()), 0);
  const struct {
    int32_t api;
    const char* buffer;
    uint32_t lines;
    char priority;
    std::vector<std::string> words;  // after the path
    const char* kept;                // below 24 only lines with " 4242 " are kept
  } cases[] = {
      {24, "main", 200, 'D', {"-b", "main", "-d", "-v", "threadtime", "-t", "200", "--pid", "4242", "*:D"}, ""},
      {23, "events", 10, 'I', {"-b", "events", "-d", "-v", "threadtime", "-t", "12", "*:I"}, " 4242 "},
  };
  for (const auto& c : cases) {
    int result = -1;
    std::string text = capture_writer(
        [&](int fd) { return write_log_tail(kPid, fd, c.api, c.buffer, c.lines, c.priority); },
        &result);
    EXPECT_EQ(result, 0);
    std::string command = tool_;
    std::string printed = "[" + tool_ + "]\n";
    for (const std::string& word : c.words) {
      command += " " + word;
      printed += "[" + word + "]\n";
    }
    std::string expected = "--------- tail end of log " + std::string(c.buffer) + " (" + command + ")\n";
    if (c.kept[0] == '\0') expected += printed;
    EXPECT_EQ(text, expected) << c.api;
  }
  EXPECT_EQ(chdir(cwd), 0);
}

// The tool gets /dev/null for input and error, the pipe for output, and no
// descriptor of the dumper's: not the tombstone, not one left open across
// exec by whoever started the dumper.
TEST_F(LogToolTest, TheToolInheritsNoDescriptorOfTheDumper) {
  write_executable(tool_, "#!/bin/sh\nfor f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done\n");
  std::string marker = dir_ + "/marker";
  int inherited = open(marker.c_str(), O_WRONLY | O_CREAT, 0644);  // no O_CLOEXEC
  ASSERT_GE(inherited, 0);
  int result = -1;
  std::string text =
      capture_writer([&](int fd) { return write_log_tail(kPid, fd, 24, "main", 1, 'D'); }, &result);
  close(inherited);
  EXPECT_EQ(result, 0);
  EXPECT_NE(text.find("\n0 /dev/null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n1 pipe:["), std::string::npos) << text;
  EXPECT_NE(text.find("\n2 /dev/null\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(marker), std::string::npos) << text;
  EXPECT_EQ(text.find("(deleted)"), std::string::npos) << "the capture file: " << text;
}

// A tool that cannot be run leaves its heading alone and no complaint on
// the terminal, as one that fails.
TEST_F(LogToolTest, AToolThatCannotRunSaysNothing) {
  std::string not_executable = dir_ + "/plain";
  write_executable(not_executable, "#!/bin/sh\necho run\n");
  chmod(not_executable.c_str(), 0644);
  const std::string paths[] = {dir_ + "/none", not_executable + "/logcat", not_executable, dir_};
  for (const std::string& path : paths) {
    logcat_tool_path = path.c_str();
    int result = -1;
    std::string err;
    double took = 0;
    std::string text = run_two_blocks(&result, &err, &took);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "") << path;
    EXPECT_EQ(text, "logcat:\n--------- tail end of log main (" + path +
                        " -b main -d -v threadtime -t 1 --pid 4242 *:D)\n--------- tail end of log system (" +
                        path + " -b system -d -v threadtime -t 1 --pid 4242 *:W)\n\n");
  }
  // A name that does not exist starts no child at all: there is nothing
  // for it to run, and nothing to wait for or reap.
  const std::pair<std::string, int> absent[] = {{dir_ + "/none", ENOENT},
                                                {not_executable + "/logcat", ENOTDIR}};
  for (const auto& [path, code] : absent) {
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    log_tool_run run;
    EXPECT_EQ(log_tool_start(&run, path.c_str(), argv), code) << path;
    EXPECT_EQ(run.pid, 0) << path;
    EXPECT_EQ(run.output, -1) << path;
    log_tool_stop(&run);
  }
}

// What the alarm and the self-crash handler call: the running tool's whole
// group dies at once, and its output ends long before the deadline.
TEST_F(LogToolTest, KillRunningEndsTheWholeGroup) {
  log_tool_kill_running();  // no run: nothing to do
  write_executable(tool_, "#!/bin/sh\nsleep 1000 & echo $!; echo $$; wait\n");
  char* argv[] = {const_cast<char*>(tool_.c_str()), nullptr};
  log_tool_run run;
  ASSERT_EQ(log_tool_start(&run, tool_.c_str(), argv), 0);
  std::string printed;
  char buffer[256];
  size_t count = 0;
  // Both pids, then the kill.
  while (std::count(printed.begin(), printed.end(), '\n') < 2 &&
         log_tool_read(&run, buffer, sizeof(buffer), &count) == LOG_TOOL_READ_DATA) {
    printed.append(buffer, count);
  }
  log_tool_kill_running();
  log_tool_read_result last;
  while ((last = log_tool_read(&run, buffer, sizeof(buffer), &count)) == LOG_TOOL_READ_DATA) {
  }
  EXPECT_EQ(last, LOG_TOOL_READ_END) << "the output ends with the kill, not at the deadline";
  log_tool_stop(&run);
  std::istringstream lines(printed);
  pid_t daemon = 0, tool = 0;
  lines >> daemon >> tool;
  ASSERT_GT(daemon, 0) << printed;
  EXPECT_TRUE(dies(daemon));
  EXPECT_EQ(state_of(tool), 0) << "reaped";
}

}  // namespace
