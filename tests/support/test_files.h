// Files for tests: the temporary directories and files a test makes (under
// the test temp dir, $TEST_TMPDIR or $TMPDIR, else /tmp), whole-file reads,
// a text's lines, and the text a writer puts in a file.
#ifndef ZV_TESTS_SUPPORT_TEST_FILES_H
#define ZV_TESTS_SUPPORT_TEST_FILES_H

#include <unistd.h>

#include <string>
#include <vector>

// A fresh directory under the test temp dir, named after tag; removed by
// nobody (CI cleans). When none can be made the test fails and gets a path
// under which nothing can be created.
std::string make_temp_dir(const std::string& tag = "zv_test_");

// A fresh file under the test temp dir, open for reading and writing, whose
// name starts with tag and ends with suffix; its path in *path. When none
// can be made the test fails and gets -1.
int make_temp_file(const std::string& tag, std::string* path, const std::string& suffix = "");

// A file of its own that no name leads to (already unlinked); -1 on failure.
int temp_fd();

// All of a file; "" when it cannot be read.
std::string read_file(const std::string& path);
// All of a file in *text; false when it cannot be opened.
bool read_file(const std::string& path, std::string* text);

// All of an open file from its start; the descriptor stays open.
std::string read_fd(int fd);

// The lines of a text, without their newlines; a last line without one
// counts.
std::vector<std::string> lines_of(const std::string& text);

// Runs writer(fd) on a file of its own; returns what it wrote, its result
// in *rc.
template <typename Writer>
std::string capture_writer(Writer writer, int* rc) {
  int fd = temp_fd();
  *rc = writer(fd);
  std::string text = read_fd(fd);
  if (fd >= 0) close(fd);
  return text;
}

#endif
