// Real crashes of the example app, dumped by the real dumper: exit
// statuses, what reaches the tombstone, and that the app still dies of its
// own signal afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <regex>
#include <string>

#include "crash_run.h"
#include "test_files.h"

namespace {

const char kHeaderPattern[] =
    "\\*\\*\\* \\*\\*\\* \\*\\*\\* \\*\\*\\* \\*\\*\\* \\*\\*\\* \\*\\*\\* \\*\\*\\* "
    "\\*\\*\\* \\*\\*\\* \\*\\*\\* \\*\\*\\* \\*\\*\\* \\*\\*\\* \\*\\*\\* \\*\\*\\*\n"
    "Tombstone maker: 'zvCrash 3\\.1\\.0'\n"
    "Crash type: 'native'\n"
    "Start time: '\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d{4}'\n"
    "Crash time: '\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}[+-]\\d{4}'\n"
    "App ID: 'com\\.zorvat\\.example'\n"
    "App version: '1\\.0'\n"
    "Rooted: '(Yes|No)'\n"
    "API level: '28'\n"
    "OS version: '[^'\n]*'\n"
    "Kernel version: '[^'\n]*'\n"
    "ABI list: '" CRASH_HANDLER_ABI_LIST "'\n"
    "Manufacturer: 'zorvat'\n"
    "Brand: 'linux'\n"
    "Model: '[^'\n]*'\n"
    "Build fingerprint: '[^'\n]*'\n"
    "ABI: '" TOMBSTONE_ABI_NAME "'\n";

bool died_of(int status, int signo) { return WIFSIGNALED(status) && WTERMSIG(status) == signo; }

// Local time the way the header must show it, from gmtime_r of the shifted
// seconds.
std::string expected_time(int64_t us, int offset) {
  time_t t = static_cast<time_t>(us / 1000000) + offset;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  int abs_off = offset < 0 ? -offset : offset;
  snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d%02d", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>(us % 1000000 / 1000), offset < 0 ? '-' : '+', abs_off / 3600,
           abs_off % 3600 / 60);
  return buf;
}

}  // namespace

struct scenario_case {
  const char* scenario;
  int signo;
};

class CrashScenario : public ::testing::TestWithParam<scenario_case> {};

TEST_P(CrashScenario, WritesHeaderDetachesAndAppDiesOfItsSignal) {
  crash_run run = run_crash_app(GetParam().scenario, {});
  EXPECT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  EXPECT_TRUE(std::regex_search(run.tombstone, std::regex(std::string("^") + kHeaderPattern)))
      << run.tombstone;
  // The dumper detached: the app was neither left stopped nor killed by us.
  EXPECT_TRUE(died_of(run.app_status, GetParam().signo)) << "status " << run.app_status;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashScenario,
                         ::testing::Values(scenario_case{"null", SIGSEGV},
                                           scenario_case{"abort", SIGABRT},
                                           scenario_case{"ill", SIGILL},
                                           scenario_case{"fpe", SIGFPE},
                                           scenario_case{"thread", SIGSEGV}),
                         [](const auto& info) { return std::string(info.param.scenario); });

TEST(DumperHeader, TimesUseTheRequestedZoneOffset) {
  const int64_t start_us = 1500000000123456LL;  // 2017-07-14T02:40:00.123456Z
  const int64_t crash_us = 1500003599999999LL;
  for (int offset : {28800, -12600, 19800, 0}) {
    crash_run run = run_crash_app(
        "null", {"--utc-offset", std::to_string(offset), "--start-us", std::to_string(start_us),
                 "--crash-us", std::to_string(crash_us)});
    ASSERT_EQ(run.dumper_status, "exit 0");
    EXPECT_NE(run.tombstone.find("Start time: '" + expected_time(start_us, offset) + "'\n"),
              std::string::npos)
        << run.tombstone;
    EXPECT_NE(run.tombstone.find("Crash time: '" + expected_time(crash_us, offset) + "'\n"),
              std::string::npos)
        << run.tombstone;
  }
  crash_run utc = run_crash_app("null", {"--utc-offset", "0", "--start-us",
                                         std::to_string(start_us)});
  EXPECT_NE(utc.tombstone.find("Start time: '2017-07-14T02:40:00.123+0000'"), std::string::npos);
}

TEST(DumperRequest, CutOrInvalidRequestsExitOneAndWriteNothing) {
  struct bad_case {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{"--cut", "0"}, "nothing sent"},
      {{"--cut", "467"}, "record one byte short"},
      {{"--cut", "471"}, "inside the first string"},
      {{"--zero-string", "1"}, "empty tombstone path"},
      {{"--zero-string", "5", "--whitelist", "Render"}, "empty required string, whitelist present"},
      {{"--zero-string", "10"}, "empty last required string"},
      {{"--huge-string", "2"}, "length 0xFFFFFFFF"},
      {{"--huge-string", "11"}, "whitelist length 0xFFFFFFFF"},
  };
  for (const auto& c : cases) {
    crash_run run = run_crash_app("null", c.args);
    EXPECT_EQ(run.dumper_status, "exit 1") << c.why;
    EXPECT_TRUE(run.tombstone_exists) << c.why;
    EXPECT_EQ(run.tombstone, "") << c.why;
    EXPECT_TRUE(died_of(run.app_status, SIGSEGV)) << c.why;
  }
}

TEST(DumperRequest, PiecesTrailingBytesAndNulInStrings) {
  crash_run slow = run_crash_app("null", {"--slow", "--whitelist", "Render|Audio"});
  EXPECT_EQ(slow.dumper_status, "exit 0");
  EXPECT_TRUE(std::regex_search(slow.tombstone, std::regex(std::string("^") + kHeaderPattern)));

  crash_run trailing = run_crash_app("null", {"--trailing"});
  EXPECT_EQ(trailing.dumper_status, "exit 0");

  crash_run nul = run_crash_app("null", {"--nul-app-id"});
  EXPECT_EQ(nul.dumper_status, "exit 0");
  EXPECT_NE(nul.tombstone.find("App ID: 'com.zorvat'\n"), std::string::npos) << nul.tombstone;
}

TEST(DumperTombstone, MissingFileExitsTwoAndIsNotCreated) {
  std::string path = make_temp_dir() + "/absent.txt";
  crash_run run = run_crash_app("null", {"--tombstone", path, "--no-create"});
  EXPECT_EQ(run.dumper_status, "exit 2");
  EXPECT_FALSE(run.tombstone_exists);
  EXPECT_TRUE(died_of(run.app_status, SIGSEGV));
}

TEST(DumperTombstone, LongerExistingFileKeepsItsTail) {
  // Far longer than any report, so that the old tail must survive.
  std::string old(4 << 20, 'Z');
  crash_run run = run_crash_app("null", {}, &old);
  ASSERT_EQ(run.dumper_status, "exit 0");
  ASSERT_EQ(run.tombstone.size(), old.size());
  size_t end = run.tombstone.find("ABI: '" TOMBSTONE_ABI_NAME "'\n");
  ASSERT_NE(end, std::string::npos);
  // The report is written from the first byte; what lies after it is old.
  size_t report_end = run.tombstone.find_last_not_of('Z') + 1;
  EXPECT_GT(report_end, end);
  EXPECT_LT(report_end, old.size() / 2);
  EXPECT_EQ(run.tombstone.substr(report_end), old.substr(report_end));
  EXPECT_EQ(run.tombstone.compare(0, 3, "***"), 0);
}

TEST(DumperProcess, CrashedThreadNotInProcessExitsThree) {
  crash_run run = run_crash_app("null", {"--bad-tid"});
  EXPECT_EQ(run.dumper_status, "exit 3");
  EXPECT_EQ(run.tombstone, "");
  EXPECT_NE(run.stderr_text.find("E/zvcrash_dumper: PROCESS: crashed thread NOT found\n"),
            std::string::npos)
      << run.stderr_text;
  EXPECT_TRUE(died_of(run.app_status, SIGSEGV));
}
