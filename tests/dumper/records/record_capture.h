// Runs a record writer against a temporary file and returns what it wrote.
#ifndef ZV_TESTS_RECORDS_MISC_RECORD_CAPTURE_H
#define ZV_TESTS_RECORDS_MISC_RECORD_CAPTURE_H

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

inline std::string read_whole_fd(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0)
    text.append(buffer, static_cast<size_t>(got));
  return text;
}

// writer(fd) -> int; the result goes to *result.
template <typename Writer>
std::string capture_record(Writer writer, int* result) {
  FILE* file = tmpfile();
  if (file == nullptr) return "<tmpfile failed>";
  *result = writer(fileno(file));
  std::string text = read_whole_fd(fileno(file));
  fclose(file);
  return text;
}

// A pid whose process has exited and been reaped: its /proc entries are
// gone, as they are for a crashed process that disappeared mid-dump.
// Returns -1 when fork fails.
inline pid_t reaped_pid() {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  if (gone > 0) waitpid(gone, nullptr, 0);
  return gone;
}

#endif
