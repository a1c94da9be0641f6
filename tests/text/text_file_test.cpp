// Whole small files for names: newlines inside stay, the program name ends
// at its NUL, and a one-line file reads as read_line_file reads it.
#include "common/text_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

#include "common/error.h"
#include "common/output.h"

namespace {

// Gives each test its own directory, removed with its contents afterwards. file() numbers what it
// writes, f0, f1 and so on, so a later row never overwrites an earlier one.
class TextFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zvtfXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }
  std::string file(const std::string& content) {
    std::string path = dir_ + "/f" + std::to_string(count_++);
    FILE* f = fopen(path.c_str(), "w");
    // Writes by size, not as a C string, so that NULs inside content reach the file.
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
  }
  std::string dir_;
  int count_ = 0;
};

}  // namespace

TEST_F(TextFile, CasesAgainstReadLineFile) {
  // A null text means only the code is checked. Rows with NULs inside pass their length to
  // std::string, since the plain constructor would stop at the first NUL; 23 is 15 for the path, 6
  // for "--flag" and two NULs.
  struct row {
    std::string content;
    int code;
    const char* text;
    bool same_as_line_reader;  // a one-line file: both readers agree
  } rows[] = {
      {"main\n", 0, "main", true},
      {"  padded \t\n", 0, "padded", true},
      {"bad\nname\n", 0, "bad\nname", false},
      {std::string("/system/bin/app\0--flag\0", 23), 0, "/system/bin/app", true},
      {std::string("my\nprog\0arg\0", 12), 0, "my\nprog", false},
      {"", ZV_ERR_SYSCALL, nullptr, true},
      {std::string("\0x", 2), ZV_ERR_SYSCALL, nullptr, true},
      {" \n\t\n", ZV_ERR_MISSING, nullptr, false},
      {"\n", ZV_ERR_MISSING, nullptr, true},
  };
  for (const row& r : rows) {
    std::string path = file(r.content);
    // Filled beforehand so that a reader that returns 0 without writing fails the text comparison.
    char out[64] = "untouched";
    EXPECT_EQ(read_text_file(path.c_str(), out, sizeof(out)), r.code) << r.content;
    if (r.text != nullptr) {
      EXPECT_STREQ(out, r.text);
    }
    if (r.same_as_line_reader) {
      char line[64] = "untouched";
      EXPECT_EQ(read_line_file(path.c_str(), line, sizeof(line)), r.code) << r.content;
      if (r.code == 0) {
        EXPECT_STREQ(line, out);
      }
    }
  }
}

TEST_F(TextFile, BoundsAndErrors) {
  std::string path = file(std::string(300, 'a'));
  char out[512];
  ASSERT_EQ(read_text_file(path.c_str(), out, sizeof(out)), 0);
  // The buffer has room for all 300 bytes, so the cut comes from TEXT_FILE_MAX and not from the
  // size passed in.
  EXPECT_EQ(strlen(out), static_cast<size_t>(TEXT_FILE_MAX));
  char small[4];
  ASSERT_EQ(read_text_file(path.c_str(), small, sizeof(small)), 0);
  // Four bytes hold three characters and the NUL; cutting the text short still counts as success.
  EXPECT_STREQ(small, "aaa");
  EXPECT_EQ(read_text_file(nullptr, out, sizeof(out)), ZV_ERR_INVALID);
  EXPECT_EQ(read_text_file(path.c_str(), nullptr, 1), ZV_ERR_INVALID);
  EXPECT_EQ(read_text_file(path.c_str(), out, 0), ZV_ERR_INVALID);
  // A failed open comes back as the errno value itself.
  EXPECT_EQ(read_text_file((dir_ + "/missing").c_str(), out, sizeof(out)), ENOENT);
}

// The kernel's own comm file of a thread named with a newline.
TEST_F(TextFile, ThreadNameWithNewlineFromProc) {
  char saved[17] = {0};
  ASSERT_EQ(prctl(PR_GET_NAME, saved, 0, 0, 0), 0);
  ASSERT_EQ(prctl(PR_SET_NAME, "bad\nname", 0, 0, 0), 0);
  // prctl renames the calling thread only, so the path must carry this thread's own id.
  std::string path = "/proc/self/task/" + std::to_string(gettid()) + "/comm";
  char out[64];
  int rc = read_text_file(path.c_str(), out, sizeof(out));
  // The old name goes back before rc is asserted, because a failing ASSERT returns at once and
  // would leave the thread renamed for later tests.
  prctl(PR_SET_NAME, saved, 0, 0, 0);
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(out, "bad\nname");
}
