// A crashed thread that the dumper cannot hold: another tracer has it (two
// threads crashed at once, each handler started a dumper), or ptrace is
// refused for it. It waits in its crash handler all the same, so its
// registers come from the request and its backtrace, stack and memory from
// the process's memory, read without a stop. The thread here is
// zv_park_target's bad_call thread, parked in its SIGSEGV handler with the
// context the handler received; every run sees the same stop.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>

#include "dumper_launch.h"
#include "gdb_oracle.h"
#include "park_target.h"
#include "report_arch.h"

namespace {

// The text from the first line starting with `heading` to the next empty
// line, or "" when there is none before `end`.
std::string section(const std::string& text, const std::string& heading, size_t end) {
  size_t at = text.rfind("\n" + heading, end);
  if (at == std::string::npos) return "";
  at++;
  size_t stop = text.find("\n\n", at);
  if (stop == std::string::npos || stop > end) return "";
  return text.substr(at, stop - at + 1);
}

struct crashed_block {
  std::string registers, backtrace, stack, memory_near;
};

crashed_block crashed_sections(const std::string& t) {
  crashed_block b;
  size_t end = t.find("memory map:\n");
  if (end == std::string::npos) return b;
  b.registers = section(t, first_register_line(), end);
  b.backtrace = section(t, "backtrace:\n", end);
  b.stack = section(t, "stack:\n", end);
  size_t near = t.find("memory near ");
  if (near < end) b.memory_near = t.substr(near, end - near);
  return b;
}

// "    #01 pc 000012ab  /path (name+12)" -> {name, pc}.
std::vector<oracle_frame> backtrace_frames(const std::string& backtrace) {
  std::vector<oracle_frame> frames;
  std::regex line("^    #\\d+ pc (" + hex_word_pattern() + ")  (\\S*)(?: \\(offset 0x[0-9a-f]+\\))?(?: \\(([^+)]+)(?:\\+\\d+)?\\))?$");
  std::istringstream in(backtrace);
  std::string text;
  while (std::getline(in, text)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    oracle_frame f;
    f.pc = static_cast<target_addr>(std::stoull(m[1].str(), nullptr, 16));
    f.library = m[2].str();
    f.name = m[3].str();
    frames.push_back(f);
  }
  return frames;
}

#if defined(__x86_64__)
const uint32_t kOwnAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const uint32_t kOwnAuditArch = AUDIT_ARCH_AARCH64;
#else
const uint32_t kOwnAuditArch = AUDIT_ARCH_I386;
#endif

// In the dumper's child: PTRACE_SEIZE of `tid` fails with EPERM, as an LSM
// or a tracer already there would make it; every other call is allowed.
void refuse_seize_of(pid_t tid) {
  const unsigned arg0 = offsetof(seccomp_data, args);
  const unsigned arg1 = offsetof(seccomp_data, args) + 8;
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kOwnAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PTRACE_SEIZE, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg1),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(tid), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    _exit(125);
  }
}

enum hold_kind { HOLD_NORMAL, HOLD_OTHER_TRACER, HOLD_REFUSED };

struct hold_case {
  const char* name;
  hold_kind kind;
};

class UnheldCrashedThread : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Without restartable sequences: the kernel rewrites their area in the
    // thread's control block (the CPU and concurrency ids) each time a run
    // stops and releases the thread, and on x86_64 rdi points near it, so
    // memory near would differ from run to run for reasons of the kernel's.
    setenv("GLIBC_TUNABLES", "glibc.pthread.rseq=0", 1);
    bool started = start_park_target({"bad_call"}, &target_, &error);
    unsetenv("GLIBC_TUNABLES");
    ASSERT_TRUE(started) << error;
    tid_ = target_.tids["bad_call"];
    ASSERT_FALSE(target_.ucontexts["bad_call"].empty());
  }

  dumper_result run(hold_kind kind) {
    dumper_options options;
    options.crashed_tid = tid_;
    options.ucontext = target_.ucontexts["bad_call"];
    pid_t tid = tid_;
    if (kind == HOLD_REFUSED) options.before_exec = [tid] { refuse_seize_of(tid); };
    bool held = false;
    if (kind == HOLD_OTHER_TRACER) {
      // This test is the other tracer: the thread is stopped under it.
      held = ptrace(PTRACE_SEIZE, tid_, nullptr, nullptr) == 0 &&
             ptrace(PTRACE_INTERRUPT, tid_, nullptr, nullptr) == 0 &&
             waitpid(tid_, nullptr, __WALL) == tid_;
      EXPECT_TRUE(held);
    }
    dumper_result r = run_dumper_on(target_.pid, options);
    if (held) ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    return r;
  }

  park_target target_;
  pid_t tid_ = 0;
};

TEST_F(UnheldCrashedThread, ShowsWhatANormalRunShowsFromTheRequestAndMemory) {
  // gdb first, while nobody traces the target.
  oracle_backtraces gdb;
  std::string raw;
  bool have_gdb = gdb_backtraces(target_.pid, &gdb, &raw);

  dumper_result normal = run(HOLD_NORMAL);
  ASSERT_EQ("exit 0", describe_status(normal.status)) << normal.log;
  crashed_block expected = crashed_sections(normal.tombstone);
  ASSERT_NE("", expected.registers) << normal.tombstone;
  ASSERT_NE("", expected.backtrace) << normal.tombstone;
  ASSERT_NE("", expected.stack) << normal.tombstone;
  ASSERT_NE("", expected.memory_near) << normal.tombstone;
  EXPECT_TRUE(released(target_.pid));

  if (have_gdb) {
    // gdb shows the handler's frames, the trampoline, then the frames at
    // the fault, which are where the dumper starts from the context.
    std::vector<oracle_frame> all = gdb[tid_];
    size_t trampoline = 0;
    while (trampoline < all.size() && all[trampoline].name != PARK_SIGNAL_FRAME) trampoline++;
    ASSERT_LT(trampoline + 1, all.size()) << raw;
    std::vector<oracle_frame> at_fault(all.begin() + static_cast<long>(trampoline) + 1, all.end());
    std::vector<oracle_frame> ours = backtrace_frames(expected.backtrace);
    ASSERT_GE(ours.size(), 3u) << expected.backtrace;
    EXPECT_EQ("bad_call_outer", ours[1].name);
    std::vector<std::string> mismatches = compare_frame_names(at_fault, ours, 3, target_.pid);
    EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches) << "\n" << raw;
  }

  const hold_case cases[] = {
      {"another tracer holds it", HOLD_OTHER_TRACER},
      {"its seize is refused", HOLD_REFUSED},
  };
  for (const hold_case& c : cases) {
    SCOPED_TRACE(c.name);
    dumper_result r = run(c.kind);
    EXPECT_EQ("exit 0", describe_status(r.status)) << r.log;
    EXPECT_NE(r.log.find("THREAD: ptrace SEIZE of the crashed thread failed, errno=" +
                         std::to_string(EPERM)),
              std::string::npos)
        << r.log;
    crashed_block got = crashed_sections(r.tombstone);
    EXPECT_EQ(expected.registers, got.registers);
    EXPECT_EQ(expected.backtrace, got.backtrace);
    EXPECT_EQ(expected.stack, got.stack);
    EXPECT_EQ(expected.memory_near, got.memory_near);
    // The other threads are held and dumped as usual.
    EXPECT_NE(r.tombstone.find("--- --- ---"), std::string::npos);
    EXPECT_TRUE(released(target_.pid));
  }
}

}  // namespace
