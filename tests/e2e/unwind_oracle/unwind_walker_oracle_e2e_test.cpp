// The frame walker on the parked process, with gdb as the oracle: for every
// thread the walker's names equal gdb's for the frames gdb names, and the
// walker's own cases (device mapping, 256-frame limit, pc in no mapping,
// signal trampolines, mini debug info, .debug_frame without the FDE) come
// out as they should.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/user.h>

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/dump_request.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/regs_x86.h"
#include "dumper/process/target_process.h"
#include "tests/support/request_process.h"
#include "dumper/unwind/frame_list.h"
#include "gdb_oracle.h"
#include "park_target.h"

namespace {

struct walk_frame {
  oracle_frame named;  // name ("" for none), pc, mapping name
  uint32_t rel_pc;
  uint32_t sp;
  uint32_t function_offset;
  bool has_map;
};

struct walk_result {
  int load_code = -1;
  std::map<int, int> codes;  // tid -> unwind_thread's code
  std::map<int, std::vector<walk_frame>> frames;
};

// The dumper's own attach, walk and detach. The crashed thread's registers
// come from `ucontext` when given (as a crash handler sends them);
// otherwise crashed_tid is only a thread that must exist, and its live
// registers replace the request's empty context.
walk_result walk_with_dumper(pid_t pid, pid_t crashed_tid, const std::vector<uint8_t>* ucontext) {
  walk_result out;
  static dump_request request;  // the process keeps pointers into it
  memset(&request, 0, sizeof(request));
  request.record.pid = pid;
  request.record.crashed_tid = crashed_tid;
  if (ucontext != nullptr) {
    memcpy(request.record.ucontext, ucontext->data(),
           std::min(ucontext->size(), sizeof(request.record.ucontext)));
  }
  target_process* process = nullptr;
  out.load_code = load_target_from_request(&request, &process);
  if (out.load_code != 0) return out;
  attach_threads(process);
  read_thread_details(process);
  if (ucontext == nullptr) {
    target_thread* t = find_thread(process, crashed_tid);
    user_regs_struct regs;
    if (t != nullptr && ptrace(PTRACE_GETREGS, t->tid, nullptr, &regs) == 0) {
      regs_from_user_regs(&regs, &t->regs);
    }
  }
  map_list* maps = nullptr;
  map_list_load(&process->proc, &maps);
  for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
    out.codes[t->tid] = unwind_thread(t, maps, process->memory);
    if (t->frames == nullptr) continue;
    std::vector<walk_frame>& list = out.frames[t->tid];
    for (unwind_frame* f = t->frames->first; f != nullptr; f = f->next) {
      walk_frame w;
      w.named.name = f->function_name != nullptr ? f->function_name : "";
      w.named.pc = f->pc;
      w.named.library = f->map_name != nullptr ? f->map_name : "";
      w.rel_pc = f->rel_pc;
      w.sp = f->sp;
      w.function_offset = f->function_offset;
      w.has_map = f->has_map != 0;
      list.push_back(w);
    }
  }
  detach_threads(process);
  return out;
}

std::vector<oracle_frame> names_of(const std::vector<walk_frame>& frames) {
  std::vector<oracle_frame> out;
  for (const walk_frame& f : frames) out.push_back(f.named);
  return out;
}

class WalkerOnParkedProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    target_ = new park_target;
    ASSERT_TRUE(start_park_target({}, target_, &error_)) << error_;
    ASSERT_TRUE(gdb_backtraces(target_->pid, &gdb_, &gdb_raw_)) << gdb_raw_;
    walk_ = walk_with_dumper(target_->pid, target_->tids["main"], nullptr);
  }
  static void TearDownTestSuite() {
    delete target_;
    target_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(nullptr, target_) << error_;
    ASSERT_EQ(0, walk_.load_code);
  }
  const std::vector<walk_frame>& walked(const std::string& role) {
    return walk_.frames[target_->tids[role]];
  }

  static park_target* target_;
  static std::string error_, gdb_raw_;
  static oracle_backtraces gdb_;
  static walk_result walk_;
};

park_target* WalkerOnParkedProcess::target_ = nullptr;
std::string WalkerOnParkedProcess::error_;
std::string WalkerOnParkedProcess::gdb_raw_;
oracle_backtraces WalkerOnParkedProcess::gdb_;
walk_result WalkerOnParkedProcess::walk_;

TEST_F(WalkerOnParkedProcess, EveryThreadNamesItsFramesAsGdbDoes) {
  for (const std::string& role : park_all_roles()) {
    SCOPED_TRACE(role);
    int tid = target_->tids[role];
    EXPECT_EQ(0, walk_.codes[tid]);
    const std::vector<walk_frame>& frames = walk_.frames[tid];
    // gdb guesses past the /dev/zero code and past a pc in no mapping;
    // only the frames up to there are its honest opinion.
    size_t limit = role == "device" ? 1 : role == "bad_jump" ? 6 : static_cast<size_t>(-1);
    std::vector<std::string> diff =
        compare_frame_names(gdb_[tid], names_of(frames), limit, target_->pid);
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff) << "\n" << gdb_raw_;
    if (role == "deep") continue;  // its chain is longer than the limit
    std::string why;
    EXPECT_TRUE(match_expected_chain(names_of(frames), park_expected_chain(role), &why)) << why;
  }
}

TEST_F(WalkerOnParkedProcess, PcsAreGdbsLoweredForReturnAddresses) {
  for (const char* role : {"exe_fp", "exe_nofp", "lib_fp", "lib_nofp", "cross", "mini",
                                  "split", "syscall"}) {
    SCOPED_TRACE(role);
    int tid = target_->tids[role];
    const std::vector<oracle_frame>& gdb = gdb_[tid];
    const std::vector<walk_frame>& frames = walk_.frames[tid];
    for (size_t i = 0; i < std::min(gdb.size(), frames.size()); i++) {
      if (gdb[i].pc == 0) continue;  // gdb printed a line, not an address
      EXPECT_EQ(gdb[i].pc - (i > 0 ? 1 : 0), frames[i].named.pc) << "frame " << i;
    }
  }
}

TEST_F(WalkerOnParkedProcess, DeepRecursionStopsAt256Frames) {
  const std::vector<walk_frame>& frames = walked("deep");
  ASSERT_EQ(256u, frames.size());
  EXPECT_EQ("deep_recurse", frames[255].named.name);
}

TEST_F(WalkerOnParkedProcess, DeviceMappingGivesOneFrame) {
  const std::vector<walk_frame>& frames = walked("device");
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ("/dev/zero", frames[0].named.library);
  EXPECT_EQ("", frames[0].named.name);
}

TEST_F(WalkerOnParkedProcess, SignalTrampolinesKeepTheirPc) {
  for (const char* role : {"signal_rt", "signal_plain"}) {
    SCOPED_TRACE(role);
    const std::vector<walk_frame>& frames = walked(role);
    std::vector<std::string> chain = park_expected_chain(role);
    size_t at = 0;
    while (at < frames.size() && frames[at].named.name != chain[0]) at++;
    ASSERT_LT(at + 3, frames.size());
    // The kernel's restorer is entered at its first byte: not lowered.
    EXPECT_EQ(0u, frames[at + 2].function_offset) << frames[at + 2].named.name;
    EXPECT_EQ(chain[3], frames[at + 3].named.name);
  }
}

TEST_F(WalkerOnParkedProcess, MiniDebugInfoAndEhFrameFallbackStep) {
  std::string why;
  EXPECT_TRUE(match_expected_chain(names_of(walked("mini")), park_expected_chain("mini"), &why))
      << why;
  EXPECT_TRUE(match_expected_chain(names_of(walked("split")), park_expected_chain("split"), &why))
      << why;
}

// The crash handler's context of a fault at a pc in no mapping: frame 0 has
// no mapping, the stack top gives the caller and esp stays.
TEST_F(WalkerOnParkedProcess, PcInNoMappingFromTheCrashContext) {
  walk_result call = walk_with_dumper(target_->pid, target_->tids["bad_call"],
                                      &target_->ucontexts["bad_call"]);
  ASSERT_EQ(0, call.load_code);
  const std::vector<walk_frame>& frames = call.frames[target_->tids["bad_call"]];
  ASSERT_GE(frames.size(), 3u);
  EXPECT_FALSE(frames[0].has_map);
  EXPECT_EQ(PARK_BAD_PC, frames[0].named.pc);
  EXPECT_EQ(PARK_BAD_PC, frames[0].rel_pc);
  EXPECT_EQ("", frames[0].named.name);
  EXPECT_EQ("bad_call_outer", frames[1].named.name);
  EXPECT_EQ(frames[0].sp, frames[1].sp);
  EXPECT_EQ("bad_call_start", frames[2].named.name);

  // Both the pc and the word on the stack top in no mapping: that word is
  // no return address, and frame 0 is all there is.
  walk_result jump = walk_with_dumper(target_->pid, target_->tids["bad_jump"],
                                      &target_->ucontexts["bad_jump"]);
  ASSERT_EQ(0, jump.load_code);
  const std::vector<walk_frame>& one = jump.frames[target_->tids["bad_jump"]];
  ASSERT_EQ(1u, one.size());
  EXPECT_EQ(PARK_BAD_PC, one[0].named.pc);
  EXPECT_FALSE(one[0].has_map);
}

}  // namespace
