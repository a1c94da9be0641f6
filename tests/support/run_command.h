// Runs another program and collects its output, for tests that hold our
// results to a tool's (readelf, nm, md5sum, gdb) or drive a helper.
#ifndef ZV_TESTS_SUPPORT_RUN_COMMAND_H
#define ZV_TESTS_SUPPORT_RUN_COMMAND_H

#include <string>
#include <vector>

// Runs the command (argv[0] searched in PATH), returns its standard output
// and error together; kills it after timeout_s seconds. *status gets the
// waitpid status (optional).
std::string run_command(const std::vector<std::string>& argv, int timeout_s, int* status = nullptr);

// Runs a shell command line and returns its standard output alone (its
// standard error stays the test's); killed after timeout_s seconds.
std::string run_shell(const std::string& command, int timeout_s = 120, int* status = nullptr);

#endif
