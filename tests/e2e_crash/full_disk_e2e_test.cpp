// A tombstone on a file system that fills up in the middle of the report:
// the dumper stops at the section where the write failed, exits with 6 and
// leaves the earlier sections as a full run writes them. The small file
// system is a tmpfs mounted in a private mount namespace, so the test needs
// root and skips without it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "crash_run.h"

namespace {

// Room for the header and the first sections, not for the whole report.
const long kSmallBytes = 8192;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

struct text_section {
  std::string heading;  // "" for the header, identity, signal and registers
  std::vector<std::string> lines;
};

// The tombstone cut at its section headings (a lower-case phrase ending in
// ":" on a line of its own).
std::vector<text_section> sections_of(const std::string& text) {
  static const std::regex heading("^[a-z][a-z ]*:$");
  std::vector<text_section> out(1);
  for (const std::string& l : split_lines(text)) {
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
full_disk_run run_on_small_fs(const std::string& scenario) {
  full_disk_run run;
  std::string dir = make_temp_dir();
  std::string small = dir + "/small";
  if (mkdir(small.c_str(), 0755) != 0) return run;
  std::string script =
      "mount -t tmpfs -o size=" + std::to_string(kSmallBytes) + " zv_small \"$1\" || exit 0; "
      ": > \"$3/mounted\"; "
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

  // The cut report is the full one up to the section that did not fit:
  // the same headings in the same order, every section before the last as
  // long as in the full run, and nothing after.
  std::vector<text_section> got = sections_of(cut.tombstone);
  std::vector<text_section> want = sections_of(full.tombstone);
  ASSERT_GE(got.size(), 3u) << cut.tombstone;
  ASSERT_LT(got.size(), want.size()) << cut.tombstone;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].heading, want[i].heading) << "section " << i;
    if (i + 1 < got.size()) {
      EXPECT_EQ(got[i].lines.size(), want[i].lines.size()) << "section " << got[i].heading;
    } else {
      EXPECT_LE(got[i].lines.size(), want[i].lines.size()) << "section " << got[i].heading;
    }
  }
  // The header block and the crash lines are all there.
  const std::vector<std::string>& head = got[0].lines;
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(head[0], split_lines(full.tombstone)[0]);
  EXPECT_NE(cut.tombstone.find("\nABI: 'x86'\npid: "), std::string::npos);
  EXPECT_NE(cut.tombstone.find("\nsignal 11 (SIGSEGV), code 1 (SEGV_MAPERR), fault addr 0x0\n"),
            std::string::npos);
  // Pcs relative to their images and build ids do not change from run to
  // run: those sections are byte for byte the full run's.
  for (size_t i = 0; i + 1 < got.size(); i++) {
    if (got[i].heading == "backtrace:" || got[i].heading == "build id:") {
      EXPECT_EQ(got[i].lines, want[i].lines) << got[i].heading;
    }
  }
}

}  // namespace
