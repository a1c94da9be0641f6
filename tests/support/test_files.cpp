/*
 * Makes uniquely named temporary directories and files for tests and reads whole files back as
 * strings. Each maker builds one pattern, and mkdtemp or mkostemps fills in its X's in place, so
 * the same string is then the path handed back. Reads by path open the file and hand the
 * descriptor to read_fd.
 */
#include "test_files.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

namespace {

// What a test gets when no directory can be made: a path under which
// nothing can be created, so that its writes fail and its clean-up removes
// nothing that another test owns.
const char kNoTempDir[] = "/nonexistent/zv-no-temp-dir";

std::string temp_root() {
  std::string root = testing::TempDir();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root.empty() ? "/tmp" : root;
}

std::string temp_pattern(const std::string& tag, const std::string& suffix) {
  return temp_root() + "/" + tag + "XXXXXX" + suffix;
}

}  // namespace

std::string make_temp_dir(const std::string& tag) {
  std::string pattern = temp_pattern(tag, "");
  if (mkdtemp(&pattern[0]) != nullptr) return pattern;
  ADD_FAILURE() << "cannot make a directory like " << pattern << ": " << strerror(errno);
  return kNoTempDir;
}

int make_temp_file(const std::string& tag, std::string* path, const std::string& suffix) {
  std::string pattern = temp_pattern(tag, suffix);
  // mkostemps needs the suffix length to find the X's in front of it: for ".txt" it is 4.
  int fd = mkostemps(&pattern[0], static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot make a file like " << pattern << ": " << strerror(errno);
    return -1;
  }
  if (path != nullptr) *path = pattern;
  return fd;
}

int temp_fd() {
  std::string path;
  int fd = make_temp_file("zv_capture_", &path);
  // The file lives on without a name until its last descriptor is closed, so closing fd is all the
  // clean-up a caller owes.
  if (fd >= 0) unlink(path.c_str());
  return fd;
}

std::string read_file(const std::string& path) {
  std::string text;
  read_file(path, &text);
  return text;
}

bool read_file(const std::string& path, std::string* text) {
  text->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  *text = read_fd(fd);
  close(fd);
  return true;
}

std::string read_fd(int fd) {
  std::string text;
  if (fd < 0) return text;
  // A writer that used this descriptor left the offset behind its text; without the rewind the
  // loop would read nothing.
  lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // An empty line is kept: "a\n\nb" gives "a", "", "b". For "a\n", at becomes 2, the size, so no
    // empty last line follows.
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}
