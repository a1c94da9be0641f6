// Offline replay of every thread of the parked process: each thread is
// captured (registers, maps, stack bytes, copies of its libraries and of the
// vdso) while the dumper holds the process stopped, then walked with no
// process at all through buffer readers. The replayed backtrace must equal
// the live one frame for frame, and name its frames as gdb does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "dumper/dump_request.h"
#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"
#include "tests/support/request_process.h"
#include "dumper/unwind/frame_list.h"
#include "gdb_oracle.h"
#include "offline_replay.h"
#include "park_target.h"
#include "test_files.h"

namespace {

struct frame_text {
  uint32_t pc, rel_pc, sp;
  std::string name;
  uint32_t offset;
  bool operator==(const frame_text& o) const {
    return pc == o.pc && rel_pc == o.rel_pc && sp == o.sp && name == o.name && offset == o.offset;
  }
};

std::vector<frame_text> frames_of(const frame_list* list) {
  std::vector<frame_text> out;
  if (list == nullptr) return out;
  for (const unwind_frame* f = list->first; f != nullptr; f = f->next) {
    out.push_back({f->pc, f->rel_pc, f->sp, f->function_name ? f->function_name : "",
                   f->function_offset});
  }
  return out;
}

std::string describe(const std::vector<frame_text>& frames) {
  std::string out;
  char line[160];
  for (const frame_text& f : frames) {
    snprintf(line, sizeof(line), "  pc %08x rel %08x sp %08x %s+%u\n", f.pc, f.rel_pc, f.sp,
             f.name.c_str(), f.offset);
    out += line;
  }
  return out;
}

std::vector<oracle_frame> names_of(const std::vector<frame_text>& frames) {
  std::vector<oracle_frame> out;
  for (const frame_text& f : frames) {
    oracle_frame o;
    o.name = f.name;
    o.pc = f.pc;
    out.push_back(o);
  }
  return out;
}

class OfflineReplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    target_ = new park_target;
    if (!start_park_target({}, target_, &error_)) return;
    if (!gdb_backtraces(target_->pid, &gdb_, &gdb_raw_)) {
      error_ = "gdb failed: " + gdb_raw_;
      return;
    }
    root_ = make_temp_dir("zv_replay_");
    // The dumper's own attach; the live walk and the capture see the same
    // stopped threads.
    static dump_request request;
    memset(&request, 0, sizeof(request));
    request.record.pid = target_->pid;
    request.record.crashed_tid = target_->tids["main"];
    target_process* process = nullptr;
    if (load_target_from_request(&request, &process) != 0) {
      error_ = "load_target_process failed";
      return;
    }
    attach_threads(process);
    read_thread_details(process);
    // The crashed thread's registers would come from the request's empty
    // context: take them as the others', from the stopped thread.
    map_list* maps = nullptr;
    map_list_load(&process->proc, &maps);
    for (target_thread* t = process->threads.first; t != nullptr; t = t->next) {
      if (t->tid == request.record.crashed_tid) continue;
      std::string dir = root_ + "/" + std::to_string(t->tid);
      std::string why;
      unwind_thread(t, maps, process->memory);
      live_[t->tid] = frames_of(t->frames);
      // The stacks the live walk went through: a signal handler's stack
      // and the interrupted one are different mappings.
      std::vector<uint32_t> sps;
      for (const frame_text& f : live_[t->tid]) sps.push_back(f.sp);
      if (!replay_capture(target_->pid, t->regs, sps, dir, &why)) {
        error_ = "capture of " + std::to_string(t->tid) + ": " + why;
        break;
      }
      dirs_[t->tid] = dir;
    }
    detach_threads(process);
  }
  static void TearDownTestSuite() {
    delete target_;
    target_ = nullptr;
    if (!root_.empty()) run_command({"rm", "-rf", root_}, 30);
    // A repeated run starts from nothing: the last run's threads are gone.
    error_.clear();
    gdb_raw_.clear();
    root_.clear();
    gdb_ = oracle_backtraces();
    live_.clear();
    dirs_.clear();
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  static park_target* target_;
  static std::string error_, gdb_raw_, root_;
  static oracle_backtraces gdb_;
  static std::map<int, std::vector<frame_text>> live_;
  static std::map<int, std::string> dirs_;
};

park_target* OfflineReplay::target_ = nullptr;
std::string OfflineReplay::error_;
std::string OfflineReplay::gdb_raw_;
std::string OfflineReplay::root_;
oracle_backtraces OfflineReplay::gdb_;
std::map<int, std::vector<frame_text>> OfflineReplay::live_;
std::map<int, std::string> OfflineReplay::dirs_;

TEST_F(OfflineReplay, EveryCapturedThreadReplaysAsItsLiveWalkAndAsGdb) {
  ASSERT_EQ(dirs_.size(), park_all_roles().size() - 1);  // all but main
  for (const std::string& role : park_all_roles()) {
    if (role == "main") continue;
    SCOPED_TRACE(role);
    int tid = target_->tids[role];
    ASSERT_EQ(dirs_.count(tid), 1u);
    offline_thread thread;
    std::string why;
    ASSERT_TRUE(replay_load(dirs_[tid], &thread, &why)) << why;
    frame_list* frames = nullptr;
    ASSERT_EQ(0, replay_walk(&thread, &frames));
    std::vector<frame_text> replayed = frames_of(frames);
    ASSERT_GE(replayed.size(), 1u);
    EXPECT_TRUE(replayed == live_[tid]) << "replayed:\n"
                                        << describe(replayed) << "live:\n"
                                        << describe(live_[tid]);
    // gdb guesses past the /dev/zero code and past a pc in no mapping;
    // only the frames up to there are its honest opinion.
    size_t limit = role == "device" ? 1 : role == "bad_jump" ? 6 : static_cast<size_t>(-1);
    std::vector<std::string> diff =
        compare_frame_names(gdb_[tid], names_of(replayed), limit, target_->pid);
    EXPECT_TRUE(diff.empty()) << ::testing::PrintToString(diff) << "\n" << gdb_raw_;
  }
}

TEST_F(OfflineReplay, AReplayNeedsNoProcess) {
  // The directory alone: another copy of a thread replays the same after
  // the target is gone.
  int tid = target_->tids["lib_nofp"];
  ASSERT_EQ(dirs_.count(tid), 1u);
  offline_thread thread;
  std::string why;
  ASSERT_TRUE(replay_load(dirs_[tid], &thread, &why)) << why;
  stop_park_target(target_);
  frame_list* frames = nullptr;
  ASSERT_EQ(0, replay_walk(&thread, &frames));
  EXPECT_TRUE(frames_of(frames) == live_[tid]) << describe(frames_of(frames));
  // Every read went to the fake memory.
  EXPECT_GT(thread.memory->reads(), 0u);
}

}  // namespace
