// Whole small files for names: newlines inside stay, the program name ends
// at its NUL, long texts are cut, and failures give their codes.
#include "common/text_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "common/error.h"
#include "test_files.h"

namespace {

// The file at path read the way the dumper reads /proc: opened by the
// caller, its descriptor handed over.
int read_text(const std::string& path, char* out, size_t out_size) {
  return read_text_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC), out, out_size);
}

class TextFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("zvtf");
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }
  std::string file(const std::string& content) {
    std::string path = dir_ + "/f" + std::to_string(count_++);
    FILE* f = fopen(path.c_str(), "w");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
  }
  std::string dir_;
  int count_ = 0;
};

}  // namespace

TEST_F(TextFile, Contents) {
  struct row {
    const char* what;
    std::string content;
    size_t out_size;
    int code;
    std::string text;
  } rows[] = {
      {"comm", "main\n", 64, 0, "main"},
      {"padded", "  padded \t\n", 64, 0, "padded"},
      {"no newline", "last", 64, 0, "last"},
      {"newline inside", "bad\nname\n", 64, 0, "bad\nname"},
      {"blank first line", "  \t \nmore\n", 64, 0, "more"},
      {"cmdline", std::string("/system/bin/app\0--flag\0", 23), 64, 0, "/system/bin/app"},
      {"cmdline with newline", std::string("my\nprog\0arg\0", 12), 64, 0, "my\nprog"},
      {"long", std::string(300, 'a'), 512, 0, std::string(TEXT_FILE_MAX, 'a')},
      {"long, small out", std::string(300, 'b') + "\n", 16, 0, std::string(15, 'b')},
      {"one-byte out", "main\n", 1, 0, ""},
      {"empty", "", 64, ZV_ERR_SYSCALL, ""},
      {"leading NUL", std::string("\0x", 2), 64, ZV_ERR_SYSCALL, ""},
      {"newline only", "\n", 64, ZV_ERR_MISSING, ""},
      {"white space only", " \n\t\n", 64, ZV_ERR_MISSING, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    char out[600];
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(read_text(file(r.content), out, r.out_size), r.code);
    if (r.code == 0) {
      EXPECT_EQ(r.text, out);
      EXPECT_EQ(out[r.out_size], 'Z') << "written past out_size";
    }
  }
}

TEST_F(TextFile, Errors) {
  char out[64];
  EXPECT_EQ(read_text(dir_ + "/missing", out, sizeof(out)), ENOENT);
  EXPECT_EQ(read_text(dir_, out, sizeof(out)), EISDIR);
  // A bad out still closes the descriptor it was given.
  int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_text_fd(fd, nullptr, 8), ZV_ERR_INVALID);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_text_fd(fd, out, 0), ZV_ERR_INVALID);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// The real /proc file, against stdio's reading of it.
TEST_F(TextFile, CommAgreesWithStdio) {
  char want[64] = {};
  FILE* f = fopen("/proc/self/comm", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_NE(fgets(want, sizeof(want), f), nullptr);
  fclose(f);
  want[strcspn(want, "\n")] = '\0';
  char out[64];
  EXPECT_EQ(read_text("/proc/self/comm", out, sizeof(out)), 0);
  EXPECT_STREQ(out, want);
}

// The kernel's own comm file of a thread named with a newline.
TEST_F(TextFile, ThreadNameWithNewlineFromProc) {
  char saved[17] = {0};
  ASSERT_EQ(prctl(PR_GET_NAME, saved, 0, 0, 0), 0);
  ASSERT_EQ(prctl(PR_SET_NAME, "bad\nname", 0, 0, 0), 0);
  std::string path = "/proc/self/task/" + std::to_string(gettid()) + "/comm";
  char out[64];
  int rc = read_text(path, out, sizeof(out));
  prctl(PR_SET_NAME, saved, 0, 0, 0);
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(out, "bad\nname");
}
