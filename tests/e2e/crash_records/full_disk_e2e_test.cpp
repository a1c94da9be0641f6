// A tombstone on a file system that fills up in the middle of the report:
// the dumper stops at the section where the write failed, exits with 6 and
// leaves the earlier sections as a full run writes them. The small file
// system is a tmpfs mounted in a private mount namespace, so the test needs
// root and skips without it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "crash_run.h"
#include "report_arch.h"
#include "test_files.h"

namespace {

// Room for the header and the first sections, not for the whole report.
const long kSmallBytes = 8192;

struct text_section {
  std::string heading;  // "" for the header, identity, signal and registers
  std::vector<std::string> lines;
};

// The tombstone cut at its section headings (a lower-case phrase ending in
// ":" on a line of its own).
std::vector<text_section> sections_of(const std::string& text) {
  static const std::regex heading("^[a-z][a-z ]*:$");
  std::vector<text_section> out(1);
  for (const std::string& l : lines_of(text)) {
    if (std::regex_match(l, heading)) {
      out.push_back({l, {}});
    } else {
      out.back().lines.push_back(l);
    }
  }
  return out;
}

struct full_disk_run {
  bool mounted = false;
  int app_exit = -1;  // the shell's $? for the app: 128 + signal when it died of one
  std::string dumper_status, tombstone, stderr_text;
};

// Runs the app's scenario with its tombstone on a tmpfs of kSmallBytes in
// a mount namespace of its own; what the run left is copied out beside.
full_disk_run run_on_small_fs(const std::string& scenario, bool filled = false) {
  full_disk_run run;
  std::string dir = make_temp_dir();
  std::string small = dir + "/small";
  if (mkdir(small.c_str(), 0755) != 0) return run;
  std::string script =
      "mount -t tmpfs -o size=" + std::to_string(kSmallBytes) + " zv_small \"$1\" || exit 0; "
      ": > \"$3/mounted\"; " +
      std::string(filled ? "head -c " + std::to_string(2 * kSmallBytes) +
                               " /dev/zero > \"$1/fill\" 2>/dev/null; "
                         : "") +
      "\"$2\" \"$4\" --tombstone \"$1/tombstone.txt\" --status \"$3/status.txt\" "
      "</dev/null >/dev/null 2>\"$3/stderr.txt\"; "
      "echo $? > \"$3/app_exit\"; cp \"$1/tombstone.txt\" \"$3/tombstone.txt\"";
  std::string command = "unshare -m --propagation private sh -c '" + script + "' sh '" + small +
                        "' '" + bin_dir() + "/zv_crash_app' '" + dir + "' '" + scenario +
                        "' 2>/dev/null";
  int rc = system(command.c_str());
  struct stat st;
  run.mounted = stat((dir + "/mounted").c_str(), &st) == 0;
  if (!run.mounted || rc == -1) return run;
  std::string app_exit = read_file(dir + "/app_exit");
  run.app_exit = app_exit.empty() ? -1 : atoi(app_exit.c_str());
  run.dumper_status = read_file(dir + "/status.txt");
  if (!run.dumper_status.empty() && run.dumper_status.back() == '\n') run.dumper_status.pop_back();
  run.tombstone = read_file(dir + "/tombstone.txt");
  run.stderr_text = read_file(dir + "/stderr.txt");
  return run;
}

TEST(CrashRecordsFullDisk, WriteFailureEndsTheReportAtThatSection) {
  if (geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
  full_disk_run cut = run_on_small_fs("null");
  if (!cut.mounted) GTEST_SKIP() << "unshare -m or mounting a tmpfs failed here";
  crash_run full = run_crash_app("null", {});
  ASSERT_EQ(full.dumper_status, "exit 0") << full.stderr_text;
  ASSERT_GT(full.tombstone.size(), static_cast<size_t>(kSmallBytes))
      << "the full report must not fit, or nothing fails";

  EXPECT_EQ(cut.dumper_status, "exit 6") << cut.stderr_text;
  EXPECT_EQ(cut.app_exit, 128 + SIGSEGV);
  EXPECT_LE(cut.tombstone.size(), static_cast<size_t>(kSmallBytes));

  // The cut report is what a full run writes, up to the section that did
  // not fit: the same headings in the same order, every section before the
  // last one complete, and nothing after. Which registers get a memory
  // block follows from where the stack lies in each run, so those headings
  // come from the cut run's own registers.
  std::vector<text_section> got = sections_of(cut.tombstone);
  std::vector<text_section> full_sections = sections_of(full.tombstone);
  std::vector<std::string> want;
  std::map<std::string, uint64_t> regs = crashed_registers(cut.tombstone);
  for (const text_section& s : full_sections) {
    if (s.heading.compare(0, 12, "memory near ") == 0) continue;
    want.push_back(s.heading);
    if (s.heading != "stack:") continue;
    for (const std::string& r : this_report_arch().near) {
      if (regs.count(r) != 0 && memory_near_start(regs[r]) != 0) {
        want.push_back("memory near " + r + ":");
      }
    }
  }
  std::string shown = "want:";
  for (const std::string& h : want) shown += " [" + h + "]";
  shown += "\ngot: ";
  for (const text_section& s : got) shown += " [" + s.heading + "]";
  ASSERT_GE(got.size(), 3u) << shown;
  ASSERT_LT(got.size(), want.size()) << shown;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].heading, want[i]) << shown;
    if (i + 1 == got.size()) break;
    // A complete section ends with its empty line.
    ASSERT_FALSE(got[i].lines.empty()) << got[i].heading;
    EXPECT_EQ(got[i].lines.back(), "") << got[i].heading;
    if (got[i].heading.compare(0, 12, "memory near ") == 0) {
      EXPECT_EQ(got[i].lines.size(), 17u) << got[i].heading;
    }
  }
  // The header block, the crash lines and the registers are all there.
  EXPECT_EQ(got[0].lines.size(), full_sections[0].lines.size());
  EXPECT_EQ(got[0].lines[0], full_sections[0].lines[0]);
  EXPECT_NE(cut.tombstone.find("\nABI: '" TOMBSTONE_ABI_NAME "'\npid: "), std::string::npos);
  EXPECT_NE(cut.tombstone.find("\nsignal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0\n"),
            std::string::npos);
  // Pcs relative to their images and build ids do not change from run to
  // run: those sections are byte for byte the full run's.
  for (size_t i = 0; i + 1 < got.size(); i++) {
    if (got[i].heading == "backtrace:" || got[i].heading == "build id:") {
      EXPECT_EQ(got[i].lines, full_sections[i].lines) << got[i].heading;
    }
  }
}

// A file system already full: the header is collected in the output
// buffer and fails at its flush, which still says "header" (exit 5).
TEST(CrashRecordsFullDisk, AHeaderThatCannotBeWrittenExitsWith5) {
  if (geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
  full_disk_run run = run_on_small_fs("null", true);
  if (!run.mounted) GTEST_SKIP() << "unshare -m or mounting a tmpfs failed here";
  EXPECT_EQ(run.dumper_status, "exit 5") << run.stderr_text;
  EXPECT_EQ(run.app_exit, 128 + SIGSEGV);
  EXPECT_EQ(run.tombstone, "");
}

}  // namespace
