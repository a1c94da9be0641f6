// What a seized thread's wait status means, from statuses built the way
// the kernel builds them (stop signal in bits 8-15, the ptrace event above).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dumper/process/thread_stop.h"

namespace {

const int kEventStop = 128;

int stopped(int sig, int event) { return 0x7f | (sig << 8) | (event << 16); }

struct stop_case {
  const char* label;
  int status;
  thread_stop_kind kind;
  int32_t resume_signal;
};

class ThreadStopClassify : public ::testing::TestWithParam<stop_case> {};

TEST_P(ThreadStopClassify, SaysWhatStoppedTheThread) {
  const stop_case& c = GetParam();
  int32_t resume = -1;
  EXPECT_EQ(thread_stop_classify(c.status, &resume), c.kind);
  EXPECT_EQ(resume, c.resume_signal);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadStopClassify,
    ::testing::Values(
        stop_case{"Interrupt", stopped(SIGTRAP, kEventStop), THREAD_STOP_INTERRUPT, 0},
        // A group stop keeps its signal out of the detach: passing SIGSTOP
        // on would be a second stop the app never asked for.
        stop_case{"GroupStopBySigstop", stopped(SIGSTOP, kEventStop), THREAD_STOP_GROUP, 0},
        stop_case{"GroupStopBySigtstp", stopped(SIGTSTP, kEventStop), THREAD_STOP_GROUP, 0},
        stop_case{"GroupStopBySigttin", stopped(SIGTTIN, kEventStop), THREAD_STOP_GROUP, 0},
        stop_case{"GroupStopBySigttou", stopped(SIGTTOU, kEventStop), THREAD_STOP_GROUP, 0},
        // Signal-delivery stops: the signal is handed back at the detach,
        // a SIGSTOP that someone sent included.
        stop_case{"SignalDelivery", stopped(SIGUSR1, 0), THREAD_STOP_SIGNAL, SIGUSR1},
        stop_case{"SignalDeliveryRealTime", stopped(SIGRTMIN + 1, 0), THREAD_STOP_SIGNAL,
                  SIGRTMIN + 1},
        stop_case{"SignalDeliverySigstop", stopped(SIGSTOP, 0), THREAD_STOP_SIGNAL, SIGSTOP},
        stop_case{"SignalDeliverySigtrap", stopped(SIGTRAP, 0), THREAD_STOP_SIGNAL, SIGTRAP},
        // An event we never asked for is a stop like ours, with no signal.
        stop_case{"OtherEvent", stopped(SIGTRAP, 6), THREAD_STOP_INTERRUPT, 0},
        stop_case{"Exited", 3 << 8, THREAD_STOP_GONE, 0},
        stop_case{"Killed", SIGKILL, THREAD_STOP_GONE, 0},
        stop_case{"Continued", 0xffff, THREAD_STOP_NONE, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ThreadStopWait, ATidThatIsNotOursIsGoneAtOnce) {
  int32_t resume = -1;
  double before = thread_stop_now_ms();
  // Our own pid is never our tracee: waitpid fails with ECHILD.
  EXPECT_EQ(thread_stop_wait(getpid(), thread_stop_now_ms() + 5000, &resume), THREAD_STOP_GONE);
  EXPECT_LT(thread_stop_now_ms() - before, 1000);
  EXPECT_EQ(resume, 0);
}

}  // namespace
