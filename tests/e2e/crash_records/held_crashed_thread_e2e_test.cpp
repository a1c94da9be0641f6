// A crashed thread that the dumper cannot attach, because this test holds
// it under its own ptrace: it waits in its crash handler all the same, so
// the report shows its registers (the request's), backtrace, stack and
// memory (read without a stop), then the memory map and the other threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "crash_run.h"
#include "report_arch.h"
#include "tests/support/waiting_app.h"

namespace {

// Holds the app's main thread as its tracer. Every signal is passed on, so
// the crash handler runs and starts the dumper as usual; the second SIGSEGV
// (the handler raising it again once the dumper is done) is passed on with
// the detach, so that the app dies of it.
class main_thread_holder {
 public:
  // Attaches; false when the attach failed.
  bool hold(pid_t pid) {
    tracer_ = std::thread([this, pid] { trace(pid); });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return state_ != 0; });
    return state_ == 1;
  }
  void release() {
    if (tracer_.joinable()) tracer_.join();
  }
  bool passed_the_crash() const { return segv_count_ == 2; }

 private:
  // ptrace requests must come from the thread that attached.
  void trace(pid_t pid) {
    bool attached = ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0;
    int status = 0;
    if (attached && waitpid(pid, &status, __WALL) != pid) attached = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = attached ? 1 : 2;
    }
    ready_.notify_all();
    if (!attached) return;
    // The attach stop's SIGSTOP is not passed on.
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    for (int stops = 0; stops < 100; stops++) {
      if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) return;
      int sig = WSTOPSIG(status);
      if (sig == SIGSEGV && ++segv_count_ == 2) {
        ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
        return;
      }
      ptrace(PTRACE_CONT, pid, nullptr,
             reinterpret_cast<void*>(static_cast<long>(sig == SIGSTOP ? 0 : sig)));
    }
  }

  std::thread tracer_;
  std::mutex mutex_;
  std::condition_variable ready_;
  int state_ = 0;  // 1 attached, 2 failed
  int segv_count_ = 0;
};

TEST(CrashRecordsHeldThread, UnattachedCrashedThreadIsShownFromItsRequestAndMemory) {
  main_thread_holder holder;
  bool held = false;
  crash_run run = run_waiting_app(
      {"--threads", "2", "--maps", "--other-threads"}, SIGSEGV,
      [&](pid_t pid) { held = holder.hold(pid); }, [&](pid_t) { holder.release(); });
  holder.release();
  ASSERT_TRUE(held);
  EXPECT_TRUE(holder.passed_the_crash());
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  EXPECT_TRUE(WIFSIGNALED(run.app_status) && WTERMSIG(run.app_status) == SIGSEGV)
      << run.app_status;
  EXPECT_NE(run.stderr_text.find("THREAD: ptrace SEIZE of the crashed thread failed, errno=1"),
            std::string::npos)
      << run.stderr_text;

  const std::string& t = run.tombstone;
  size_t body = t.find("ABI: '" TOMBSTONE_ABI_NAME "'\n");
  ASSERT_NE(body, std::string::npos) << t;
  std::string rest = t.substr(body + strlen("ABI: '" TOMBSTONE_ABI_NAME "'\n"));
  // The identity line, the two signal lines (a tgkill from this process),
  // and the registers the crash handler captured.
  std::string signal = "signal 11 \\(SIGSEGV\\), code -6 \\(SI_TKILL from pid " +
                       std::to_string(getpid()) + ", uid " + std::to_string(getuid()) +
                       "\\), fault addr " + word_dashes();
  std::regex head("^pid: (\\d+), tid: \\1, name: zv_crash_app  >>> [^\n]* <<<\n"
                  "zvcrash_info: " + signal + " \n\n" + signal + "\n" +
                  register_block_pattern() + "\n");
  EXPECT_TRUE(std::regex_search(rest, head)) << rest.substr(0, 800);
  size_t other = rest.find("\n--- --- --- ");
  ASSERT_NE(other, std::string::npos) << rest;
  std::string crashed = rest.substr(0, other);
  size_t previous = 0;
  // The stack pointer always points into the stack: its memory is shown.
  const std::string sp = this_report_arch().sp_register;
  for (const std::string& section : {std::string("backtrace:\n    #00 pc "),
                                     std::string("build id:"), std::string("stack:\n"),
                                     "memory near " + sp + ":", std::string("memory map:")}) {
    size_t at = crashed.find(section);
    EXPECT_NE(at, std::string::npos) << section << "\n" << crashed;
    if (at != std::string::npos) {
      EXPECT_GT(at, previous) << section;
      previous = at;
    }
  }
  // The walk reaches the app's own code from the handler's context.
  size_t backtrace = crashed.find("backtrace:\n");
  size_t end = crashed.find("\n\n", backtrace);
  ASSERT_NE(end, std::string::npos) << crashed;
  EXPECT_NE(crashed.substr(backtrace, end - backtrace).find("/zv_crash_app"), std::string::npos)
      << crashed.substr(backtrace, end - backtrace);
  // The other threads are still attached and dumped in full.
  std::string threads = rest.substr(other);
  for (const char* name : {"Render", "Worker-1"}) {
    size_t at = threads.find(std::string("name: ") + name + "  >>> ");
    ASSERT_NE(at, std::string::npos) << name << "\n" << threads;
    EXPECT_NE(threads.find("backtrace:\n", at), std::string::npos) << name;
  }
}

}  // namespace
