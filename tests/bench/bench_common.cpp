/*
 * Runs child programs either plainly or under ptrace for their memory peaks, and builds the dump
 * request that dumper runs are fed. The request combines live registers from a briefly attached
 * thread with fixed values for its times and settings, so repeated runs get comparable input. Both
 * ways of running a child give it the chosen stdin and discard its output; the traced one also
 * halts at exec and again at exit, where the kernel's figures can still be read.
 */
#include "bench_common.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

double now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A failed exec shows up as exit status 127, while -1 is left for a failed fork or wait. WIFEXITED
// is false for -1, whose low seven bits are 0x7f and not 0, so callers testing it see a failure.
int run_quiet(const std::vector<std::string>& argv, int stdin_fd) {
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    // The copy made by dup2 lacks the close-on-exec flag, so a pipe end opened with O_CLOEXEC
    // survives exec as stdin.
    dup2(stdin_fd >= 0 ? stdin_fd : null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    // _exit skips the stdio buffers inherited from the parent, which exit would flush a second
    // time.
    _exit(127);
  }
  if (child < 0) return -1;
  int status = -1;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

namespace {

#if TARGET_ADDR_BITS == 32
// The i386 gregs slots of a ucontext's machine context, as a crash
// handler's signal frame holds them.
enum { G_EDI = 4, G_ESI, G_EBP, G_ESP, G_EBX, G_EDX, G_ECX, G_EAX, G_EIP = 14, G_EFL = 16,
       G_COUNT = 19 };

void put_registers(const user_regs_struct& regs, dump_request_record* record) {
  // Slots without an assignment below (0 to 3, 12, 13, 15, 17 and 18) reach the record as 0.
  uint32_t gregs[G_COUNT] = {};
  gregs[G_EDI] = static_cast<uint32_t>(regs.edi);
  gregs[G_ESI] = static_cast<uint32_t>(regs.esi);
  gregs[G_EBP] = static_cast<uint32_t>(regs.ebp);
  gregs[G_ESP] = static_cast<uint32_t>(regs.esp);
  gregs[G_EBX] = static_cast<uint32_t>(regs.ebx);
  gregs[G_EDX] = static_cast<uint32_t>(regs.edx);
  gregs[G_ECX] = static_cast<uint32_t>(regs.ecx);
  gregs[G_EAX] = static_cast<uint32_t>(regs.eax);
  gregs[G_EIP] = static_cast<uint32_t>(regs.eip);
  gregs[G_EFL] = static_cast<uint32_t>(regs.eflags);
  memcpy(record->ucontext + DUMP_REQUEST_GREGS_OFFSET, gregs, sizeof(gregs));
}
#else
// The x86_64 gregs slots (REG_R8 ... REG_CR2) of the 64-bit record's
// machine context, as a crash handler's signal frame holds them.
enum { G_R8, G_R9, G_R10, G_R11, G_R12, G_R13, G_R14, G_R15, G_RDI, G_RSI, G_RBP, G_RBX,
       G_RDX, G_RAX, G_RCX, G_RSP, G_RIP, G_EFL, G_COUNT = DUMP_REQUEST_X86_64_GREGS_COUNT };

// Has to run after make_request zeroes the record, since it also writes the magic, machine and
// size fields.
void put_registers(const user_regs_struct& regs, dump_request_record* record) {
  memcpy(record->magic, DUMP_REQUEST_MAGIC, DUMP_REQUEST_MAGIC_SIZE);
  record->e_machine = DUMP_REQUEST_OWN_MACHINE;
  record->record_size = DUMP_REQUEST_RECORD_SIZE;
  uint64_t gregs[G_COUNT] = {};
  gregs[G_R8] = regs.r8;
  gregs[G_R9] = regs.r9;
  gregs[G_R10] = regs.r10;
  gregs[G_R11] = regs.r11;
  gregs[G_R12] = regs.r12;
  gregs[G_R13] = regs.r13;
  gregs[G_R14] = regs.r14;
  gregs[G_R15] = regs.r15;
  gregs[G_RDI] = regs.rdi;
  gregs[G_RSI] = regs.rsi;
  gregs[G_RBP] = regs.rbp;
  gregs[G_RBX] = regs.rbx;
  gregs[G_RDX] = regs.rdx;
  gregs[G_RAX] = regs.rax;
  gregs[G_RCX] = regs.rcx;
  gregs[G_RSP] = regs.rsp;
  gregs[G_RIP] = regs.rip;
  gregs[G_EFL] = regs.eflags;
  memcpy(record->mcontext, gregs, sizeof(gregs));
}
#endif

}  // namespace

bool make_request(pid_t pid, pid_t tid, const std::string& tombstone,
                  dump_request_record* record, std::vector<std::string>* strings) {
  if (ptrace(PTRACE_ATTACH, tid, nullptr, nullptr) != 0) return false;
  int status;
  // Registers can be read only once the thread has stopped; __WALL lets the wait match a thread
  // made by clone as well as an ordinary child.
  bool ok = waitpid(tid, &status, __WALL) == tid;
  user_regs_struct regs;
  ok = ok && ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0;
  ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  if (!ok) return false;

  memset(record, 0, sizeof(*record));
  record->crashed_tid = tid;
  // A SIGSEGV with a fault address, as the handler would have seen it.
  int32_t siginfo[3] = {SIGSEGV, 0, 1};
  memcpy(record->siginfo, siginfo, sizeof(siginfo));
  put_registers(regs, record);
  // Fixed times keep the header the same from run to run.
  record->crash_time_us = 1700000000000000LL;
  // This is 10,000,000 microseconds before the crash time, a process life of 10 seconds.
  record->start_time_us = 1699999990000000LL;
  record->api_level = 28;
  record->pid = pid;
  record->utc_offset_sec = 3600;
  record->logcat_system_lines = 100;
  record->logcat_events_lines = 100;
  record->logcat_main_lines = 100;
  record->build_id_md5 = 1;
  record->dump_memory_map = 1;
  record->dump_open_files = 1;
  record->dump_network_info = 1;
  record->dump_other_threads = 1;
  record->other_threads_max = 0;
  *strings = {tombstone, "bench-os", "bench-kernel", TARGET_ADDR_BITS == 64 ? "x86_64" : "x86",
              "zorvat", "linux", "bench", "bench/fingerprint", "com.zorvat.bench", "1.0"};
  // The callers send the strings back to back with no separator, so these lengths are what marks
  // where each one ends.
  for (size_t i = 0; i < strings->size(); i++) {
    record->string_len[i] = static_cast<uint32_t>((*strings)[i].size());
  }
  return true;
}

// Takes a copy, so sorting leaves the caller's samples in round order. For 3, 1, 2, 10 it averages
// the middle pair 2 and 3 to 2.5. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}


namespace {

// atol skips the blanks after the name and stops at the unit, so a value of "5120 kB" gives 5120.
// A missing field gives -1, which the test for a positive peak rejects.
long status_field_kb(const std::string& status, const char* name) {
  size_t at = status.find(name);
  return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen(name));
}

}  // namespace

vm_peaks run_traced_for_peaks(const std::vector<std::string>& argv, int stdin_fd,
                              int max_status) {
  vm_peaks peaks;
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(stdin_fd >= 0 ? stdin_fd : null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // Makes the coming exec stop the child with SIGTRAP, the parent's moment to set its options.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  if (child < 0) return peaks;
  bool options_set = false;
  for (;;) {
    int status = 0;
    if (waitpid(child, &status, 0) < 0) {
      if (errno == EINTR) continue;
      return peaks;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      // ok was set at the exit stop; a child that never reached one stays false whatever its
      // status.
      peaks.ok = peaks.ok && WIFEXITED(status) && WEXITSTATUS(status) <= max_status;
      return peaks;
    }
    if (!WIFSTOPPED(status)) continue;
    int signal = WSTOPSIG(status);
    // The flag keeps a later SIGTRAP of the child's own from being taken for the exec stop.
    if (!options_set && signal == SIGTRAP) {
      // The stop after exec.
      ptrace(PTRACE_SETOPTIONS, child, nullptr,
             reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)));
      options_set = true;
      signal = 0;
    } else if (signal == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
      // The event number sits above the low 16 bits of the status, while WSTOPSIG still gives
      // plain SIGTRAP.
      std::string text;
      char path[64];
      snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(child));
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      char buf[4096];
      ssize_t got;
      while (fd >= 0 && (got = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(got));
      if (fd >= 0) close(fd);
      peaks.vm_peak_kb = status_field_kb(text, "VmPeak:");
      peaks.vm_hwm_kb = status_field_kb(text, "VmHWM:");
      peaks.ok = peaks.vm_peak_kb > 0;
      signal = 0;
    }
    ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
}

