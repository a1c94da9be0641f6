// What the dumper inherits across exec from the crashed app's crash
// handler: closed standard descriptors, a standard error that cannot take a
// line, leaked descriptors, small resource limits and signal masks. Each
// case runs the real dumper on one stopped crash and compares its report
// with a normal run's on the same stop: the exit status, the time, the
// headings, frames, build-id lines and thread lines, no log line in the
// report, and every thread of the app released.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_run.h"
#include "dumper/inherited_ground.h"
#include "dumper_launch.h"
#include "park_target.h"
#include "test_files.h"

namespace {

// Far under the dumper's 30 s alarm, which a blocked log line or a
// descriptor wait would run into; generous for a loaded 2-core machine.
const double kRunBoundMs = 15000;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The lines that show which parts of the report are there: headings, the
// titles of copied tables, thread identity lines, frames and build-id
// lines. They are the same in two runs on one stop; values that change
// from run to run (stack words, table rows, registers) are not among them.
std::vector<std::string> shape_of(const std::string& tombstone) {
  std::vector<std::string> shape;
  std::istringstream lines(tombstone);
  std::string line;
  while (std::getline(lines, line)) {
    bool heading = !line.empty() && line[0] != ' ' && line.back() == ':';
    bool table = line.find(" (From: ") != std::string::npos;
    bool thread = starts_with(line, "pid: ");
    bool frame = starts_with(line, "    #");
    bool build_id = line.find(" (BuildId: ") != std::string::npos;
    if (heading || table || thread || frame || build_id) shape.push_back(line);
  }
  return shape;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

struct crash_target {
  park_target target;
  pid_t crashed = 0;
  std::vector<uint8_t> ucontext;
};

bool start_crash(const std::string& library, crash_target* crash) {
  std::vector<std::string> argv = {bin_dir() + "/zv_inherit_target"};
  if (!library.empty()) argv.push_back(library);
  std::string error;
  if (!start_park_program(argv, &crash->target, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  crash->crashed = crash->target.tids["crash"];
  crash->ucontext = crash->target.ucontexts["crash"];
  return crash->crashed != 0 && crash->ucontext.size() == 228;
}

dumper_options crash_options(const crash_target& crash) {
  dumper_options options;
  options.crashed_tid = crash.crashed;
  options.ucontext = crash.ucontext;
  options.every_section = true;
  return options;
}

const rlim_t kUnlimited = RLIM_INFINITY;

struct inherit_case {
  const char* name;
  std::vector<int> closed_standard;
  int inherited_open_to;
  std::vector<inherited_limit> limits;
  mask_kind mask;
  stderr_kind standard_error;
  int cpu_spent_ms;
};

// Every case must give the whole report, as the normal run does.
const inherit_case kWholeReport[] = {
    {"fd 2 closed", {2}, 0, {}, MASK_KEPT, STDERR_LOG_FILE, 0},
    {"fds 1 and 2 closed (0 is the request)", {1, 2}, 0, {}, MASK_KEPT, STDERR_LOG_FILE, 0},
    {"stderr a pipe with no reader", {}, 0, {}, MASK_KEPT, STDERR_PIPE_NO_READER, 0},
    {"stderr a full pipe nobody reads", {}, 0, {}, MASK_KEPT, STDERR_PIPE_FULL, 0},
    {"RLIMIT_FSIZE 4 KiB soft", {}, 0, {{RLIMIT_FSIZE, 4096, kUnlimited}}, MASK_EMPTY,
     STDERR_LOG_FILE, 0},
    {"RLIMIT_FSIZE 64 KiB soft", {}, 0, {{RLIMIT_FSIZE, 65536, kUnlimited}}, MASK_EMPTY,
     STDERR_LOG_FILE, 0},
    // The app's own CPU time counts: it has spent most of its second. What
    // is left covers the loader's start of the dumper on a busy machine,
    // not necessarily the dumper's run; that the limit was raised is seen
    // in the dumper's own limits.
    {"RLIMIT_CPU 1 s soft, 0.95 s spent", {}, 0, {{RLIMIT_CPU, 1, kUnlimited}}, MASK_EMPTY,
     STDERR_LOG_FILE, 950},
    {"RLIMIT_NOFILE 5", {}, 0, {{RLIMIT_NOFILE, 5, 5}}, MASK_KEPT, STDERR_LOG_FILE, 0},
    {"RLIMIT_NOFILE 4", {}, 0, {{RLIMIT_NOFILE, 4, 4}}, MASK_KEPT, STDERR_LOG_FILE, 0},
    {"fds 3..60 inherited under a limit of 64", {}, 60, {{RLIMIT_NOFILE, 64, 64}}, MASK_KEPT,
     STDERR_LOG_FILE, 0},
    {"fds 3..60 inherited, soft limit 64", {}, 60, {{RLIMIT_NOFILE, 64, 4096}}, MASK_KEPT,
     STDERR_LOG_FILE, 0},
    {"empty signal mask", {}, 0, {}, MASK_EMPTY, STDERR_LOG_FILE, 0},
    {"full signal mask", {}, 0, {}, MASK_FULL, STDERR_LOG_FILE, 0},
    {"SIGPIPE and SIGXFSZ ignored already", {}, 0, {}, MASK_EMPTY, STDERR_PIPE_NO_READER, 0},
};

class InheritE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    crash_ = new crash_target;
    if (!start_crash(bin_dir() + "/libzv_inherit_fault.so", crash_)) return;
    normal_ = new dumper_result(run_dumper_on(crash_->target.pid, crash_options(*crash_)));
  }
  static void TearDownTestSuite() {
    delete normal_;
    delete crash_;
    normal_ = nullptr;
    crash_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(normal_, nullptr) << "the target did not start";
    ASSERT_EQ(describe_status(normal_->status), "exit 0") << normal_->log;
  }

  static crash_target* crash_;
  static dumper_result* normal_;
};

crash_target* InheritE2e::crash_ = nullptr;
dumper_result* InheritE2e::normal_ = nullptr;

// The normal run itself holds what every case is compared with.
TEST_F(InheritE2e, TheNormalRunHasEverySection) {
  const std::string& t = normal_->tombstone;
  for (const char* heading : {"backtrace:\n", "build id:\n", "stack:\n", "memory map:\n",
                              "open files:\n", "network info:\n", "memory info:\n",
                              " TCP over IPv4 (From: /proc/PID/net/tcp)\n",
                              " UNIX domain (From: /proc/PID/net/unix)\n",
                              " Process Limits (From: /proc/PID/limits)\n"}) {
    EXPECT_NE(t.find(heading), std::string::npos) << heading << t;
  }
  EXPECT_NE(t.find("libzv_inherit_fault.so (zv_inherit_fault"), std::string::npos) << t;
  EXPECT_NE(t.find("/libzv_inherit_fault.so (BuildId: "), std::string::npos) << t;
  EXPECT_NE(t.find(". MD5: "), std::string::npos) << t;
  EXPECT_NE(t.find(", name: park-1  >>> "), std::string::npos) << t;
  EXPECT_EQ(t.find(" error: "), std::string::npos) << t;
  // The file-size cases cut it: 64 KiB is inside the report.
  EXPECT_GT(t.size(), 65536u);
  EXPECT_TRUE(released(crash_->target.pid));
}

// The soft and hard values of one row of /proc/PID/limits ("Max cpu time"),
// as the kernel prints them; empty when the row is not there.
std::pair<std::string, std::string> limit_row(pid_t pid, const std::string& row) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, row.size(), row) != 0) continue;
    std::istringstream fields(line.substr(row.size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

const char* limit_row_name(int resource) {
  switch (resource) {
    case RLIMIT_CPU: return "Max cpu time";
    case RLIMIT_FSIZE: return "Max file size";
    case RLIMIT_NOFILE: return "Max open files";
    default: return nullptr;
  }
}

TEST_F(InheritE2e, WhatIsInheritedLosesNothingOfTheReport) {
  std::vector<std::string> expected = shape_of(normal_->tombstone);
  for (const inherit_case& c : kWholeReport) {
    SCOPED_TRACE(c.name);
    dumper_options options = crash_options(*crash_);
    options.closed_standard = c.closed_standard;
    options.inherited_open_to = c.inherited_open_to;
    options.limits = c.limits;
    options.mask = c.mask;
    options.standard_error = c.standard_error;
    options.cpu_spent_ms = c.cpu_spent_ms;
    if (std::string(c.name).find("ignored already") != std::string::npos) {
      options.ignored_signals = {SIGPIPE, SIGXFSZ};
    }
    // By its first tombstone write the dumper has raised every soft limit
    // it inherited to the hard one. (Where soft and hard are one, the
    // tombstone may take descriptor 0, which that hook does not follow.)
    std::vector<std::string> unraised;
    bool raises = std::any_of(c.limits.begin(), c.limits.end(),
                              [](const inherited_limit& l) { return l.soft < l.hard; });
    if (raises) options.at_first_write = [&](pid_t dumper) {
      for (const inherited_limit& limit : c.limits) {
        const char* row = limit_row_name(limit.resource);
        if (row == nullptr) continue;
        std::pair<std::string, std::string> values = limit_row(dumper, row);
        if (values.first.empty() || values.first != values.second) {
          unraised.push_back(std::string(row) + " " + values.first + " " + values.second);
        }
      }
    };
    dumper_result run = run_dumper_on(crash_->target.pid, options);
    EXPECT_TRUE(unraised.empty()) << unraised.front();
    ASSERT_TRUE(run.started);
    EXPECT_EQ(describe_status(run.status), "exit 0") << run.log;
    EXPECT_LT(run.wall_ms - c.cpu_spent_ms, kRunBoundMs);
    EXPECT_EQ(joined(shape_of(run.tombstone)), joined(expected)) << run.tombstone;
    EXPECT_EQ(run.tombstone.find("zvcrash_dumper: "), std::string::npos) << run.tombstone;
    EXPECT_EQ(run.tombstone.find(" error: errno"), std::string::npos) << run.tombstone;
    EXPECT_TRUE(released(crash_->target.pid));
  }
}

// A hard file-size limit cannot be raised: the write that crosses it fails
// (no SIGXFSZ), the run ends with status 6 and what was written before it
// stays: the report up to the limit, the header whole.
TEST_F(InheritE2e, AHardFileSizeLimitEndsTheReportWithStatusSix) {
  for (rlim_t limit : {rlim_t{4096}, rlim_t{16384}}) {
    SCOPED_TRACE(limit);
    dumper_options options = crash_options(*crash_);
    options.limits = {{RLIMIT_FSIZE, limit, limit}};
    options.mask = MASK_EMPTY;
    dumper_result run = run_dumper_on(crash_->target.pid, options);
    EXPECT_EQ(describe_status(run.status), "exit 6") << run.log;
    EXPECT_LT(run.wall_ms, kRunBoundMs);
    // Open files on, the text changes from run to run.
    size_t stable = std::min<size_t>(limit, normal_->tombstone.find("open files:\n"));
    EXPECT_EQ(run.tombstone.size(), limit);
    EXPECT_EQ(run.tombstone.substr(0, stable), normal_->tombstone.substr(0, stable));
    EXPECT_TRUE(released(crash_->target.pid));
  }
}

// Descriptor 0 closed: no request, status 1, and nothing waits.
TEST_F(InheritE2e, NoRequestDescriptorIsAnUnreadableRequest) {
  dumper_options options = crash_options(*crash_);
  options.closed_standard = {0};
  dumper_result run = run_dumper_on(crash_->target.pid, options);
  EXPECT_EQ(describe_status(run.status), "exit 1") << run.log;
  EXPECT_EQ(run.tombstone, "");
  EXPECT_LT(run.wall_ms, kRunBoundMs);
  EXPECT_TRUE(released(crash_->target.pid));
}

// A process that is gone is still status 3, logged with its own errno
// (ENOENT); a descriptor limit never is (the cases above), and the unit
// test of the ground shows EMFILE logged as itself.
TEST(InheritMissing, AMissingProcessIsStatusThree) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  waitpid(gone, nullptr, 0);
  dumper_options missing;
  missing.every_section = true;
  dumper_result run = run_dumper_on(gone, missing);
  EXPECT_EQ(describe_status(run.status), "exit 3") << run.log;
  EXPECT_NE(run.log.find("PROCESS: load threads failed, errno=2\n"), std::string::npos)
      << run.log;
  EXPECT_EQ(run.tombstone, "");
}

// A library file of 2 GiB or more (sparse: a real library's bytes, then
// a hole) opens with 64-bit sizes, is mapped only as far as its image,
// and gets its whole size on its build-id line.
TEST(InheritLargeFile, ALibraryOfTwoGibibytesIsNamedAndIdentified) {
  std::string dir = make_temp_dir();
  std::string library = dir + "/libzv_inherit_fault.so";
  ASSERT_EQ(system(("cp " + bin_dir() + "/libzv_inherit_fault.so " + library).c_str()), 0);
  const off_t size = (off_t{2} << 30) + 4096;
  ASSERT_EQ(truncate(library.c_str(), size), 0);
  {
    crash_target crash;
    ASSERT_TRUE(start_crash(library, &crash));
    dumper_options options = crash_options(crash);
    options.every_section = false;  // an MD5 of 2 GiB is a long read, not the point here
    dumper_result run = run_dumper_on(crash.target.pid, options);
    EXPECT_EQ(describe_status(run.status), "exit 0") << run.log;
    EXPECT_LT(run.wall_ms, kRunBoundMs);
    const std::string& t = run.tombstone;
    EXPECT_NE(t.find(library + " (zv_inherit_fault"), std::string::npos) << t;
    size_t line = t.find("    " + library + " (BuildId: ");
    ASSERT_NE(line, std::string::npos) << t;
    std::string identity = t.substr(line, t.find('\n', line) - line);
    EXPECT_EQ(identity.find(" (BuildId: unknown"), std::string::npos) << identity;
    EXPECT_NE(identity.find(". FileSize: " + std::to_string(size) + ". LastModified: "),
              std::string::npos)
        << identity;
    EXPECT_EQ(identity.find(" error: "), std::string::npos) << identity;
    EXPECT_TRUE(released(crash.target.pid));
  }
  unlink(library.c_str());
  rmdir(dir.c_str());
}

}  // namespace
