// Runs the example app in one of its crash scenarios and collects what the
// crash left: the app's wait status, the dumper's status as the app's
// handler recorded it, the tombstone and the app's standard error (which
// carries the dumper's log lines on Linux).
#ifndef ZV_TESTS_SUPPORT_CRASH_RUN_H
#define ZV_TESTS_SUPPORT_CRASH_RUN_H

#include <string>
#include <vector>

#include "dumper/tombstone_header.h"
#include "examples/crash_handler.h"
#include "test_files.h"

struct crash_run {
  int app_status = -1;        // waitpid status of the app
  std::string dumper_status;  // "exit N" / "signal N", empty when the dumper never ran
  bool tombstone_exists = false;
  std::string tombstone;
  std::string stderr_text;
  std::string tombstone_path;
};

// Runs bin/zv_crash_app with the scenario and extra arguments; the
// tombstone and status paths are added unless the arguments name them.
// When `existing` is non-null the tombstone file is created beforehand with
// that text (and --keep-existing is passed).
crash_run run_crash_app(const std::string& scenario, const std::vector<std::string>& args,
                        const std::string* existing = nullptr);

// Runs the "wait" scenario and, once the app is ready, sends it signo from
// this process (a crash that another process caused).
crash_run run_crash_app_killed(int signo, const std::vector<std::string>& args);

std::string bin_dir();

// The lines of the tombstone's section under the line `heading` ("stack:"),
// up to its empty line; empty when there is no such section.
std::vector<std::string> tombstone_section(const std::string& tombstone,
                                           const std::string& heading);

#endif
