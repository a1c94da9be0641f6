/*
 * Starts a helper program that parks its threads in known call chains, waits until it reports them
 * in place, and ends it again; a table gives the frames a walk should find for a role. The child's
 * stdout carries a line report that fills in the thread ids and saved contexts. Its stdin is a
 * pipe the parent holds open, and closing it is the request to exit. A start that fails after the
 * fork cleans up through the same stop routine that the destructor runs.
 */
#include "park_target.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "crash_run.h"

const char PARK_SIGNAL_FRAME[] = "<signal handler called>";

namespace {

// The monotonic clock keeps the deadlines right when the system time is changed during a test.
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Only lower-case digits are accepted; an upper-case one gives -1 and ends parse_hex early.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two digits make a byte, the high one first: "0aff" gives 10 and 255. Parsing stops at the first
// pair that is not hex, keeping the bytes before it, and an odd last digit is dropped.
std::vector<uint8_t> parse_hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

// One line of the target's report; returns true on "ready".
bool take_line(const std::string& line, park_target* target) {
  std::istringstream in(line);
  std::string word, role;
  int tid = 0;
  in >> word;
  if (word == "thread" && (in >> tid >> role)) {
    target->tids[role] = tid;
  } else if (word == "ucontext" && (in >> tid >> word)) {
    // The line names a thread by tid while the map is keyed by role, so the role is looked up by
    // value. The "thread" line must therefore come before the "ucontext" line of the same tid, or
    // the context is dropped.
    for (const auto& it : target->tids) {
      if (it.second == tid) target->ucontexts[it.first] = parse_hex(word);
    }
  } else if (word == "ready") {
    return true;
  }
  return false;
}

}  // namespace

park_target::~park_target() { stop_park_target(this); }

const std::vector<std::string>& park_all_roles() {
  static const std::vector<std::string> roles = {
      "main",   "exe_fp", "exe_nofp", "lib_fp", "lib_nofp", "cross", "syscall",  "signal_rt",
      "signal_plain", "deep", "device", "mini", "split",  "bad_call", "bad_jump"};
  return roles;
}

std::string park_file(const std::string& name) { return bin_dir() + "/" + name; }

bool start_park_target(const std::vector<std::string>& roles, park_target* target,
                       std::string* error) {
  std::vector<std::string> argv = {park_file("zv_park_target")};
  argv.insert(argv.end(), roles.begin(), roles.end());
  return start_park_program(argv, target, error);
}

bool start_park_program(const std::vector<std::string>& argv, park_target* target,
                        std::string* error) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec removes the child's spare copies of the pipe ends, while the copies dup2 makes
  // on 0 and 1 survive the exec. A child that kept the write end of its own stdin would never see
  // end of file there.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    *error = "pipe failed";
    return false;
  }
  pid_t child = fork();
  if (child == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    // _exit skips the exit handlers and the stdio buffers inherited from the test process. The
    // parent notices a failed exec as end of output before "ready".
    _exit(127);
  }
  // The parent must drop its write end of the output pipe, or a child that dies early would not
  // show up as end of file and the loop would wait out its 20 seconds.
  close(in_pipe[0]);
  close(out_pipe[1]);
  target->pid = child;
  target->stdin_fd = in_pipe[1];
  if (child < 0) {
    close(out_pipe[0]);
    *error = "fork failed";
    stop_park_target(target);
    return false;
  }

  // Read the report line by line until "ready", end of output or 20 s.
  std::string pending;
  bool ready = false;
  double deadline = now_s() + 20;
  while (!ready) {
    double left = deadline - now_s();
    pollfd pfd = {out_pipe[0], POLLIN, 0};
    // The added millisecond rounds up: with 0.0004 s left the cast gives 0, and poll would return
    // at once instead of waiting. A poll that fails, even by a signal, ends the wait as a timeout
    // does.
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left * 1000) + 1) <= 0) break;
    char buf[4096];
    ssize_t n = read(out_pipe[0], buf, sizeof(buf));
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or only part of one. Whole lines are taken off the front,
    // and an unfinished tail waits in pending for the next read.
    while (!ready && (nl = pending.find('\n')) != std::string::npos) {
      ready = take_line(pending.substr(0, nl), target);
      pending.erase(0, nl + 1);
    }
  }
  close(out_pipe[0]);
  if (!ready) {
    *error = argv[0] + " never reported ready";
    stop_park_target(target);
    return false;
  }
  return true;
}

int stop_park_target(park_target* target) {
  // A target never started or already stopped gives -1, so calling this again, as the destructor
  // does after an explicit stop, does nothing.
  if (target->pid <= 0) return -1;
  if (target->stdin_fd >= 0) close(target->stdin_fd);
  target->stdin_fd = -1;
  int status = -1;
  // Only a bound for a target that hangs: beyond the targets' own give-up
  // times (10 s), so that a slow machine makes no failure of its own.
  double deadline = now_s() + 30;
  for (;;) {
    // Polling without blocking is what lets the deadline apply. The result is the raw wait status,
    // to be taken apart with WIFEXITED and its kin; it stays -1 if waitpid fails.
    pid_t r = waitpid(target->pid, &status, WNOHANG);
    if (r == target->pid || r < 0) break;
    if (now_s() > deadline) {
      kill(target->pid, SIGKILL);
      waitpid(target->pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  // Once reaped, the pid may be reused by the system, so it is forgotten here and cannot be
  // signalled later.
  target->pid = -1;
  return status;
}

std::vector<std::string> park_expected_chain(const std::string& role) {
  // Chains run from the innermost frame outward, and the signal marker stands between a handler
  // and the code it interrupted.
  const std::string sig = PARK_SIGNAL_FRAME;
  if (role == "main") return {"main_wait", "main"};
  if (role == "exe_fp") return {"exe_fp_c", "exe_fp_b", "exe_fp_a", "exe_fp_start"};
  if (role == "exe_nofp") return {"exe_nofp_c", "exe_nofp_b", "exe_nofp_start"};
  if (role == "lib_fp") return {"lib_fp_inner", "lib_fp_middle", "lib_fp_outer", "lib_fp_start"};
  if (role == "lib_nofp")
    return {"lib_nofp_inner", "lib_nofp_middle", "lib_nofp_outer", "lib_nofp_start"};
  if (role == "cross") return {"lib_fp_read", "lib_nofp_cross", "exe_cross_call", "cross_start"};
  if (role == "syscall") return {"sys_raw_read", "sys_outer", "sys_start"};
  if (role == "signal_rt")
    return {"sig_rt_park", "sig_rt_handler", sig, "sig_rt_spin", "sig_rt_outer", "sig_rt_start"};
  if (role == "signal_plain")
    return {"sig_plain_park", "sig_plain_handler", sig, "sig_plain_spin", "sig_plain_start"};
  if (role == "deep") {
    // One bottom frame, PARK_DEEP_DEPTH equal recursion frames and the start function: a depth of
    // 3 would give 5 entries. A walk that loses or repeats a recursion frame no longer fits.
    std::vector<std::string> chain = {"deep_bottom"};
    chain.insert(chain.end(), PARK_DEEP_DEPTH, "deep_recurse");
    chain.push_back("deep_start");
    return chain;
  }
  // The /dev/zero code has no name, and nothing below it can be trusted:
  // it has neither call-frame data nor a frame pointer.
  if (role == "device") return {""};
  if (role == "mini") return {"mini_inner", "mini_middle", "mini_outer", "mini_start"};
  if (role == "split") return {"split_eh_inner", "split_dbg_outer", "split_start"};
  if (role == "bad_call")
    return {"segv_park", "segv_handler", sig, "", "bad_call_outer", "bad_call_start"};
  // After the bad return address there is nothing honest to find.
  if (role == "bad_jump") return {"segv_park", "segv_handler", sig, ""};
  // An unknown role has an empty chain, unlike "device", whose single empty name calls for one
  // unnamed frame.
  return {};
}
