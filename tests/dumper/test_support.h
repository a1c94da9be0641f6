// Helpers shared by the self-crash tests: temporary tombstones, children,
// and nm as the oracle for where a function lies.
#ifndef ZV_TESTS_SELF_CRASH_TEST_SUPPORT_H
#define ZV_TESTS_SELF_CRASH_TEST_SUPPORT_H

#include <stdint.h>

// A function the compiler neither inlines nor analyses across calls, so
// that it keeps its own frame and its store: gcc's noipa; clang has no
// such attribute, and optnone keeps the body as written.
#if defined(__clang__)
#define ZV_TEST_NOIPA noinline, optnone
#else
#define ZV_TEST_NOIPA noipa
#endif

#include <functional>
#include <string>
#include <vector>

// An empty file that is removed again when the object goes.
class temp_file {
 public:
  temp_file();
  ~temp_file();
  const std::string& path() const { return path_; }
  std::string contents() const;

 private:
  std::string path_;
};

// Runs body in a forked child (which ends with _exit of body's result) and
// returns the wait status.
int run_in_child(const std::function<int()>& body);

// The value and size of a defined symbol of the ELF file at path, from nm.
bool nm_symbol(const std::string& path, const std::string& name, uint32_t* value, uint32_t* size);

std::string self_exe_path();

// A backtrace line of the offset form,
// "    #NN pc XXXXXXXX  FILE (SYMBOL+OFFSET)", taken apart; false for any
// other text (the line is rebuilt and compared whole).
struct offset_line {
  unsigned index = 0;
  unsigned pc = 0;
  std::string file;
  std::string symbol;
  unsigned offset = 0;
};
bool parse_offset_line(const std::string& line, offset_line* out);

#endif
