// Real crashes of the example app, dumped by the real dumper: the crashed
// thread's identity, signal lines, registers, backtrace (function names
// checked against gdb's view of the same crash), build ids (against
// readelf -n), stack and memory near registers.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "crash_run.h"
#include "report_arch.h"
#include "test_files.h"
#include "run_command.h"

namespace {

std::string app_path() { return bin_dir() + "/zv_crash_app"; }

// gdb's function names for the same crash, innermost first, without
// namespaces and arguments; "??" where gdb knows none.
std::vector<std::string> gdb_names(const std::string& scenario) {
  std::string cmd = "gdb -nx -batch -ex 'set pagination off' -ex run -ex bt --args '" + app_path() +
                    "' " + scenario + " --dumper /bin/true --tombstone /dev/null" +
                    " </dev/null 2>/dev/null";
  std::vector<std::string> names;
  std::regex frame("^#(\\d+) +(?:0x[0-9a-f]+ in )?(.+?) \\(.*$");
  for (const std::string& l : lines_of(run_shell(cmd))) {
    std::smatch m;
    if (!std::regex_match(l, m, frame)) continue;
    std::string name = m[2];
    const std::string anon = "(anonymous namespace)::";
    if (name.compare(0, anon.size(), anon) == 0) name = name.substr(anon.size());
    if (static_cast<size_t>(std::stoi(m[1])) != names.size()) continue;
    names.push_back(name);
  }
  return names;
}

struct bt_frame {
  int index;
  std::string location;
  std::string offset_text;
  std::string function;  // "" without one
  uint64_t pc;
  uint64_t function_offset;
};

// Every line in the form that Android's own tools read:
// "    #00 pc 0001234f  /path/libx.so (function+12)": four spaces, the frame
// number in at least two digits, the pc in the build's word width (eight
// hex digits on i386, sixteen on 64-bit), two spaces before the location.
std::vector<bt_frame> backtrace_of(const std::string& tombstone) {
  std::vector<bt_frame> out;
  std::regex line(
      "^    #(\\d\\d+) pc (" + hex_word_pattern() + ")  (\\S.*?)( \\(offset 0x[0-9a-f]+\\))?(?: \\(([^ "
      "()+]+)(?:\\+(\\d+))?\\))?$");
  for (const std::string& l : tombstone_section(tombstone, "backtrace:")) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, line)) << l;
    if (!std::regex_match(l, m, line)) continue;
    out.push_back({std::stoi(m[1]), m[3], m[4], m[5],
                   std::stoull(m[2], nullptr, 16), m[6].matched ? std::stoull(m[6]) : 0u});
  }
  return out;
}

// nm's addresses of the named functions of an ELF file (several for a name
// that more than one local function carries).
std::multimap<std::string, uint64_t> nm_functions(const std::string& path) {
  std::multimap<std::string, uint64_t> out;
  std::regex sym("^([0-9a-f]+) [tTwW] (\\S+)$");
  for (const char* flags : {"", "-D "}) {
    std::string text = run_shell(std::string("nm ") + flags + "'" + path + "' 2>/dev/null");
    for (const std::string& l : lines_of(text)) {
      std::smatch m;
      if (!std::regex_match(l, m, sym)) continue;
      std::string name = m[2];
      name = name.substr(0, name.find('@'));
      out.emplace(name, std::stoull(m[1], nullptr, 16));
    }
  }
  return out;
}

// The pc is relative to the image: for every frame of the app named by a
// function, nm's address of that function plus the offset gives the pc.
void expect_image_relative_pcs(const std::vector<bt_frame>& bt) {
  std::multimap<std::string, uint64_t> symbols = nm_functions(app_path());
  ASSERT_FALSE(symbols.empty());
  int checked = 0;
  for (const bt_frame& f : bt) {
    if (f.location != app_path() || f.function.empty()) continue;
    auto range = symbols.equal_range(f.function);
    ASSERT_NE(range.first, range.second) << "nm knows no " << f.function;
    bool found = false;
    for (auto it = range.first; it != range.second; ++it) {
      found = found || it->second + f.function_offset == f.pc;
    }
    EXPECT_TRUE(found) << "#" << f.index << " pc " << std::hex << f.pc << " " << f.function
                       << "+" << std::dec << f.function_offset;
    checked++;
  }
  EXPECT_GT(checked, 0);
}

// gdb's frames from the first of the app's own functions through the last
// must appear, in order and without gaps, in the tombstone's backtrace.
void expect_app_frames_match_gdb(const std::vector<bt_frame>& bt, const std::string& scenario,
                                 const std::string& last) {
  std::vector<std::string> gdb = gdb_names(scenario);
  size_t first = 0;
  while (first < gdb.size() && gdb[first].compare(0, 6, "crash_") != 0) first++;
  size_t end = first;
  while (end < gdb.size() && gdb[end] != last) end++;
  ASSERT_LT(end, gdb.size()) << "gdb showed no " << last << " for " << scenario;
  std::vector<std::string> want(gdb.begin() + first, gdb.begin() + end + 1);
  std::vector<std::string> ours;
  for (const bt_frame& f : bt) ours.push_back(f.function);
  bool found = false;
  for (size_t i = 0; i + want.size() <= ours.size() && !found; i++) {
    found = std::equal(want.begin(), want.end(), ours.begin() + i);
  }
  std::string shown;
  for (const std::string& n : ours) shown += (n.empty() ? "-" : n) + " ";
  std::string wanted;
  for (const std::string& n : want) wanted += n + " ";
  EXPECT_TRUE(found) << "gdb: " << wanted << "\nours: " << shown;
}

std::string readelf_build_id(const std::string& path) {
  std::string out = run_shell("readelf -n '" + path + "' 2>/dev/null");
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Build ID: ([0-9a-f]+)"))) return m[1];
  return "";
}

struct build_id_line {
  std::string path, build_id;
};

std::vector<build_id_line> build_ids_of(const std::string& tombstone) {
  std::vector<build_id_line> out;
  std::regex line("^    (.+) \\(BuildId: ([0-9a-f]+|unknown)\\. .*\\)$");
  for (const std::string& l : tombstone_section(tombstone, "build id:")) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, line)) << l;
    if (std::regex_match(l, m, line)) out.push_back({m[1], m[2]});
  }
  return out;
}

// The build-id section: the fault mapping (when given) first, then each
// distinct "/" path of the backtrace once; ids as readelf shows them.
void expect_build_ids(const std::string& tombstone, const std::vector<bt_frame>& bt,
                      const std::string& fault_path,
                      const std::map<std::string, std::string>& id_files = {}) {
  std::vector<std::string> want;
  if (!fault_path.empty()) want.push_back(fault_path);
  for (const bt_frame& f : bt) {
    std::string path = f.location.substr(0, f.location.find('!'));
    if (path.empty() || path[0] != '/') continue;
    if (std::find(want.begin(), want.end(), path) == want.end()) want.push_back(path);
  }
  std::vector<build_id_line> ids = build_ids_of(tombstone);
  std::vector<std::string> got;
  for (const build_id_line& b : ids) {
    got.push_back(b.path);
    auto file = id_files.find(b.path);
    std::string expected = readelf_build_id(file != id_files.end() ? file->second : b.path);
    EXPECT_EQ(b.build_id, expected.empty() ? "unknown" : expected) << b.path;
  }
  EXPECT_EQ(got, want);
}

// Labels in frame order, 16 unlabelled words first, consecutive words a
// word apart unless the gap line stands between them.
void expect_stack_shape(const std::string& tombstone, size_t frames) {
  std::vector<std::string> lines = tombstone_section(tombstone, "stack:");
  ASSERT_GT(lines.size(), 16u);
  const report_arch& arch = this_report_arch();
  std::regex word("^(?:    #(\\d\\d)  |         )(" + hex_word_pattern() + ")  " +
                  hex_word_pattern() + "(  .*)?$");
  const std::string dots(arch.word_digits, '.');
  const std::string gap = "         " + dots + "  " + dots;
  uint64_t previous = 0;
  bool after_word = false;
  int next_label = 0;
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i] == gap) {
      after_word = false;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, word)) << lines[i];
    uint64_t address = std::stoull(m[2], nullptr, 16);
    if (i < 16) {
      EXPECT_FALSE(m[1].matched) << lines[i];
    }
    if (i == 16 && after_word) {
      EXPECT_TRUE(m[1].matched) << lines[i];
    }
    if (m[1].matched) {
      EXPECT_EQ(std::stoi(m[1]), next_label++) << lines[i];
    }
    if (after_word) {
      EXPECT_EQ(address, previous + arch.word_bytes) << lines[i];
    }
    previous = address;
    after_word = true;
  }
  EXPECT_EQ(static_cast<size_t>(next_label), frames);
}

struct scenario_case {
  const char* scenario;
  int signo;
  const char* code;   // "code N (NAME"
  bool fault_in_app;  // the fault address is the pc, inside the app
  const char* last_app_frame;
  const char* fault = nullptr;  // the exact fault text, where it is fixed
};

class CrashRecords : public ::testing::TestWithParam<scenario_case> {};

TEST_P(CrashRecords, IdentitySignalAndRegisters) {
  const scenario_case& c = GetParam();
  crash_run run = run_crash_app(c.scenario, {});
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  const std::string& t = run.tombstone;
  size_t body = t.find("ABI: '" TOMBSTONE_ABI_NAME "'\n");
  ASSERT_NE(body, std::string::npos);
  body += strlen("ABI: '" TOMBSTONE_ABI_NAME "'\n");
  std::smatch m;
  std::string rest = t.substr(body);
  std::regex head(
      "^pid: (\\d+), tid: (\\d+), name: (\\S+)  >>> (.*) <<<\n"
      "zvcrash_info: (signal (\\d+) \\((SIG[A-Z]+)\\), (code -?\\d+ \\([A-Z_]+)\\), fault addr "
      "(.*)) \n"
      "\n"
      "signal \\6 \\(\\7\\), \\8\\), fault addr \\9\n" +
      register_block_pattern() + "\n");
  ASSERT_TRUE(std::regex_search(rest, m, head)) << rest.substr(0, 800);
  EXPECT_EQ(m[4], app_path());
  bool thread = std::string(c.scenario) == "thread";
  EXPECT_EQ(m[1] == m[2], !thread);
  EXPECT_EQ(m[3], thread ? "Crasher" : "zv_crash_app");
  EXPECT_EQ(std::stoi(m[6]), c.signo);
  EXPECT_EQ(m[8], c.code);
  std::string fault = m[9];
  if (c.fault != nullptr) {
    EXPECT_EQ(fault, c.fault);
  }
  std::map<std::string, uint64_t> regs = crashed_registers(t);
  char pc[32];
  snprintf(pc, sizeof(pc), "%#llx",
           static_cast<unsigned long long>(regs[this_report_arch().pc_register]));
  if (c.signo == SIGILL) {
    // ud2 is 0f 0b: the low half of the 4-byte word at the pc, on every
    // x86 build.
    EXPECT_TRUE(
        std::regex_match(fault, std::regex(std::string(pc) + " \\(\\*pc=0x[0-9a-f]{4}0b0f\\)")))
        << fault;
  } else if (c.fault_in_app) {
    EXPECT_EQ(fault, pc);
  } else if (c.signo == SIGABRT) {
    EXPECT_EQ(fault, word_dashes());
  }
  // glibc's abort keeps no platform abort message.
  EXPECT_EQ(t.find("Abort message:"), std::string::npos);
}

TEST_P(CrashRecords, BacktraceBuildIdsStackAndMemoryNear) {
  const scenario_case& c = GetParam();
  crash_run run = run_crash_app(c.scenario, {});
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  const std::string& t = run.tombstone;
  std::vector<bt_frame> bt = backtrace_of(t);
  ASSERT_FALSE(bt.empty()) << t;
  for (size_t i = 0; i < bt.size(); i++) EXPECT_EQ(bt[i].index, static_cast<int>(i));
  // abort() stops in the kernel's entry code, every other crash in the app.
  if (c.signo != SIGABRT) {
    EXPECT_EQ(bt[0].location, app_path());
  }
  expect_app_frames_match_gdb(bt, c.scenario, c.last_app_frame);
  expect_image_relative_pcs(bt);
  expect_build_ids(t, bt, c.fault_in_app ? app_path() : "");
  expect_stack_shape(t, bt.size());
  // A return address into the app is named on the stack.
  EXPECT_TRUE(std::regex_search(t, std::regex("\n    #\\d\\d  " + hex_word_pattern() + "  " +
                                              hex_word_pattern() + "  " + app_path() +
                                              " \\(crash_")) ||
              std::regex_search(
                  t, std::regex("  " + app_path() + " \\((main|crash_[a-z0-9_]+)\\+\\d+\\)\n")))
      << t;

  // One memory block per register that looks like an address, in the
  // register order, each 16 lines.
  std::map<std::string, uint64_t> regs = crashed_registers(t);
  const report_arch& arch = this_report_arch();
  std::vector<std::string> want, got;
  for (const std::string& r : arch.near) {
    ASSERT_EQ(regs.count(r), 1u) << r;
    if (memory_near_start(regs[r]) != 0) want.push_back(r);
  }
  std::regex block_line("^    (" + hex_word_pattern() + ")(?: (?:" + hex_word_pattern() + "|" +
                        word_dashes() + ")){" + std::to_string(16 / arch.word_bytes) +
                        "}  .{16}$");
  for (const std::string& r : want) {
    std::vector<std::string> lines = tombstone_section(t, "memory near " + r + ":");
    ASSERT_EQ(lines.size(), 16u) << r;
    for (size_t i = 0; i < lines.size(); i++) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, block_line)) << lines[i];
      EXPECT_EQ(std::stoull(m[1], nullptr, 16), memory_near_start(regs[r]) + 16 * i) << r;
    }
  }
  std::regex heading("\nmemory near ([a-z][a-z0-9]*):\n");
  for (std::sregex_iterator it(t.begin(), t.end(), heading), e; it != e; ++it)
    got.push_back((*it)[1]);
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CrashRecords,
    // Fault addresses read as on the device, whatever the C library of
    // this build writes for "%p": "0x0" for null, never "(nil)".
    ::testing::Values(scenario_case{"null", SIGSEGV, "code 1 (SEGV_MAPERR", false, "main", "0x0"},
                      scenario_case{"abort", SIGABRT, "code -6 (SI_TKILL", false, "main"},
                      scenario_case{"ill", SIGILL, "code 2 (ILL_ILLOPN", true, "main"},
                      scenario_case{"fpe", SIGFPE, "code 1 (FPE_INTDIV", true, "main"},
                      scenario_case{"thread", SIGSEGV, "code 1 (SEGV_MAPERR", false,
                                    "crashing_thread", "0x0"},
                      scenario_case{"edge", SIGSEGV, "code 1 (SEGV_MAPERR", false, "main", "0x0"},
                      scenario_case{"dead", SIGSEGV, "code 1 (SEGV_MAPERR", false, "main",
                                    "0xdead"}),
    [](const auto& info) { return std::string(info.param.scenario); });

TEST(CrashRecordsSent, KillFromAnotherProcessNamesTheSender) {
  crash_run run = run_crash_app_killed(SIGBUS, {});
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  char expected[160];
  snprintf(expected, sizeof(expected),
           "signal 7 (SIGBUS), code 0 (SI_USER from pid %d, uid %d), fault addr %s",
           static_cast<int>(getpid()), static_cast<int>(getuid()), word_dashes().c_str());
  EXPECT_NE(
      run.tombstone.find(std::string("zvcrash_info: ") + expected + " \n\n" + expected + "\n"),
      std::string::npos)
      << run.tombstone;
  EXPECT_TRUE(WIFSIGNALED(run.app_status) && WTERMSIG(run.app_status) == SIGBUS);
}

TEST(CrashRecordsMemory, DashesExactlyWhereThePageEnds) {
  crash_run run = run_crash_app("edge", {});
  ASSERT_EQ(run.dumper_status, "exit 0");
  const report_arch& arch = this_report_arch();
  uint64_t edge = crashed_registers(run.tombstone)[arch.edge_register];
  ASSERT_EQ(edge % 4096, 4096u - 16) << run.tombstone;
  std::vector<std::string> lines =
      tombstone_section(run.tombstone, "memory near " + arch.edge_register + ":");
  ASSERT_EQ(lines.size(), 16u);
  // The window starts 48 bytes before the hole: three lines of 'Z', then
  // nothing readable.
  std::string z_word, z_words, no_words;
  for (size_t k = 0; k < arch.word_bytes; k++) z_word += "5a";
  for (size_t w = 0; w < 16 / arch.word_bytes; w++) {
    z_words += " " + z_word;
    no_words += " " + word_dashes();
  }
  for (size_t i = 0; i < lines.size(); i++) {
    char address[32];
    snprintf(address, sizeof(address), "    %0*llx", static_cast<int>(arch.word_digits),
             static_cast<unsigned long long>(edge - 32 + 16 * i));
    EXPECT_EQ(lines[i], address + (i < 3 ? z_words + "  ZZZZZZZZZZZZZZZZ"
                                         : no_words + "  ................"));
  }
}

TEST(CrashRecordsBundle, LibraryInsideALargerFileShowsPathSonameAndOffset) {
  crash_run run = run_crash_app(
      "bundle", {"--bundle", ZV_BUNDLE_PATH, "--bundle-offset", std::to_string(ZV_BUNDLE_OFFSET)});
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  std::vector<bt_frame> bt = backtrace_of(run.tombstone);
  ASSERT_GE(bt.size(), 2u) << run.tombstone;
  char offset[64];
  snprintf(offset, sizeof(offset), " (offset %#x)", ZV_BUNDLE_OFFSET);
  EXPECT_EQ(bt[0].location, std::string(ZV_BUNDLE_PATH) + "!libzvbundle.so");
  EXPECT_EQ(bt[0].offset_text, offset);
  EXPECT_EQ(bt[0].function, "bundle_crash");
  EXPECT_EQ(bt[1].location, app_path());
  EXPECT_EQ(bt[1].function, "crash_in_bundle");
  // The bundle's line carries the build id of the library inside it.
  expect_build_ids(run.tombstone, bt, "", {{ZV_BUNDLE_PATH, ZV_BUNDLE_LIB}});
}

}  // namespace
