// Real crashes where backtraces used to go wrong:
// - a crash handler that re-raises inside its own signal handler, for a null
//   write and for a stack overflow on a small thread stack (handlers on an
//   alternate stack): the dumper's walk of the parked thread against gdb's
//   on the same stop, frame by frame, names and pcs;
// - libraries whose file was unlinked or replaced by rename after they were
//   loaded: the tombstone's frames against those of the same crash with
//   the file in place;
// - the example app package: a zip archive that zip readers list, with the
//   library stored page-aligned at the offset its frames show.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash_run.h"
#include "dumper_launch.h"
#include "dumper/dump_request.h"
#include "dumper/maps/map_list.h"
#include "dumper/process/target_process.h"
#include "tests/support/request_process.h"
#include "dumper/unwind/frame_list.h"
#include "gdb_oracle.h"
#include "park_target.h"
#include "report_arch.h"
#include "test_files.h"

namespace {

struct walked_frame {
  oracle_frame named;
  target_addr rel_pc = 0;
  target_addr function_offset = 0;
  target_addr sp = 0;
};

// The dumper's own attach and walk of the crashed thread, its registers
// taken from the context the crash handler would send.
std::vector<walked_frame> walk_crashed_thread(pid_t pid, pid_t tid,
                                              const std::vector<uint8_t>& ucontext) {
  std::vector<walked_frame> out;
  static dump_request request;  // the process keeps pointers into it
  memset(&request, 0, sizeof(request));
  request.record.pid = pid;
  request.record.crashed_tid = tid;
  set_request_context(&request.record, ucontext);
  target_process* process = nullptr;
  if (load_target_from_request(&request, &process) != 0) return out;
  attach_threads(process);
  read_thread_details(process);
  map_list* maps = nullptr;
  map_list_load(&process->proc, &maps);
  target_thread* t = find_thread(process, tid);
  if (t != nullptr && unwind_thread(t, maps, process->memory) == 0) {
    for (unwind_frame* f = t->frames->first; f != nullptr; f = f->next) {
      walked_frame w;
      w.named.name = f->function_name != nullptr ? f->function_name : "";
      w.named.pc = f->pc;
      w.named.library = f->map_name != nullptr ? f->map_name : "";
      w.rel_pc = f->rel_pc;
      w.function_offset = f->function_offset;
      w.sp = f->sp;
      out.push_back(w);
    }
  }
  detach_threads(process);
  return out;
}

bool is_trampoline_name(const std::string& name) {
  static const std::set<std::string> names = {"__restore_rt", "__restore", "__kernel_rt_sigreturn",
                                              "__kernel_sigreturn"};
  return names.count(name) != 0;
}

// The C library's x86_64 signal return, __restore_rt: mov $15, %rax;
// syscall. A stripped libc keeps its name in no table the dumper reads,
// so there the frame is known by its code.
const uint8_t kRestoreRtCode[] = {0x48, 0xc7, 0xc0, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x05};

// The frame is a signal return: by its name, or on x86_64 by the code at
// its pc in the live process.
bool is_trampoline(pid_t pid, const walked_frame& w) {
  if (is_trampoline_name(w.named.name)) return true;
#if defined(__x86_64__)
  int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t code[sizeof(kRestoreRtCode)];
  bool read_all = pread(fd, code, sizeof(code), static_cast<off_t>(w.named.pc)) ==
                  static_cast<ssize_t>(sizeof(code));
  close(fd);
  return read_all && memcmp(code, kRestoreRtCode, sizeof(code)) == 0;
#else
  (void)pid;
  return false;
#endif
}

struct reraise_case {
  const char* scenario;
  const char* interrupted;  // the function the first signal interrupted
};

class ReraisedCrash : public ::testing::TestWithParam<reraise_case> {};

TEST_P(ReraisedCrash, EveryFrameEqualsGdbsThroughTheTrampoline) {
  const reraise_case& c = GetParam();
  park_target target;
  std::string error;
  ASSERT_TRUE(start_park_program({bin_dir() + "/zv_sigframe_target", c.scenario}, &target, &error))
      << error;
  const pid_t tid = target.tids["crash"];
  ASSERT_GT(tid, 0);
  oracle_backtraces gdb_all;
  std::string raw;
  ASSERT_TRUE(gdb_backtraces(target.pid, &gdb_all, &raw)) << raw;
  const std::vector<oracle_frame>& gdb = gdb_all[tid];
  std::vector<walked_frame> ours = walk_crashed_thread(target.pid, tid, target.ucontexts["crash"]);
  ASSERT_FALSE(ours.empty());

  // gdb starts in the parked handler; the walk starts where the re-raised
  // signal came in, which gdb shows right after its first trampoline.
  size_t base = 0;
  while (base < gdb.size() && !(base > 0 && gdb[base - 1].name == PARK_SIGNAL_FRAME &&
                                gdb[base].pc == ours[0].named.pc)) {
    base++;
  }
  ASSERT_LT(base, gdb.size()) << "frame 0 (" << std::hex << ours[0].named.pc
                              << ") not in gdb's backtrace\n" << raw;

  size_t trampoline = 0;
  for (size_t i = 1; i < ours.size() && base + i < gdb.size(); i++) {
    if (gdb[base + i].name == PARK_SIGNAL_FRAME) {
      trampoline = i;
      break;
    }
  }
  ASSERT_GT(trampoline, 0u) << raw;
  ASSERT_LT(trampoline + 1, ours.size());
  EXPECT_TRUE(is_trampoline(target.pid, ours[trampoline])) << ours[trampoline].named.name;
  EXPECT_EQ(0u, ours[trampoline].function_offset);
  EXPECT_EQ(c.interrupted, ours[trampoline + 1].named.name);

  const size_t gdb_left = gdb.size() - base;
  const size_t compared = std::min<size_t>(FRAME_LIST_MAX_FRAMES, gdb_left);
  EXPECT_EQ(compared, ours.size()) << raw;
  size_t equal = 0;
  for (size_t i = 0; i < std::min(compared, ours.size()); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const oracle_frame& g = gdb[base + i];
    const walked_frame& w = ours[i];
    std::string library = !g.library.empty() ? g.library : library_of(target.pid, w.named.pc);
    EXPECT_TRUE(frame_names_match(g.name, w.named.name, library))
        << "gdb '" << g.name << "', ours '" << w.named.name << "'";
    if (i == trampoline) {  // gdb prints no address for it
      if (is_trampoline(target.pid, w)) equal++;
      continue;
    }
    // The innermost frame, and the one the signal interrupted, are at
    // their exact pc; every other is a return address, shown lowered.
    const target_addr lowered = i == 0 || i == trampoline + 1 ? 0 : 1;
    EXPECT_EQ(g.pc, w.named.pc + lowered) << std::hex << "gdb " << g.pc << " ours " << w.named.pc;
    if (g.pc == w.named.pc + lowered && frame_names_match(g.name, w.named.name, library)) equal++;
  }
  RecordProperty("frames_equal_to_gdb", static_cast<int>(equal));
  std::cout << c.scenario << ": " << equal << " of " << compared << " frames equal to gdb's\n";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ReraisedCrash,
                         ::testing::Values(reraise_case{"null", "sigframe_null_write"},
                                           reraise_case{"overflow", "sigframe_recurse"}),
                         [](const ::testing::TestParamInfo<reraise_case>& info) {
                           return std::string(info.param.scenario);
                         });

// ---- libraries whose file is gone ----

struct bt_line {
  target_addr rel_pc = 0;
  std::string location, function;
};

// The first backtrace at or after `from` in the tombstone.
std::vector<bt_line> backtrace_of(const std::string& tombstone, size_t from = 0) {
  std::vector<bt_line> out;
  size_t at = tombstone.find("\nbacktrace:\n", from);
  if (at == std::string::npos) return out;
  std::istringstream in(tombstone.substr(at + 12));
  std::string line;
  static const std::regex frame("    #\\d\\d pc (" + hex_word_pattern() +
                                 ")  (.*?)(?: \\((\\S+?)(?:\\+\\d+)?\\))?");
  std::smatch m;
  while (std::getline(in, line) && !line.empty()) {
    if (!std::regex_match(line, m, frame)) continue;
    bt_line b;
    b.rel_pc = static_cast<target_addr>(strtoull(m[1].str().c_str(), nullptr, 16));
    b.location = m[2];
    b.function = m[3];
    out.push_back(b);
  }
  return out;
}

std::string without_deleted(const std::string& name) {
  static const std::string kDeleted = " (deleted)";
  if (name.size() > kDeleted.size() &&
      name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return name.substr(0, name.size() - kDeleted.size());
  }
  return name;
}

// The build-id line of the library: "    PATH (BuildId: ...", up to ". ".
std::string build_id_of(const std::string& tombstone, const std::string& path) {
  size_t at = tombstone.find("\n    " + path + " (BuildId: ");
  if (at == std::string::npos) return "";
  size_t start = at + 5 + path.size() + 11;
  return tombstone.substr(start, tombstone.find_first_of(". )", start) - start);
}

struct gone_case {
  const char* name;
  const char* library;
  const char* symbol;
  const char* mode;
  const char* replacement;
};

// Both runs of a case use one directory, so that the library's path is
// the same with and without its file.
crash_run run_gone_app(const gone_case& c, const std::string& dir, const char* mode) {
  crash_run run;
  run.tombstone_path = dir + "/tombstone-" + mode + ".txt";
  std::string status_path = dir + "/status-" + mode + ".txt";
  std::vector<std::string> argv = {bin_dir() + "/zv_gone_lib_app", c.library, c.symbol, mode, dir,
                                   "--dumper", bin_dir() + "/zvcrash_dumper", "--tombstone",
                                   run.tombstone_path, "--status", status_path};
  if (c.replacement != nullptr) argv.insert(argv.end(), {"--replacement", c.replacement});
  run.stderr_text = run_command(argv, 60, &run.app_status);
  run.dumper_status = read_file(status_path);
  if (!run.dumper_status.empty() && run.dumper_status.back() == '\n') run.dumper_status.pop_back();
  run.tombstone = read_file(run.tombstone_path);
  return run;
}

class GoneLibrary : public ::testing::TestWithParam<gone_case> {};

TEST_P(GoneLibrary, FramesEqualThoseWithTheFileInPlace) {
  const gone_case& c = GetParam();
  std::string dir = make_temp_dir();
  crash_run kept = run_gone_app(c, dir, "keep");
  crash_run gone = run_gone_app(c, dir, c.mode);
  ASSERT_EQ("exit 0", kept.dumper_status) << kept.stderr_text;
  ASSERT_EQ("exit 0", gone.dumper_status) << gone.stderr_text;
  std::vector<bt_line> want = backtrace_of(kept.tombstone);
  std::vector<bt_line> got = backtrace_of(gone.tombstone);
  ASSERT_GE(want.size(), 6u) << kept.tombstone;
  // The library's three frames, then the program's.
  std::string prefix = std::string("gone_") + c.name;
  EXPECT_EQ(prefix + "_inner", want[0].function);
  EXPECT_EQ(prefix + "_middle", want[1].function);
  EXPECT_EQ(prefix + "_outer", want[2].function);
  EXPECT_EQ("gone_app_call", want[3].function);
  EXPECT_EQ("gone_app_crash", want[4].function);
  EXPECT_EQ("main", want[5].function);

  ASSERT_EQ(want.size(), got.size()) << gone.tombstone;
  const std::string& lib_path = want[0].location;
  EXPECT_EQ(lib_path + " (deleted)", got[0].location);
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(want[i].rel_pc, got[i].rel_pc);
    EXPECT_EQ(want[i].function, got[i].function);
    EXPECT_EQ(want[i].location, without_deleted(got[i].location));
  }
  // The build id comes from the image in memory; the file's step fails.
  std::string id = build_id_of(kept.tombstone, lib_path);
  EXPECT_EQ(40u, id.size()) << kept.tombstone;
  EXPECT_EQ(id, build_id_of(gone.tombstone, lib_path + " (deleted)")) << gone.tombstone;
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, GoneLibrary,
    ::testing::Values(gone_case{"a", ZV_GONE_LIB_A, "gone_a_outer", "unlink", nullptr},
                      gone_case{"b", ZV_GONE_LIB_B, "gone_b_outer", "rename", ZV_GONE_LIB_A}),
    [](const ::testing::TestParamInfo<gone_case>& info) { return std::string(info.param.mode); });

// ---- the example app package ----

TEST(ExampleBundle, IsAZipWithTheLibraryStoredPageAligned) {
  // Python's own zip reader, as tombstone tools open packages.
  int status = -1;
  std::string listing = run_command({"python3", "-m", "zipfile", "-l", ZV_BUNDLE_PATH}, 30, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << listing;
  EXPECT_NE(listing.find("lib/x86/libzvbundle.so"), std::string::npos) << listing;
  std::string where = run_command(
      {"python3", "-c",
       "import sys, zipfile, struct\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "i = z.getinfo('lib/x86/libzvbundle.so')\n"
       "f = open(sys.argv[1], 'rb'); f.seek(i.header_offset)\n"
       "h = f.read(30); n, e = struct.unpack('<HH', h[26:30])\n"
       "print(i.compress_type, i.header_offset + 30 + n + e)\n",
       ZV_BUNDLE_PATH},
      30, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << where;
  EXPECT_EQ("0 " + std::to_string(ZV_BUNDLE_OFFSET) + "\n", where);  // stored, at the offset
  EXPECT_EQ(0, ZV_BUNDLE_OFFSET % 4096);
}

TEST(ExampleBundle, CrashShowsPackageSonameAndOffset) {
  crash_run run = run_crash_app(
      "bundle", {"--bundle", ZV_BUNDLE_PATH, "--bundle-offset", std::to_string(ZV_BUNDLE_OFFSET)});
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  std::vector<bt_line> bt = backtrace_of(run.tombstone);
  ASSERT_GE(bt.size(), 2u) << run.tombstone;
  char offset[64];
  snprintf(offset, sizeof(offset), " (offset %#x)", ZV_BUNDLE_OFFSET);
  EXPECT_EQ(std::string(ZV_BUNDLE_PATH) + "!libzvbundle.so" + offset, bt[0].location);
  EXPECT_EQ("bundle_crash", bt[0].function);
  EXPECT_EQ("crash_in_bundle", bt[1].function);
}

// ---- a handler that overflows its alternate stack ----

// The pc of `pc` in its ELF image, from the target's maps (the images here
// have a load bias of 0); 0 when no mapping holds it.
target_addr image_pc(pid_t pid, target_addr pc) {
  std::istringstream maps(read_file("/proc/" + std::to_string(pid) + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start, end, offset;
    if (sscanf(line.c_str(), "%llx-%llx %*s %llx", &start, &end, &offset) == 3 && pc >= start &&
        pc < end) {
      return static_cast<target_addr>(pc - start + offset);
    }
  }
  return 0;
}

TEST(AlternateStackOverflow, TheWalkEndsWhereItComesBackAsGdbsDoes) {
  // The second signal frame lies where the first was, and the outermost
  // recursion level returns into the handler's second entry: followed
  // blindly, the walk goes round handler, trampoline and recursion until
  // the frame limit. gdb stops when a frame comes back; so must the walk.
  park_target target;
  std::string error;
  ASSERT_TRUE(start_park_program({bin_dir() + "/zv_sigframe_target", "altstack"}, &target, &error))
      << error;
  const pid_t tid = target.tids["crash"];
  ASSERT_GT(tid, 0);
  oracle_backtraces gdb_all;
  std::string raw;
  ASSERT_TRUE(gdb_backtraces(target.pid, &gdb_all, &raw)) << raw;
  const std::vector<oracle_frame>& gdb = gdb_all[tid];
  ASSERT_NE(raw.find("previous frame identical to this frame"), std::string::npos) << raw;

  // The looping thread is one of the other threads: walked from the
  // registers it is parked with, as gdb walks it.
  dumper_result run = run_dumper_on(target.pid, dumper_options());
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
      << describe_status(run.status) << run.log;
  EXPECT_TRUE(released(target.pid));
  size_t block = run.tombstone.find("tid: " + std::to_string(tid) + ",");
  ASSERT_NE(block, std::string::npos) << run.tombstone;
  std::vector<bt_line> ours = backtrace_of(run.tombstone, block);

  ASSERT_GE(gdb.size(), 8u) << raw;
  ASSERT_EQ(gdb.size(), ours.size()) << raw << run.tombstone.substr(block);
  size_t recursion = 0;
  for (size_t i = 0; i < ours.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const oracle_frame& g = gdb[i];
    EXPECT_TRUE(frame_names_match(g.name, ours[i].function, library_of(target.pid, g.pc)))
        << "gdb '" << g.name << "', ours '" << ours[i].function << "'";
    if (g.name == PARK_SIGNAL_FRAME) continue;  // gdb prints no address for it
    // Frame 0 and the interrupted frame are exact; the rest are return
    // addresses, shown lowered.
    const bool exact = i == 0 || (i > 0 && gdb[i - 1].name == PARK_SIGNAL_FRAME);
    EXPECT_EQ(image_pc(target.pid, g.pc), ours[i].rel_pc + (exact ? 0 : 1))
        << std::hex << "gdb " << g.pc;
    if (ours[i].function == "sigframe_recurse") recursion++;
  }
  EXPECT_GE(recursion, 3u);
}

// ---- hand-written code without call-frame information ----

TEST(NoCallFrameInformation, EveryCallerLiesInCodeAsGdbsDo) {
  // The crash is in a routine without call-frame information: the stack
  // top gives its caller, whose row, read with the stack pointer kept,
  // finds a pointer into the library's read-only data where the return
  // address would be. That is no frame, and the walk ends before it.
  std::string dir = make_temp_dir();
  const gone_case c{"nocfi", ZV_NOCFI_LIB, "zv_nocfi_outer", "keep", nullptr};
  crash_run run = run_gone_app(c, dir, "keep");
  ASSERT_EQ("exit 0", run.dumper_status) << run.stderr_text;
  std::vector<bt_line> bt = backtrace_of(run.tombstone);
  ASSERT_EQ(2u, bt.size()) << run.tombstone;
  EXPECT_EQ("zv_nocfi_crash", bt[0].function);
  EXPECT_EQ("zv_nocfi_outer", bt[1].function);
  for (const bt_line& b : bt) EXPECT_NE(b.location.find("libzvnocfi.so"), std::string::npos);

  // gdb at the same fault: it pops the return address that the stack top
  // gave, so it finds the real callers after these two, never the data.
  std::string gdb_dir = make_temp_dir();
  int status = -1;
  std::string raw = run_command(
      {"gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex", "run", "-ex",
       "thread apply all bt", "--args", bin_dir() + "/zv_gone_lib_app", ZV_NOCFI_LIB,
       "zv_nocfi_outer", "keep", gdb_dir, "--dumper", "/bin/false", "--tombstone",
       gdb_dir + "/tombstone.txt", "--status", gdb_dir + "/status.txt"},
      60, &status);
  oracle_backtraces gdb_all = parse_gdb_backtraces(raw);
  ASSERT_EQ(1u, gdb_all.size()) << raw;
  const std::vector<oracle_frame>& gdb = gdb_all.begin()->second;
  ASSERT_GE(gdb.size(), 4u) << raw;
  EXPECT_EQ("zv_nocfi_crash", gdb[0].name) << raw;
  EXPECT_EQ("zv_nocfi_outer", gdb[1].name) << raw;
  EXPECT_EQ("gone_app_call", gdb[2].name) << raw;
  EXPECT_EQ("gone_app_crash", gdb[3].name) << raw;
}

}  // namespace
