// A forked copy of the test process, stopped under ptrace, so that code
// under test reads real remote memory at the addresses the test set up
// before the fork.
#ifndef ZV_TESTS_SUPPORT_STOPPED_CHILD_H
#define ZV_TESTS_SUPPORT_STOPPED_CHILD_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

// Forks, attaches and waits for the stop. Returns the child's pid, or -1.
pid_t stopped_child_start();
// Kills and reaps the child.
void stopped_child_stop(pid_t child);

uint32_t addr_of(const void* p);

// Runs writer(fd) against a temporary file; returns the text, the result in
// *rc.
template <typename Writer>
std::string capture(Writer writer, int* rc);

std::string read_back(int fd);
int temp_fd();

template <typename Writer>
std::string capture(Writer writer, int* rc) {
  int fd = temp_fd();
  *rc = writer(fd);
  std::string text = read_back(fd);
  return text;
}

#endif
