/*
 * Runs the crash app in a child process with a fresh temporary directory and gathers what it left
 * behind. Both public runners go through run_app, which builds the arguments, forks, redirects the
 * child's standard streams, waits for it and then reads the status, tombstone and error files. A
 * non-zero signal number adds a pipe on which the child announces that it is ready for the signal.
 * tombstone_section cuts one section out of the collected text.
 */
#include "crash_run.h"
#include "test_files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

std::string bin_dir() { return ZV_BIN_DIR; }

std::vector<std::string> tombstone_section(const std::string& tombstone,
                                           const std::string& heading) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : lines_of(tombstone)) {
    if (!in) {
      in = l == heading;
      continue;
    }
    // The heading itself is not returned, and the scan stops at the first blank line after it, so
    // a later section with the same heading is ignored.
    if (l.empty()) break;
    out.push_back(l);
  }
  return out;
}

namespace {

// Runs the app; with `signo` non-zero the app's standard output is a pipe,
// and once the app says "ready PID" this process sends it signo.
crash_run run_app(const std::string& scenario, const std::vector<std::string>& args,
                  const std::string* existing, int signo) {
  crash_run run;
  std::string dir = make_temp_dir();
  run.tombstone_path = dir + "/tombstone.txt";
  std::string status_path = dir + "/status.txt";
  std::string stderr_path = dir + "/stderr.txt";

  std::vector<std::string> argv = {bin_dir() + "/zv_crash_app", scenario};
  bool has_tombstone = false;
  for (size_t i = 0; i < args.size(); i++) {
    // The caller's own --tombstone reaches argv with the rest of args below; here its value is
    // noted so that the result is read from that path.
    if (args[i] == "--tombstone" && i + 1 < args.size()) {
      has_tombstone = true;
      run.tombstone_path = args[i + 1];
    }
  }
  if (!has_tombstone) argv.insert(argv.end(), {"--tombstone", run.tombstone_path});
  argv.insert(argv.end(), {"--status", status_path});
  argv.insert(argv.end(), args.begin(), args.end());
  if (existing != nullptr) {
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the fork.
    std::ofstream(run.tombstone_path, std::ios::binary) << *existing;
    argv.push_back("--keep-existing");
  }

  int out_pipe[2] = {-1, -1};
  if (signo != 0 && pipe(out_pipe) != 0) return run;
  pid_t child = fork();
  if (child == 0) {
    int err = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
    }
    if (out_pipe[1] >= 0) {
      dup2(out_pipe[1], STDOUT_FILENO);
      close(out_pipe[0]);
      close(out_pipe[1]);
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  if (out_pipe[1] >= 0) {
    // With this copy left open, the read below would see no end of file when the app dies before
    // its line, and would wait forever.
    close(out_pipe[1]);
    std::string said;
    char c;
    while (said.find('\n') == std::string::npos && read(out_pipe[0], &c, 1) == 1) said += c;
    close(out_pipe[0]);
    if (said.compare(0, 6, "ready ") == 0) kill(child, signo);
    else kill(child, SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  run.app_status = status;
  run.dumper_status = read_file(status_path);
  if (!run.dumper_status.empty() && run.dumper_status.back() == '\n') run.dumper_status.pop_back();
  struct stat st;
  run.tombstone_exists = stat(run.tombstone_path.c_str(), &st) == 0;
  if (run.tombstone_exists) run.tombstone = read_file(run.tombstone_path);
  run.stderr_text = read_file(stderr_path);
  return run;
}

}  // namespace

crash_run run_crash_app(const std::string& scenario, const std::vector<std::string>& args,
                        const std::string* existing) {
  return run_app(scenario, args, existing, 0);
}

crash_run run_crash_app_killed(int signo, const std::vector<std::string>& args) {
  return run_app("wait", args, nullptr, signo);
}
