#include "test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "dumper/memory/target_address.h"

temp_file::temp_file() {
  const char* dir = getenv("TMPDIR");
  std::string pattern = std::string(dir != nullptr && dir[0] ? dir : "/tmp") + "/zv_selfcrash_XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd >= 0) close(fd);
  path_ = name.data();
}

temp_file::~temp_file() { unlink(path_.c_str()); }

std::string temp_file::contents() const {
  std::ifstream in(path_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int run_in_child(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = -1;
  if (pid > 0) waitpid(pid, &status, 0);
  return status;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool nm_symbol(const std::string& path, const std::string& name, uint32_t* value, uint32_t* size) {
  std::string command = "nm -S --defined-only '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof(line), pipe) != nullptr) {
    unsigned v = 0, s = 0;
    char type = 0;
    char symbol[256];
    if (sscanf(line, "%x %x %c %255s", &v, &s, &type, symbol) == 4 && name == symbol) {
      *value = v;
      *size = s;
      found = true;
    }
  }
  pclose(pipe);
  return found;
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
  if (line != rebuilt) return false;
  out->index = index;
  out->pc = pc;
  out->file = file.data();
  out->symbol = symbol.data();
  out->offset = offset;
  return true;
}
