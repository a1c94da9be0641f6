// The parked target and the oracles the frame walker is compared with:
// gdb's backtraces show every role's chain (which checks the target and the
// gdb parser together), eu-stack agrees with gdb, and the odd libraries
// hold their call-frame data where the walker's cases need it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash_run.h"
#include "dumper/dump_request.h"
#include "dumper/process/target_process.h"
#include "tests/support/request_process.h"
#include "gdb_oracle.h"
#include "park_target.h"
#include "test_files.h"

namespace {

// ---- the parsers and the name comparison, on fixed text ----

const char kGdbSample[] =
    "[New LWP 101]\n"
    "0xf7f825e9 in __kernel_vsyscall ()\n"
    "\n"
    "Thread 2 (Thread 0xf13f9b40 (LWP 101) \"prog\"):\n"
    "#0  0xf7f825e9 in __kernel_vsyscall ()\n"
    "#1  0xf7e11d3b in pause () from /lib/i386-linux-gnu/libc.so.6\n"
    "#2  0x565e6b35 in park (p=0x1 <g+8>) at /src/a.c:284\n"
    "#3  <signal handler called>\n"
    "#4  0x00002000 in ?? ()\n"
    "#10 0x565e6a8a in ns::outer (x=<optimized out>) at a.cpp:3\n"
    "Backtrace stopped: previous frame inner to this frame (corrupt stack?)\n"
    "\n"
    "Thread 1 (process 100):\n"
    "#0  inner (n=n@entry=3) at /src/a.c:135\n";

// The map is keyed by thread id, taken from the LWP number for thread 2 and from the process
// number for thread 1. Frames are stored in the order they appear, so the line numbered #10
// becomes t[5], and the "Backtrace stopped" line adds no frame.
TEST(OracleParse, GdbFrames) {
  oracle_backtraces bt = parse_gdb_backtraces(kGdbSample);
  ASSERT_EQ(2u, bt.size());
  const std::vector<oracle_frame>& t = bt[101];
  ASSERT_EQ(6u, t.size());
  EXPECT_EQ("__kernel_vsyscall", t[0].name);
  EXPECT_EQ(0xf7f825e9u, t[0].pc);
  EXPECT_EQ("pause", t[1].name);
  EXPECT_EQ("/lib/i386-linux-gnu/libc.so.6", t[1].library);
  EXPECT_EQ("park", t[2].name);
  EXPECT_EQ("", t[2].library);
  EXPECT_EQ(PARK_SIGNAL_FRAME, t[3].name);
  EXPECT_EQ("", t[4].name);
  EXPECT_EQ(0x2000u, t[4].pc);
  EXPECT_EQ("ns::outer", t[5].name);
  ASSERT_EQ(1u, bt[100].size());
  EXPECT_EQ("inner", bt[100][0].name);
  // gdb leaves out the address of a frame 0 that has line information; 0 marks a pc that was not
  // printed, so it must not be compared.
  EXPECT_EQ(0u, bt[100][0].pc);
}

TEST(OracleParse, EuStackFrames) {
  // The eu-stack error line between the two threads must not count as a frame, which leaves thread
  // 100 with exactly four.
  oracle_backtraces bt = parse_eu_stack(
      "PID 100 - process\n"
      "TID 100:\n"
      "#0  0xf7f825e9 __kernel_vsyscall\n"
      "#1  0xf7e11d3b pause - /lib/i386-linux-gnu/libc.so.6\n"
      "#2  0xf7dbadcc\n"
      "#3  0xf33fdb40f7e56138\n"
      "eu-stack: dwfl_thread_getframes tid 100 at 0x1: No DWARF information found\n"
      "TID 101:\n"
      "#0  0x565e69e7 sys_raw_read\n");
  ASSERT_EQ(4u, bt[100].size());
  EXPECT_EQ("__kernel_vsyscall", bt[100][0].name);
  EXPECT_EQ("pause", bt[100][1].name);
  EXPECT_EQ("", bt[100][2].name);
  // Only the low 32 bits of a 64-bit value count: 0xf33fdb40f7e56138 gives 0xf7e56138.
  EXPECT_EQ(0xf7e56138u, bt[100][3].pc);
  ASSERT_EQ(1u, bt[101].size());
  EXPECT_EQ("sys_raw_read", bt[101][0].name);
}

TEST(OracleParse, NameMatching) {
  // The alias cases need a library in which to look both names up, so the test finds the one
  // holding nanosleep in its own process.
  std::string libc = library_of(getpid(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&nanosleep)));
  ASSERT_FALSE(libc.empty());
  struct {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"pause", "pause", true},
      {"pause", "", true},                                 // one side unnamed
      {"<signal handler called>", "__kernel_rt_sigreturn", true},
      {"nanosleep", "__nanosleep", true},                  // aliases at one address
      {"nanosleep", "__nanosleep@@GLIBC_2.2.6", true},
      {"pause", "read", false},
      {"_ZN2ns5outerEi", "ns::outer", true},
      {"_ZN2ns5outerEi", "ns::inner", false},
      {"lib_fp_inner", "lib_fp_middle", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.match, frame_names_match(c.a, c.b, libc)) << c.a << " vs " << c.b;
  }
  // Without a library only the rules that need none apply.
  EXPECT_FALSE(frame_names_match("nanosleep", "__nanosleep", ""));
}

TEST(OracleParse, ChainMatching) {
  // Two frames come before "a", as in a real backtrace, so a chain has to match when it starts
  // deeper than frame 0.
  std::vector<oracle_frame> frames(5);
  const char* names[] = {"__kernel_vsyscall", "pause", "a", "b", "c"};
  for (int i = 0; i < 5; i++) frames[i].name = names[i];
  std::string why;
  EXPECT_TRUE(match_expected_chain(frames, {"a", "b", "c"}, &why)) << why;
  // The frame after "a" is named "b", yet an expected signal frame has to accept it.
  EXPECT_TRUE(match_expected_chain(frames, {"a", PARK_SIGNAL_FRAME}, &why)) << why;
  // The chain must be contiguous: "b" lies between "a" and "c", so leaving it out is a mismatch.
  EXPECT_FALSE(match_expected_chain(frames, {"a", "c"}, &why));
  // "c" is the last frame, so the expected "d" has nothing to match and the chain fails.
  EXPECT_FALSE(match_expected_chain(frames, {"b", "c", "d"}, &why));
  EXPECT_FALSE(match_expected_chain(frames, {"", "x"}, &why));  // "" pins frame 0, unnamed
}

// ---- the parked process ----

class ParkedProcess : public ::testing::Test {
 protected:
  // One target and one run of each tool serve the whole suite. A failed ASSERT leaves only this
  // function, so SetUp checks the pid again before a test body runs.
  static void SetUpTestSuite() {
    target_ = new park_target;
    ASSERT_TRUE(start_park_target({}, target_, &error_)) << error_;
    // The tools run one after the other because a thread can have only one tracer. Their results
    // are kept as flags, so a tool that fails only affects the tests that ask for its flag.
    gdb_ok_ = gdb_backtraces(target_->pid, &gdb_, &gdb_raw_);
    eu_ok_ = eu_stack_backtraces(target_->pid, &eu_, &eu_raw_);
  }
  static void TearDownTestSuite() {
    delete target_;
    target_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nullptr, target_);
    ASSERT_GT(target_->pid, 0) << error_;
  }

  static park_target* target_;
  static std::string error_;
  static oracle_backtraces gdb_, eu_;
  static std::string gdb_raw_, eu_raw_;
  static bool gdb_ok_, eu_ok_;
};

park_target* ParkedProcess::target_ = nullptr;
std::string ParkedProcess::error_;
oracle_backtraces ParkedProcess::gdb_;
oracle_backtraces ParkedProcess::eu_;
std::string ParkedProcess::gdb_raw_;
std::string ParkedProcess::eu_raw_;
bool ParkedProcess::gdb_ok_ = false;
bool ParkedProcess::eu_ok_ = false;

TEST_F(ParkedProcess, GdbSeesEveryRoleThread) {
  ASSERT_TRUE(gdb_ok_) << gdb_raw_;
  std::set<int> roles, seen;
  for (const auto& it : target_->tids) roles.insert(it.second);
  for (const auto& it : gdb_) seen.insert(it.first);
  // The set comparison below would still pass if the target had left a role out, since gdb would
  // not show that thread either; the count catches this.
  EXPECT_EQ(park_all_roles().size(), target_->tids.size());
  // Equality works both ways: it fails for a role thread gdb missed and for a thread gdb shows
  // that has no role.
  EXPECT_EQ(roles, seen) << gdb_raw_;
}

TEST_F(ParkedProcess, GdbShowsEachRoleChain) {
  ASSERT_TRUE(gdb_ok_) << gdb_raw_;
  for (const std::string& role : park_all_roles()) {
    SCOPED_TRACE(role);
    std::string why;
    EXPECT_TRUE(match_expected_chain(gdb_[target_->tids[role]], park_expected_chain(role), &why))
        << why;
  }
}

// Reads the target's memory without attaching to it or stopping it. A failed read leaves the
// result 0.
uint32_t read_word(pid_t pid, uint32_t address) {
  uint32_t word = 0;
  iovec local = {&word, sizeof(word)};
  // This pointer is an address in the target's address space and must not be dereferenced here.
  iovec remote = {reinterpret_cast<void*>(static_cast<uintptr_t>(address)), sizeof(word)};
  process_vm_readv(pid, &local, 1, &remote, 1, 0);
  return word;
}

// In the i386 ucontext the general registers start at byte 20, after the flags, the link and the
// 12-byte stack description. A buffer too short for the register gives 0.
uint32_t greg(const std::vector<uint8_t>& ucontext, int index) {
  uint32_t value = 0;
  // For index 14 the value lies in bytes 76 to 79, so the buffer must hold at least 20 + 4 * 15 =
  // 80 bytes.
  if (ucontext.size() >= 20 + 4u * (index + 1)) memcpy(&value, &ucontext[20 + 4 * index], 4);
  return value;
}

TEST_F(ParkedProcess, SpecialPcsLieWhereTheCasesNeedThem) {
  ASSERT_TRUE(gdb_ok_) << gdb_raw_;
  const std::vector<oracle_frame>& device = gdb_[target_->tids["device"]];
  ASSERT_FALSE(device.empty());
  // The mapped code issues int 0x80 itself, so the thread sleeps with its pc inside the /dev/zero
  // mapping and not in the C library.
  EXPECT_EQ("/dev/zero", library_of(target_->pid, device[0].pc));

  // The saved fault contexts: eip (gregs 14) in no mapping; esp (gregs 7)
  // holds a real return address (bad_call) or another unmapped one.
  for (const char* role : {"bad_call", "bad_jump"}) {
    SCOPED_TRACE(role);
    const std::vector<uint8_t>& uc = target_->ucontexts[role];
    // A role that sent no context gets an empty vector from the map lookup and stops here. 228 is
    // the UCONTEXT_BYTES that park_target.c copies and prints.
    ASSERT_EQ(228u, uc.size());
    EXPECT_EQ(PARK_BAD_PC, greg(uc, 14));
    EXPECT_EQ("", library_of(target_->pid, greg(uc, 14)));
    // The call or the push stored this word before the fault, and the signal frame is built below
    // esp, so it is still there while the handler is parked.
    uint32_t ret = read_word(target_->pid, greg(uc, 7));
    if (std::string(role) == "bad_jump") {
      EXPECT_EQ(PARK_BAD_RETURN, ret);
    } else {
      // bad_call_outer is linked into the program itself, so its return address lies in the
      // program's file; searching for the name ignores the directory in front of it.
      EXPECT_NE(std::string::npos, library_of(target_->pid, ret).find("zv_park_target"));
    }
  }
}

TEST_F(ParkedProcess, EuStackAgreesWithGdb) {
  ASSERT_TRUE(eu_ok_) << eu_raw_;
  for (const std::string& role : park_all_roles()) {
    SCOPED_TRACE(role);
    int tid = target_->tids[role];
    // The limit is the largest size_t, so the comparison is not cut off at a frame count. It also
    // runs for mini and bad_call, which skip only the chain check below.
    std::vector<std::string> diff =
        compare_frame_names(gdb_[tid], eu_[tid], static_cast<size_t>(-1), target_->pid);
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff);
    // eu-stack reads no call-frame data from .gnu_debugdata and cannot get
    // past a pc in no mapping, so those two chains are gdb's alone.
    if (role == "mini" || role == "bad_call") continue;
    std::string why;
    EXPECT_TRUE(match_expected_chain(eu_[tid], park_expected_chain(role), &why)) << why;
  }
}

// The attach half of the walker's future test works today: after gdb has
// come and gone the dumper's own code attaches, reads every thread's
// registers (eip equal to gdb's innermost pc) and detaches, and the target
// stays parked.
TEST_F(ParkedProcess, DumperAttachesAfterGdbAndReadsItsPcs) {
  ASSERT_TRUE(gdb_ok_) << gdb_raw_;
  // Static because the loaded process keeps pointers into the request.
  static dump_request request;
  memset(&request, 0, sizeof(request));
  request.record.pid = target_->pid;
  request.record.crashed_tid = target_->tids["main"];
  target_process* process = nullptr;
  ASSERT_EQ(0, load_target_from_request(&request, &process));
  // Attaching must come first: ptrace reads registers only from threads that are attached and
  // stopped.
  attach_threads(process);
  read_thread_details(process);
  for (const std::string& role : park_all_roles()) {
    SCOPED_TRACE(role);
    target_thread* t = find_thread(process, target_->tids[role]);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(THREAD_STATE_ATTACHED, t->state);
    const std::vector<oracle_frame>& gdb = gdb_[t->tid];
    // The main thread's registers come from the (empty) request; gdb
    // prints no pc for a frame 0 with line information.
    if (role == "main" || gdb.empty() || gdb[0].pc == 0) continue;
    EXPECT_EQ(gdb[0].pc, t->regs.r[8]);
  }
  // gdb can attach again only once the dumper has let go of the threads, as a thread has one
  // tracer at a time.
  detach_threads(process);
  std::string why;
  // A separate map keeps the backtraces shared by the suite unchanged for the other tests.
  oracle_backtraces again;
  ASSERT_TRUE(gdb_backtraces(target_->pid, &again));
  EXPECT_TRUE(match_expected_chain(again[target_->tids["deep"]], park_expected_chain("deep"), &why))
      << why;
}

TEST_F(ParkedProcess, OracleTimes) {
  std::string pid = std::to_string(target_->pid);
  double gdb_s = command_seconds(
      {"gdb", "-batch", "-nx", "-p", pid, "-ex", "set pagination off", "-ex", "thread apply all bt"});
  double eu_s = command_seconds({"eu-stack", "-n", "0", "-p", pid});
  EXPECT_GT(gdb_s, 0);
  EXPECT_GT(eu_s, 0);
  // The times go into the test report and have no upper limit here; the cast drops fractions, so
  // 0.2509 s is recorded as 250.
  RecordProperty("gdb_ms", static_cast<int>(gdb_s * 1000));
  RecordProperty("eu_stack_ms", static_cast<int>(eu_s * 1000));
}

TEST(ParkTarget, SomeRolesAndACleanExit) {
  park_target target;
  std::string error;
  ASSERT_TRUE(start_park_target({"lib_nofp", "signal_plain"}, &target, &error)) << error;
  EXPECT_EQ(3u, target.tids.size());  // with main
  EXPECT_EQ(1u, target.tids.count("signal_plain"));
  int status = stop_park_target(&target);
  // The target exits 0 from main_wait when its standard input ends. One killed by a signal would
  // fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  park_target bad;
  // The program returns 2 for an unknown role before it creates a thread or prints a ready line,
  // so the start must report failure.
  EXPECT_FALSE(start_park_target({"no_such_role"}, &bad, &error));
}

// ---- where the odd libraries keep their call-frame data ----

struct fde_range {
  // hi is the first address past the range: pc=1000..1010 covers 1000 to 100f in hex.
  uint32_t lo, hi;
};

// FDE ranges per section from `readelf --debug-dump=frames`.
std::map<std::string, std::vector<fde_range>> fde_ranges(const std::string& path) {
  std::map<std::string, std::vector<fde_range>> out;
  std::istringstream in(run_command({"readelf", "--debug-dump=frames", path}, 30));
  std::string line, section;
  while (std::getline(in, line)) {
    size_t at = line.find("Contents of the ");
    if (at != std::string::npos) {
      // "Contents of the " has 16 characters. In "Contents of the .eh_frame section:" the word "
      // section" starts at 25, so 25 - 0 - 16 = 9 characters remain: ".eh_frame".
      section = line.substr(at + 16, line.find(" section") - at - 16);
      continue;
    }
    at = line.find(" FDE ");
    size_t pc = line.find("pc=");
    if (at == std::string::npos || pc == std::string::npos) continue;
    fde_range r;
    // A section gets an entry only with its first parsed FDE, so a count of 0 means no FDEs, even
    // if the section itself exists.
    if (sscanf(line.c_str() + pc, "pc=%x..%x", &r.lo, &r.hi) == 2) out[section].push_back(r);
  }
  return out;
}

bool covered(const std::vector<fde_range>& ranges, uint32_t address) {
  for (const fde_range& r : ranges) {
    if (r.lo <= address && address < r.hi) return true;
  }
  return false;
}

// Function addresses from `nm` (".symtab", or ".dynsym" with dynamic).
std::map<std::string, uint32_t> functions(const std::string& path, bool dynamic) {
  std::map<std::string, uint32_t> out;
  // --defined-only matters to the parsing below: an undefined symbol may have no value, and the
  // three-field reads would then slip into the next line.
  std::istringstream in(run_command(
      {"nm", dynamic ? "-D" : "-a", "--defined-only", "--format=posix", path}, 30));
  std::string name, type, value;
  while (in >> name >> type >> value) {
    std::string rest;
    // Drops the size field, which may be absent, so the next read starts at a name. In "f t
    // 00001180 00000014" only the last number is discarded.
    std::getline(in, rest);
    // T is a global function and t a local one; both are kept because the inner functions of the
    // chains are static.
    if (type == "T" || type == "t") out[name] = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 16));
  }
  return out;
}

std::string section_list(const std::string& path) {
  // -W keeps each section on one line whatever its width.
  return run_command({"readelf", "-SW", path}, 30);
}

TEST(ParkLibraries, MiniDebugInfoHoldsTheOnlyCallFrameData) {
  std::string lib = park_file("libzv_park_mini.so");
  std::string sections = section_list(lib);
  EXPECT_NE(std::string::npos, sections.find(".gnu_debugdata")) << sections;
  for (const char* gone : {".eh_frame", ".debug_frame", ".symtab"}) {
    EXPECT_EQ(std::string::npos, sections.find(gone)) << gone;  // .eh_frame_hdr too
  }
  // This program header is how an unwinder finds .eh_frame at run time, so it has to be gone along
  // with the section.
  EXPECT_EQ(std::string::npos, run_command({"readelf", "-lW", lib}, 30).find("GNU_EH_FRAME"));

  std::string dir = make_temp_dir();
  // The explicit output file matters: without one, objcopy rewrites its input, here the library
  // under test.
  run_command({"objcopy", "--dump-section", ".gnu_debugdata=" + dir + "/mini.xz", lib,
               dir + "/scratch.so"},
              30);
  // -1 does not satisfy WIFEXITED, so the check fails if no status is stored. It also covers
  // objcopy, since xz fails when there is no dump to unpack.
  int status = -1;
  run_command({"xz", "-d", dir + "/mini.xz"}, 30, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // xz -d replaces mini.xz with a file of the same name without the suffix.
  std::string mini = dir + "/mini";

  // The local functions are named only here; the exported one in .dynsym.
  std::map<std::string, uint32_t> local = functions(mini, false);
  std::map<std::string, uint32_t> exported = functions(lib, true);
  ASSERT_EQ(1u, local.count("mini_inner"));
  ASSERT_EQ(1u, local.count("mini_middle"));
  ASSERT_EQ(1u, exported.count("mini_outer"));
  EXPECT_EQ(0u, exported.count("mini_inner"));

  std::map<std::string, std::vector<fde_range>> fdes = fde_ranges(mini);
  EXPECT_EQ(0u, fdes.count(".eh_frame"));
  // mini_outer's address comes from the library but is looked up in the unpacked file's FDEs,
  // which relies on both files using the same addresses.
  for (uint32_t address : {local["mini_inner"], local["mini_middle"], exported["mini_outer"]}) {
    EXPECT_TRUE(covered(fdes[".debug_frame"], address)) << std::hex << address;
  }
}

TEST(ParkLibraries, SplitLibraryHasTheFdeOnlyInEhFrame) {
  std::string lib = park_file("libzv_park_split.so");
  // Reads .symtab, so unlike the mini library this one must not be stripped.
  std::map<std::string, uint32_t> fn = functions(lib, false);
  ASSERT_EQ(1u, fn.count("split_eh_inner"));
  ASSERT_EQ(1u, fn.count("split_dbg_outer"));
  std::map<std::string, std::vector<fde_range>> fdes = fde_ranges(lib);
  // Without this check, a missing section or unparsed readelf output would let the "not covered"
  // check below pass for the wrong reason.
  ASSERT_FALSE(fdes[".debug_frame"].empty());
  EXPECT_FALSE(covered(fdes[".debug_frame"], fn["split_eh_inner"]));
  EXPECT_TRUE(covered(fdes[".eh_frame"], fn["split_eh_inner"]));
  // split_dbg_outer calls split_eh_inner, so walking this one chain needs .eh_frame for the inner
  // frame and .debug_frame for its caller.
  EXPECT_TRUE(covered(fdes[".debug_frame"], fn["split_dbg_outer"]));
  EXPECT_FALSE(covered(fdes[".eh_frame"], fn["split_dbg_outer"]));
}

}  // namespace
