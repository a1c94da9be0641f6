// Runs the example app's "wait" scenario: the app parks its threads and
// says "ready PID"; `before` runs then (reading /proc, asking gdb, holding
// a thread), the main thread gets signo with tgkill, and the crash is dumped
// as usual. `after` runs once the dumper is done, before the app is reaped.
#ifndef ZV_TESTS_OTHER_THREADS_WAITING_APP_H
#define ZV_TESTS_OTHER_THREADS_WAITING_APP_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "crash_run.h"
#include "test_files.h"

inline crash_run run_waiting_app(const std::vector<std::string>& args, int signo,
                                 const std::function<void(pid_t)>& before,
                                 const std::function<void(pid_t)>& after = nullptr) {
  crash_run run;
  std::string dir = make_temp_dir();
  run.tombstone_path = dir + "/tombstone.txt";
  std::string status_path = dir + "/status.txt";
  std::string stderr_path = dir + "/stderr.txt";
  std::ofstream(run.tombstone_path).close();

  std::vector<std::string> argv = {bin_dir() + "/zv_crash_app", "wait", "--tombstone",
                                   run.tombstone_path, "--status", status_path};
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2];
  if (pipe(out) != 0) return run;
  pid_t child = fork();
  if (child == 0) {
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  close(out[1]);
  std::string said;
  char c;
  while (said.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) said += c;
  close(out[0]);
  if (said.compare(0, 6, "ready ") != 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return run;
  }
  if (before) before(child);
  // The main thread takes the signal, whatever the other threads do.
  syscall(SYS_tgkill, child, child, signo);

  if (after) {
    // The handler writes the status once the dumper has exited.
    struct stat st;
    for (int i = 0; i < 3000 && (stat(status_path.c_str(), &st) != 0 || st.st_size == 0); ++i) {
      usleep(10000);
    }
    after(child);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  run.app_status = status;
  run.dumper_status = read_file(status_path);
  if (!run.dumper_status.empty() && run.dumper_status.back() == '\n') run.dumper_status.pop_back();
  run.tombstone_exists = true;
  run.tombstone = read_file(run.tombstone_path);
  run.stderr_text = read_file(stderr_path);
  return run;
}

#endif
