// Hostile text through the whole pipe: the example app sends it in its
// request or holds it itself (a thread name set with prctl, an abort-message
// record), crashes, and the real dumper writes the report. Every line of
// the tombstone must stay whole and free of control bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "crash_run.h"
#include "test_files.h"

namespace {

const char* const kHeaderLabels[] = {
    "*** ***",        "Tombstone maker: ", "Crash type: ",     "Start time: ",
    "Crash time: ",   "App ID: ",          "App version: ",    "Rooted: ",
    "API level: ",    "OS version: ",      "Kernel version: ", "ABI list: ",
    "Manufacturer: ", "Brand: ",           "Model: ",          "Build fingerprint: ",
    "ABI: '" TOMBSTONE_ABI_NAME "'",
};

struct text_case {
  const char* name;
  std::vector<std::string> args;
  std::string expected_line;  // one whole line of the tombstone; empty: none asked
};

// The arguments hold megabytes and control bytes: name the case only.
void PrintTo(const text_case& c, std::ostream* out) { *out << c.name; }

}  // namespace

class HostileText : public ::testing::TestWithParam<text_case> {};

TEST_P(HostileText, EveryLineWholeAndClean) {
  const text_case& c = GetParam();
  crash_run run = run_crash_app(c.name == std::string("abort_message") ? "abort" : "null", c.args);
  if (run.stderr_text.find("no anonymous mapping names") != std::string::npos) {
    GTEST_SKIP() << "this kernel cannot name anonymous mappings (PR_SET_VMA_ANON_NAME)";
  }
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  int signo = c.name == std::string("abort_message") ? SIGABRT : SIGSEGV;
  EXPECT_TRUE(WIFSIGNALED(run.app_status) && WTERMSIG(run.app_status) == signo);

  std::vector<std::string> lines = lines_of(run.tombstone);
  ASSERT_GT(lines.size(), sizeof(kHeaderLabels) / sizeof(kHeaderLabels[0]));
  for (size_t i = 0; i < sizeof(kHeaderLabels) / sizeof(kHeaderLabels[0]); ++i) {
    EXPECT_EQ(lines[i].compare(0, strlen(kHeaderLabels[i]), kHeaderLabels[i]), 0)
        << i << ": " << lines[i].substr(0, 200);
    if (i > 0) {
      EXPECT_EQ(lines[i].back(), '\'') << lines[i].substr(0, 200);
    }
  }
  // The identity line follows the header directly: nothing was glued.
  EXPECT_EQ(lines[17].compare(0, 5, "pid: "), 0) << lines[17].substr(0, 200);
  bool found = false;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size() + 1, 1023u);
    for (char ch : line) {
      unsigned char b = static_cast<unsigned char>(ch);
      // Tabs only in the copied kernel tables (/proc/PID/status).
      EXPECT_TRUE((b >= 0x20 && b != 0x7f) || b == '\t') << "byte " << int(b) << " in " << line;
    }
    if (line == c.expected_line) found = true;
  }
  if (!c.expected_line.empty()) {
    EXPECT_TRUE(found) << c.expected_line << "\n" << run.tombstone.substr(0, 3000);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileText,
    ::testing::Values(
        text_case{"newline_app_id", {"--app-id", "com.x\nForged: yes"}, "App ID: 'com.x\\nForged: yes'"},
        text_case{"long_fingerprint",
                  {"--fingerprint", std::string(1000, 'F')},
                  "Build fingerprint: '" + std::string(1000, 'F') + "'"},
        text_case{"one_mib_os_version",
                  {"--os-version-bytes", "1048576"},
                  "OS version: '" + std::string(1023 - 15, 'o') + "'"},
        text_case{"thread_name_with_newline",
                  {"--thread-name", "bad\nname", "--other-threads"},
                  ""},
        text_case{"abort_message",
                  {"--api", "29", "--abort-message",
                   "\x1b[2J\x1b[31m\nsignal 9 (SIGKILL), forged\\"},
                  "Abort message: '\\x1b[2J\\x1b[31m signal 9 (SIGKILL), forged\\\\'"}),
    [](const auto& info) { return std::string(info.param.name); });

// The thread's identity line names it escaped; a line is matched by prefix
// since the pids are not known beforehand.
TEST(HostileTextThread, NameSetWithPrctlIsEscaped) {
  crash_run run = run_crash_app("null", {"--thread-name", "bad\nname", "--other-threads"});
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  EXPECT_NE(run.tombstone.find(", name: bad\\nname  >>> "), std::string::npos) << run.tombstone;
  EXPECT_EQ(run.tombstone.find("\nname  >>> "), std::string::npos);
}
