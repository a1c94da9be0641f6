// The other-threads section of real crashes of the example app: which
// threads are shown under each whitelist and limit, the counters, a thread
// the dumper could not attach, and backtraces against gdb's.
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_run.h"
#include "gdb_oracle.h"
#include "report_arch.h"
#include "tests/support/waiting_app.h"
#include "test_files.h"

namespace {

// Frames a thread parked in pause() shows above the function that called
// it: on i386 pause() enters the kernel through the vdso's
// __kernel_vsyscall, on the others it makes the call itself.
#if defined(__i386__)
constexpr size_t kFramesAbovePauseCaller = 2;
#else
constexpr size_t kFramesAbovePauseCaller = 1;
#endif

const char kRule[] = "--- --- --- --- --- --- --- --- --- --- --- --- --- --- --- ---\n";
const char kEnd[] = "+++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++ +++\n";

// The example app's threads, in creation order; its main thread crashes.
const std::vector<std::string> kAllNames = {"Render",  "Worker-1", "Worker-2", "Audio",
                                            "Network", "Loader",   "Timer",    "GC"};

// Base64 (coreutils base64) of the expressions:
const char kWorker1Or2[] = "Xldvcmtlci0oMXwyKSQ=";  // ^Worker-(1|2)$
const char kGc[] = "XkdDJA==";                      // ^GC$
const char kNothing[] = "Xk5vYm9keSQ=";             // ^Nobody$
const char kFive[] = "XihSZW5kZXJ8V29ya2VyLS58QXVkaW98TmV0d29yaykk";
// ^(Render|Worker-.|Audio|Network)$

struct thread_block {
  int pid = 0;
  int tid = 0;
  std::string name;
  std::string command;
  std::string text;  // the whole block, from its rule
};

struct other_threads {
  bool found = false;
  std::vector<thread_block> blocks;
  std::string counters;  // from the first counter line to the end
};

// Splits the section off the end of the tombstone: it opens with the first
// rule and is the last thing written.
other_threads parse_other_threads(const std::string& tombstone) {
  other_threads section;
  size_t at = tombstone.find(kRule);
  if (at == std::string::npos) return section;
  section.found = true;
  std::string rest = tombstone.substr(at);
  size_t counters_at = rest.find("total threads (exclude the crashed thread): ");
  if (counters_at == std::string::npos) counters_at = rest.size();
  section.counters = rest.substr(counters_at);
  std::string blocks = rest.substr(0, counters_at);
  static const std::regex identity("^pid: (\\d+), tid: (\\d+), name: (.*)  >>> (.*) <<<\n");
  const size_t rule_length = sizeof(kRule) - 1;
  for (size_t pos = 0; pos < blocks.size();) {
    size_t next = blocks.find(kRule, pos + rule_length);
    if (next == std::string::npos) next = blocks.size();
    std::string text = blocks.substr(pos, next - pos);
    std::string body = text.substr(rule_length);
    std::smatch m;
    if (std::regex_search(body, m, identity)) {
      thread_block block;
      block.pid = std::stoi(m[1]);
      block.tid = std::stoi(m[2]);
      block.name = m[3];
      block.command = m[4];
      block.text = text;
      section.blocks.push_back(block);
    }
    pos = next;
  }
  return section;
}

std::vector<std::string> names_of(const other_threads& section) {
  std::vector<std::string> names;
  for (const thread_block& block : section.blocks) names.push_back(block.name);
  return names;
}

std::string counters(int total, int matched, int ignored, int dumped) {
  std::string text = "total threads (exclude the crashed thread): " + std::to_string(total) + "\n";
  if (matched >= 0) text += "threads matched whitelist: " + std::to_string(matched) + "\n";
  if (ignored >= 0) text += "threads ignored by max count limit: " + std::to_string(ignored) + "\n";
  text += "dumped threads: " + std::to_string(dumped) + "\n";
  return text + kEnd;
}

// Every block belongs to the crashed process, none to its crashed (main)
// thread, and an attached thread shows its registers.
void expect_blocks_of(const crash_run& run, const other_threads& section,
                      const std::set<std::string>& unattached = {}) {
  ASSERT_FALSE(section.blocks.empty());
  int pid = section.blocks.front().pid;
  for (const thread_block& block : section.blocks) {
    EXPECT_EQ(block.pid, pid);
    EXPECT_NE(block.tid, pid) << "the crashed thread is not an other thread";
    EXPECT_NE(block.command.find("zv_crash_app"), std::string::npos) << block.command;
    bool has_registers = block.text.find("\n" + first_register_line()) != std::string::npos;
    EXPECT_EQ(has_registers, unattached.count(block.name) == 0) << block.text;
  }
  EXPECT_NE(run.tombstone.find("pid: " + std::to_string(pid) + ", tid: " + std::to_string(pid) +
                               ", name: zv_crash_app  >>> "),
            std::string::npos);
}

struct selection_case {
  const char* label;
  std::vector<std::string> args;
  std::vector<std::string> dumped;
  std::string counters;
};

class OtherThreadsSelection : public ::testing::TestWithParam<selection_case> {};

TEST_P(OtherThreadsSelection, ShowsTheChosenThreadsAndCounters) {
  const selection_case& c = GetParam();
  std::vector<std::string> args = {"--threads", "8", "--other-threads"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  crash_run run = run_crash_app("null", args);
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  other_threads section = parse_other_threads(run.tombstone);
  ASSERT_TRUE(section.found) << run.tombstone;
  EXPECT_EQ(names_of(section), c.dumped);
  EXPECT_EQ(section.counters, c.counters);
  if (c.dumped.empty()) {
    // One rule, then the counters.
    EXPECT_EQ(run.tombstone.substr(run.tombstone.find(kRule)), kRule + c.counters);
  } else {
    expect_blocks_of(run, section);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtherThreadsSelection,
    ::testing::Values(
        selection_case{"NoWhitelistNoLimit", {}, kAllNames, counters(8, -1, -1, 8)},
        selection_case{"TwoExpressionsOneWithAlternation",
                       {"--whitelist", std::string(kWorker1Or2) + "|" + kGc},
                       {"Worker-1", "Worker-2", "GC"},
                       counters(8, 3, -1, 3)},
        selection_case{"WhitelistMatchesNothing", {"--whitelist", kNothing}, {},
                       counters(8, 0, -1, 0)},
        selection_case{"LimitTwoOfFive",
                       {"--whitelist", kFive, "--max", "2"},
                       {"Render", "Worker-1"},
                       counters(8, 5, 3, 2)},
        selection_case{"LimitWithoutWhitelist", {"--max", "3"}, {"Render", "Worker-1", "Worker-2"},
                       counters(8, -1, 5, 3)}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(OtherThreads, OneThreadProcessWritesNothing) {
  crash_run run = run_crash_app("null", {"--threads", "0", "--other-threads"});
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  EXPECT_EQ(run.tombstone.find(kRule), std::string::npos);
  EXPECT_EQ(run.tombstone.find("total threads"), std::string::npos);
  EXPECT_EQ(run.tombstone.find(kEnd), std::string::npos);
  // The crashed thread's records are still there.
  EXPECT_NE(run.tombstone.find("signal 11 (SIGSEGV)"), std::string::npos);
}

TEST(OtherThreads, SwitchOffWritesNoSection) {
  crash_run run = run_crash_app("null", {"--threads", "3"});
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  EXPECT_FALSE(parse_other_threads(run.tombstone).found);
  EXPECT_EQ(run.tombstone.find(kEnd), std::string::npos);
}

// The tid of the app's thread with this name, from /proc.
int find_tid(pid_t pid, const std::string& name) {
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(task.c_str());
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string comm = read_file(task + "/" + entry->d_name + "/comm");
    if (comm == name + "\n") found = atoi(entry->d_name);
  }
  closedir(dir);
  return found;
}

TEST(OtherThreads, ThreadThatCouldNotBeAttachedKeepsRuleAndIdentity) {
  // This test holds Worker-2 under its own ptrace, so the dumper's attach
  // fails for that one thread.
  int held = -1;
  crash_run run = run_waiting_app(
      {"--threads", "8", "--other-threads"}, SIGSEGV,
      [&](pid_t pid) {
        held = find_tid(pid, "Worker-2");
        if (held <= 0 || ptrace(PTRACE_ATTACH, held, nullptr, nullptr) != 0) {
          held = -1;
          return;
        }
        waitpid(held, nullptr, __WALL);
      },
      [&](pid_t) {
        if (held <= 0) return;
        // Gone already with the app: reap it, or the app is never reaped.
        if (ptrace(PTRACE_DETACH, held, nullptr, nullptr) != 0) waitpid(held, nullptr, __WALL);
      });
  ASSERT_GT(held, 0);
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  other_threads section = parse_other_threads(run.tombstone);
  EXPECT_EQ(names_of(section), kAllNames);
  EXPECT_EQ(section.counters, counters(8, -1, -1, 8));
  expect_blocks_of(run, section, {"Worker-2"});
  for (const thread_block& block : section.blocks) {
    if (block.name != "Worker-2") continue;
    EXPECT_EQ(block.tid, held);
    // The rule and the identity line, nothing else.
    EXPECT_EQ(block.text, std::string(kRule) + "pid: " + std::to_string(block.pid) +
                              ", tid: " + std::to_string(held) + ", name: Worker-2  >>> " +
                              block.command + " <<<\n");
  }
}

// A block's "backtrace:" lines as frames: the function name (without its
// offset) and the mapping's path.
std::vector<oracle_frame> dumped_backtrace(const std::string& block) {
  std::vector<oracle_frame> frames;
  size_t at = block.find("backtrace:\n");
  if (at == std::string::npos) return frames;
  static const std::regex frame_line(
      "^    #(\\d+) pc (" + hex_word_pattern() + ")  (.*?)(?: \\(offset 0x[0-9a-f]+\\))?"
      "(?: \\(([^()]+?)(?:\\+\\d+)?\\))?$");
  std::istringstream lines(block.substr(at + strlen("backtrace:\n")));
  std::string line;
  while (std::getline(lines, line) && !line.empty()) {
    std::smatch m;
    if (!std::regex_match(line, m, frame_line)) {
      ADD_FAILURE() << "frame line " << line;
      continue;
    }
    oracle_frame frame;
    frame.name = m[4];
    frame.pc = static_cast<target_addr>(std::stoull(m[2], nullptr, 16));
    std::string location = m[3];
    // "path!soname" for a library inside a larger file.
    frame.library = location.substr(0, location.find('!'));
    frames.push_back(frame);
  }
  return frames;
}

TEST(OtherThreads, BacktracesNameWhatGdbNames) {
  // gdb looks at the parked threads just before the crash; they stay
  // parked in pause() while the dumper walks them.
  oracle_backtraces gdb;
  std::string gdb_text;
  crash_run run = run_waiting_app({"--threads", "8", "--other-threads"}, SIGSEGV,
                                  [&](pid_t pid) { gdb_backtraces(pid, &gdb, &gdb_text); });
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  other_threads section = parse_other_threads(run.tombstone);
  ASSERT_EQ(names_of(section), kAllNames);
  for (const thread_block& block : section.blocks) {
    ASSERT_EQ(gdb.count(block.tid), 1u) << block.name << "\n" << gdb_text;
    std::vector<oracle_frame> expected = gdb[block.tid];
    // The app's extern "C" functions sit in an anonymous namespace: gdb
    // names the scope from the debug info, the symbol table holds the bare
    // name.
    const std::string anonymous = "(anonymous namespace)::";
    for (oracle_frame& frame : expected) {
      if (frame.name.compare(0, anonymous.size(), anonymous) == 0) {
        frame.name.erase(0, anonymous.size());
      }
    }
    std::vector<oracle_frame> ours = dumped_backtrace(block.text);
    // pause() called from the thread's own function, at the least.
    const size_t caller = kFramesAbovePauseCaller;
    ASSERT_GT(ours.size(), caller + 1) << block.text;
    ASSERT_GT(expected.size(), caller + 1) << gdb_text;
    for (const std::string& mismatch : compare_frame_names(expected, ours, expected.size())) {
      ADD_FAILURE() << block.name << ": " << mismatch << "\n" << block.text;
    }
    EXPECT_EQ(ours[caller].name, "parked_thread") << block.text;
    EXPECT_NE(block.text.find("\nstack:\n"), std::string::npos) << block.text;
  }
}

}  // namespace
