/*
 * Gives the self-crash tests scratch files, forked children and two text scanners, one for nm's
 * listing and one for backtrace lines. The free functions report failure through their result (-1,
 * false or an empty string), so the calling test has to check it.
 */
#include "test_support.h"
#include "test_files.h"
#include "run_command.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "dumper/memory/target_address.h"

temp_file::temp_file() {
  int fd = make_temp_file("zv_selfcrash_", &path_);
  if (fd >= 0) close(fd);
}

temp_file::~temp_file() { unlink(path_.c_str()); }

std::string temp_file::contents() const { return read_file(path_); }

int run_in_child(const std::function<int()>& body) {
  // Empties the stdio buffers first, or the child would inherit pending output that body could
  // flush a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

bool nm_symbol(const std::string& path, const std::string& name, uint32_t* value, uint32_t* size) {
  for (const std::string& line : lines_of(run_shell("nm -S --defined-only '" + path + "' 2>/dev/null"))) {
    unsigned v = 0, s = 0;
    char type = 0;
    char symbol[256];
    if (sscanf(line.c_str(), "%x %x %c %255s", &v, &s, &type, symbol) == 4 && name == symbol) {
      *value = v;
      *size = s;
      return true;
    }
  }
  return false;
}

std::string self_exe_path() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n < 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

bool parse_offset_line(const std::string& line, offset_line* out) {
  unsigned index = 0, pc = 0, offset = 0;
  std::vector<char> file(line.size() + 1), symbol(line.size() + 1);
  if (sscanf(line.c_str(), "    #%u pc %x %s (%[^+)]+%u)", &index, &pc, file.data(), symbol.data(),
             &offset) != 5) {
    return false;
  }
  char rebuilt[4096];
  snprintf(rebuilt, sizeof(rebuilt), "    #%02u pc %0*x  %s (%s+%u)", index, TARGET_ADDR_HEX_DIGITS,
           pc, file.data(), symbol.data(), offset);
  // sscanf accepts any run of blanks and unpadded numbers, so "#1" scans as well as "#01"; only
  // text equal to the rebuilt line passes, and out stays untouched otherwise.
  if (line != rebuilt) return false;
  out->index = index;
  out->pc = pc;
  out->file = file.data();
  out->symbol = symbol.data();
  out->offset = offset;
  return true;
}
