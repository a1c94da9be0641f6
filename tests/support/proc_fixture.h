// A small tree shaped like /proc, made at test time in a fresh temporary
// directory and removed with the fixture, with /proc gates (proc_files.h)
// pointed at it. Files, directories and symbolic links are given by their
// path below the root ("1234/status", "1234/fd/3").
#ifndef ZV_TESTS_SUPPORT_PROC_FIXTURE_H
#define ZV_TESTS_SUPPORT_PROC_FIXTURE_H

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dumper/process/proc_files.h"
#include "test_files.h"

// A gate over the real /proc for process pid, reading the leader's
// directory (load_target_process makes its own and chooses).
inline proc_files live_proc(int32_t pid) {
  proc_files out;
  proc_files_init(&out, nullptr, pid);
  return out;
}

class proc_fixture {
 public:
  proc_fixture() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/zv_proc_fixture.XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) root_ = pattern;
  }
  ~proc_fixture() {
    if (!root_.empty()) {
      std::string command = "rm -rf '" + root_ + "'";
      if (system(command.c_str()) != 0) {
        // A leftover temporary directory is harmless.
      }
    }
  }
  proc_fixture(const proc_fixture&) = delete;
  proc_fixture& operator=(const proc_fixture&) = delete;

  bool ok() const { return !root_.empty(); }
  const std::string& root() const { return root_; }

  // A gate for process pid below this tree, reading the leader's directory
  // until a test selects. Without a tree (!ok()) it opens nothing.
  proc_files files(int32_t pid) const {
    proc_files out;
    if (proc_files_init(&out, root_.c_str(), pid) != 0 || root_.empty()) out.root[0] = '\0';
    return out;
  }

  // Writes path with these exact bytes, making its directories.
  bool file(const std::string& path, const std::string& bytes) {
    if (!dirs_of(path)) return false;
    int fd = open((root_ + "/" + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    close(fd);
    return whole;
  }

  bool dir(const std::string& path) { return dirs_of(path + "/x"); }

  // A symbolic link at path whose target is these bytes, as the kernel's
  // fd/N links read ("socket:[123]", "/dev/null").
  bool link(const std::string& path, const std::string& target) {
    return dirs_of(path) && symlink(target.c_str(), (root_ + "/" + path).c_str()) == 0;
  }

 private:
  bool dirs_of(const std::string& path) {
    std::string at = root_;
    size_t begin = 0;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', begin)) {
      at += "/" + path.substr(begin, slash - begin);
      if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return false;
      begin = slash + 1;
    }
    return true;
  }

  std::string root_;
};

#endif
