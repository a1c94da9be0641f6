// The real dumper on a live target with a log tool that misbehaves at the
// platform path: a private mount namespace whose root binds in everything
// of the machine's root and adds system/bin/logcat (needs root), and the
// plain machine, where the tool does not exist. Each run must exit 0 within
// the three deadlines, write the sections after the logcat one, release the
// target and leave no process of the tool.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_run.h"
#include "dumper/records/log_tool_run.h"
#include "dumper_launch.h"
#include "park_target.h"
#include "test_files.h"

namespace {

constexpr uint32_t kLines = 5;
constexpr double kMarginMs = 5000;
const char kToolPath[] = "/system/bin/logcat";

// The entries of the machine's root that the private root binds in.
std::vector<std::string> root_entries() {
  std::vector<std::string> names;
  DIR* dir = opendir("/");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "system") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// A root at `root` with the stand-in at system/bin/logcat; the mount
// points are made here, the binds in the dumper's child (before_exec).
struct private_root {
  std::string root;
  std::vector<std::string> dirs, links;

  bool make(const std::string& dir, const std::string& tool) {
    root = dir + "/root";
    if (mkdir(root.c_str(), 0755) != 0) return false;
    for (const std::string& name : root_entries()) {
      std::string from = "/" + name, to = root + "/" + name;
      struct stat info;
      if (lstat(from.c_str(), &info) != 0) continue;
      if (S_ISLNK(info.st_mode)) {
        char target[4096];
        ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
        if (n <= 0) return false;
        target[n] = '\0';
        if (symlink(target, to.c_str()) != 0) return false;
        links.push_back(to);
      } else if (S_ISDIR(info.st_mode)) {
        if (mkdir(to.c_str(), 0755) != 0) return false;
        dirs.push_back(name);
      }
    }
    if (mkdir((root + "/system").c_str(), 0755) != 0) return false;
    if (mkdir((root + "/system/bin").c_str(), 0755) != 0) return false;
    if (tool.empty()) return true;
    std::string path = root + kToolPath;
    std::ofstream(path) << tool;
    return chmod(path.c_str(), 0755) == 0;
  }

  // In the child: raw calls only; _exit(77) when binds are not allowed.
  void enter(const std::string& cwd) const {
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    for (const std::string& name : dirs) {
      std::string from = "/" + name, to = root + "/" + name;
      if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(77);
    }
    if (chroot(root.c_str()) != 0 || chdir(cwd.c_str()) != 0) _exit(78);
  }

  // The mounts went with the dumper's namespace; only unlink and rmdir, so
  // that a mount point somehow still bound stays untouched.
  void remove() const {
    for (const std::string& link : links) unlink(link.c_str());
    for (const std::string& name : dirs) rmdir((root + "/" + name).c_str());
    unlink((root + kToolPath).c_str());
    rmdir((root + "/system/bin").c_str());
    rmdir((root + "/system").c_str());
    rmdir(root.c_str());
  }
};

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Waits for pid to die (gone, or a zombie its new parent has not reaped).
bool dies(pid_t pid) {
  for (double end = monotonic_ms() + 10000; monotonic_ms() < end;) {
    char state = state_of(pid);
    if (state == 0 || state == 'Z' || state == 'X') return true;
    usleep(2000);
  }
  return false;
}

bool start_target(park_target* target) {
  std::string error;
  bool ok = start_park_program({bin_dir() + "/zv_attach_target", "plain", "2"}, target, &error);
  if (!ok) ADD_FAILURE() << error;
  return ok;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The logcat section of a tombstone, from its heading to its empty line.
std::string logcat_section(const std::string& tombstone) {
  size_t start = tombstone.find("\nlogcat:\n");
  if (start == std::string::npos) return "";
  size_t end = tombstone.find("\n\n", start + 1);
  return tombstone.substr(start + 1, end == std::string::npos ? std::string::npos : end + 1 - start);
}

void expect_sections_after_logcat(const std::string& tombstone) {
  size_t logcat = tombstone.find("\nlogcat:\n");
  ASSERT_NE(logcat, std::string::npos) << tombstone;
  EXPECT_NE(tombstone.find("\nmemory info:\n", logcat), std::string::npos) << tombstone;
  EXPECT_NE(tombstone.find("--- --- ---", logcat), std::string::npos) << "other threads";
}

TEST(LogToolEndToEnd, AMisbehavingToolCostsItsDeadlinesAndNothingElse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string late = "--------- log tool stopped: no end after 1000 ms\n";
  const std::string over = "--------- log tool stopped: output over 1048576 bytes\n";
  struct tool_case {
    const char* name;
    std::string script;  // PIDS names the pid file
    std::string in_each_block;
    std::string note;
  };
  const tool_case cases[] = {
      {"never ends", "echo $$ >> \"$PIDS\"; sleep 1000 & echo $! >> \"$PIDS\"; wait", "", late},
      {"floods", "echo $$ >> \"$PIDS\"; exec yes flood", "flood\n", over},
      {"exits and leaves a daemon on the pipe",
       "sleep 1000 & echo $! >> \"$PIDS\"; echo $$ >> \"$PIDS\"; echo parent done", "parent done\n",
       late},
      {"prints its arguments where the working directory holds -fstolen:D",
       "echo $$ >> \"$PIDS\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; printf 'no newline'",
       "[--pid]\n", ""},
  };
  for (const tool_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = make_temp_dir();
    std::string pids = dir + "/pids";
    std::string cwd = dir + "/cwd";
    ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
    for (const char* name : {"-fstolen:D", "-fstolen:W", "-fstolen:I"}) {
      std::ofstream(cwd + "/" + name) << "";
    }
    private_root root;
    ASSERT_TRUE(root.make(dir, "#!/bin/sh\nPIDS='" + pids + "'\n" + c.script + "\n"));
    park_target target;
    ASSERT_TRUE(start_target(&target));
    dumper_options options;
    options.logcat_lines = kLines;
    options.before_exec = [&] { root.enter(cwd); };
    dumper_result run = run_dumper_on(target.pid, options);
    root.remove();
    if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77) {
      GTEST_SKIP() << "private mount namespaces are not allowed here";
    }
    ASSERT_EQ(describe_status(run.status), "exit 0") << run.log;
    EXPECT_LT(run.wall_ms, 3 * LOG_TOOL_DEADLINE_MS + kMarginMs);
    EXPECT_TRUE(released(target.pid));
    std::string section = logcat_section(run.tombstone);
    EXPECT_EQ(count_of(section, "--------- tail end of log "), 3u) << section.substr(0, 2000);
    if (!c.note.empty()) {
      EXPECT_EQ(count_of(section, c.note), 3u) << section.substr(0, 2000);
    }
    if (!c.in_each_block.empty()) {
      EXPECT_GE(count_of(section, c.in_each_block), 3u) << section.substr(0, 2000);
    }
    EXPECT_EQ(section.find("fstolen"), std::string::npos) << section;
    if (c.note.empty()) {
      // Each word of the heading is one argument; the last line gets its
      // newline.
      std::string expected = "logcat:\n";
      for (const char* buffer : {"main D", "system W", "events I"}) {
        std::string name(buffer, strchr(buffer, ' '));
        std::string words = "-b " + name + " -d -v threadtime -t 5 --pid " +
                            std::to_string(target.pid) + " *:" + (strchr(buffer, ' ') + 1);
        expected += "--------- tail end of log " + name + " (/system/bin/logcat " + words + ")\n";
        std::istringstream split(words);
        for (std::string word; split >> word;) expected += "[" + word + "]\n";
        expected += "no newline\n";
      }
      EXPECT_EQ(section, expected + "\n");
    }
    expect_sections_after_logcat(run.tombstone);
    std::ifstream listed(pids);
    int seen = 0;
    for (pid_t pid; listed >> pid; seen++) {
      EXPECT_TRUE(dies(pid)) << "pid " << pid << " of the tool is still running";
    }
    EXPECT_GE(seen, 3) << "the stand-in ran for every buffer";
    EXPECT_EQ(stop_park_target(&target), 0);
  }
}

// A wedged tool (never writes, never ends) in all three runs: they run
// side by side, so the section costs one deadline in all, not three. Each
// stand-in waits until all three have started before it wedges itself and
// notes that it saw the others, which one run after another never could.
TEST(LogToolEndToEnd, AWedgedToolCostsOneDeadlineInAll) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  cpu_set_t cores;
  if (sched_getaffinity(0, sizeof(cores), &cores) == 0 && CPU_COUNT(&cores) < 2) {
    GTEST_SKIP() << "one core: the dumper runs the tool once per buffer, one after another";
  }
  std::string dir = make_temp_dir();
  std::string pids = dir + "/pids";
  std::string seen = dir + "/seen";
  private_root root;
  ASSERT_TRUE(root.make(dir, "#!/bin/sh\necho $$ >> '" + pids + "'\n"
                             "while [ \"$(wc -l < '" + pids + "')\" -lt 3 ]; do sleep 0.01; done\n"
                             "echo $$ >> '" + seen + "'\nexec sleep 1000\n"));
  park_target target;
  ASSERT_TRUE(start_target(&target));
  dumper_options options;
  options.logcat_lines = kLines;
  options.every_section = true;
  options.before_exec = [&] { root.enter("/"); };
  dumper_result run = run_dumper_on(target.pid, options);
  root.remove();
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77) {
    GTEST_SKIP() << "private mount namespaces are not allowed here";
  }
  ASSERT_EQ(describe_status(run.status), "exit 0") << run.log;
  EXPECT_TRUE(released(target.pid));
  std::ifstream saw(seen);
  int together = 0;
  for (pid_t pid; saw >> pid;) together++;
  EXPECT_EQ(together, 3) << "the three runs were never under way at once";
  // Three deadlines one after another would be 3 s; one, with the rest of
  // the dump, stays well under two.
  EXPECT_LT(run.wall_ms, 2 * LOG_TOOL_DEADLINE_MS);
  const std::string late = "--------- log tool stopped: no end after 1000 ms\n";
  EXPECT_EQ(count_of(logcat_section(run.tombstone), late), 3u) << run.tombstone;
  expect_sections_after_logcat(run.tombstone);
  EXPECT_NE(run.tombstone.find("\nopen files:\n"), std::string::npos);
  std::ifstream listed(pids);
  for (pid_t pid; listed >> pid;) EXPECT_TRUE(dies(pid)) << "pid " << pid << " of the tool";
  EXPECT_EQ(stop_park_target(&target), 0);
}

// The run alarm during a run of the tool (a dumper with a 2 s alarm, less
// than the three deadlines): the dumper dies of SIGALRM as before, and the
// handler has killed the tool's group.
TEST(LogToolEndToEnd, TheAlarmKillsTheRunningTool) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  static_assert(3 * LOG_TOOL_DEADLINE_MS > 2000, "the alarm must come during a run");
  std::string dir = make_temp_dir();
  std::string pids = dir + "/pids";
  private_root root;
  ASSERT_TRUE(root.make(dir, "#!/bin/sh\necho $$ >> '" + pids + "'; sleep 1000 & echo $! >> '" +
                                 pids + "'; wait\n"));
  park_target target;
  ASSERT_TRUE(start_target(&target));
  dumper_options options;
  options.dumper = bin_dir() + "/zv_dumper_short_alarm";
  options.logcat_lines = kLines;
  // On one core the runs come one after another, as this test needs.
  options.before_exec = [&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    sched_setaffinity(0, sizeof(one), &one);
    root.enter("/");
  };
  dumper_result run = run_dumper_on(target.pid, options);
  root.remove();
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77) {
    GTEST_SKIP() << "private mount namespaces are not allowed here";
  }
  ASSERT_EQ(describe_status(run.status), "signal " + std::to_string(SIGALRM)) << run.log;
  EXPECT_TRUE(released(target.pid));
  EXPECT_NE(run.tombstone.find("\nlogcat:\n"), std::string::npos);
  std::ifstream listed(pids);
  int seen = 0;
  for (pid_t pid; listed >> pid; seen++) {
    EXPECT_TRUE(dies(pid)) << "pid " << pid << " of the tool outlived the dumper";
  }
  EXPECT_GE(seen, 2) << "the tool and its child, in the run the alarm came in";
  EXPECT_EQ(stop_park_target(&target), 0);
}

// Where the log tool does not exist (a Linux machine), the blocks hold
// their headings only and nothing complains on the dumper's standard error.
TEST(LogToolEndToEnd, NoToolLeavesTheHeadingsAndNoComplaint) {
  struct stat info;
  if (stat(kToolPath, &info) == 0) GTEST_SKIP() << kToolPath << " exists here";
  park_target target;
  ASSERT_TRUE(start_target(&target));
  dumper_options options;
  options.logcat_lines = kLines;
  dumper_result run = run_dumper_on(target.pid, options);
  ASSERT_EQ(describe_status(run.status), "exit 0") << run.log;
  EXPECT_TRUE(released(target.pid));
  std::string expected = "logcat:\n";
  for (const char* buffer : {"main D", "system W", "events I"}) {
    std::string name(buffer, strchr(buffer, ' '));
    expected += "--------- tail end of log " + name + " (/system/bin/logcat -b " + name +
                " -d -v threadtime -t 5 --pid " + std::to_string(target.pid) + " *:" +
                (strchr(buffer, ' ') + 1) + ")\n";
  }
  EXPECT_EQ(logcat_section(run.tombstone), expected + "\n");
  EXPECT_EQ(run.log.find("not found"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("logcat"), std::string::npos) << run.log;
  expect_sections_after_logcat(run.tombstone);
  EXPECT_EQ(stop_park_target(&target), 0);
}

}  // namespace
