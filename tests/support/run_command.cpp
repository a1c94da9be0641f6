/*
 * Runs a child with its output on a pipe, gathers what it writes until end of file, a read error
 * or the deadline, then reaps it. Both public calls share run and differ in whether standard error
 * joins the pipe and whether a shell interprets the command.
 */
#include "run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string run(const std::vector<std::string>& argv, bool with_stderr, int timeout_s, int* status) {
  int fds[2];
  if (status != nullptr) *status = -1;
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    if (with_stderr) dup2(fds[1], STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, STDIN_FILENO);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // While the parent held this write end, read could not see end of file after the child exits.
  close(fds[1]);
  std::string out;
  if (child < 0) {
    close(fds[0]);
    return out;
  }
  double deadline = now_s() + timeout_s;
  for (;;) {
    double left = deadline - now_s();
    pollfd pfd = {fds[0], POLLIN, 0};
    // The added millisecond keeps a remainder below 1 ms from becoming a zero timeout: 0.0004 s
    // left waits 1 ms.
    if (left <= 0 || poll(&pfd, 1, static_cast<int>(left * 1000) + 1) <= 0) {
      kill(child, SIGKILL);
      break;
    }
    char buf[65536];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  waitpid(child, &st, 0);
  if (status != nullptr) *status = st;
  return out;
}

}  // namespace

std::string run_command(const std::vector<std::string>& argv, int timeout_s, int* status) {
  return run(argv, true, timeout_s, status);
}

std::string run_shell(const std::string& command, int timeout_s, int* status) {
  return run({"sh", "-c", command}, false, timeout_s, status);
}
