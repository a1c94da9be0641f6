// The /proc gate over fixture trees: where each kind of file is looked for,
// the leader-or-thread choice, links, listings of any size.
#include "dumper/process/proc_files.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/proc_fixture.h"
#include "test_files.h"

namespace {

std::string read_all(int fd) {
  if (fd < 0) return "<no file>";
  std::string text = read_fd(fd);
  close(fd);
  return text;
}

int collect(const char* name, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(name);
  return 0;
}

std::vector<std::string> listed(const proc_files* files, const char* name, int* rc) {
  std::vector<std::string> names;
  *rc = name != nullptr ? proc_list(files, name, collect, &names)
                        : proc_list_tasks(files, collect, &names);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return n == "." || n == ".."; }),
              names.end());
  std::sort(names.begin(), names.end());
  return names;
}

const char kLiveStatus[] = "Name:\tapp\nUmask:\t0077\nState:\tS (sleeping)\nTgid:\t1234\n";
const char kZombieStatus[] = "Name:\tapp\nUmask:\t0077\nState:\tZ (zombie)\nTgid:\t1234\n";

}  // namespace

TEST(ProcFiles, EachKindOfFileIsLookedForBelowTheRoot) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file("1234/smaps", "process smaps\n"));
  ASSERT_TRUE(tree.file("1240/comm", "worker\n"));
  ASSERT_TRUE(tree.file("meminfo", "MemTotal: 1 kB\n"));
  const proc_files files = tree.files(1234);

  EXPECT_EQ(read_all(proc_open(&files, "smaps")), "process smaps\n");
  EXPECT_EQ(read_all(proc_open_thread(&files, 1240, "comm")), "worker\n");
  EXPECT_EQ(read_all(proc_open_system(&files, "meminfo")), "MemTotal: 1 kB\n");

  char path[PROC_PATH_MAX];
  ASSERT_EQ(proc_path(&files, "net/tcp", path, sizeof(path)), 0);
  EXPECT_EQ(std::string(path), tree.root() + "/1234/net/tcp");

  errno = 0;
  EXPECT_EQ(proc_open(&files, "limits"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(proc_open_thread(&files, 1234, "comm"), -1);
  EXPECT_EQ(proc_open_system(&files, "vmstat"), -1);
}

TEST(ProcFiles, RootIsBoundedAndDefaultsToProc) {
  std::string too_long(PROC_ROOT_MAX, 'r');
  too_long[0] = '/';
  proc_files files;
  std::string longest = too_long.substr(0, PROC_ROOT_MAX - 1);
  EXPECT_EQ(proc_files_init(&files, longest.c_str(), 2147483647), 0);
  char path[PROC_PATH_MAX];
  // The longest root still leaves room for a deep thread path.
  EXPECT_EQ(proc_path(&files, "net/icmp6", path, sizeof(path)), 0);
  EXPECT_EQ(std::string(path), longest + "/2147483647/net/icmp6");
  // A path that does not fit its buffer is refused, and opens nothing.
  char small[16];
  EXPECT_EQ(proc_path(&files, "smaps", small, sizeof(small)), ZV_ERR_NO_ROOM);

  // A root too long opens nothing at all: neither /proc nor the same
  // names below the file system's root.
  EXPECT_EQ(proc_files_init(&files, too_long.c_str(), getpid()), ZV_ERR_NO_ROOM);
  EXPECT_EQ(proc_path(&files, "maps", path, sizeof(path)), ZV_ERR_NO_ROOM);
  EXPECT_EQ(proc_open(&files, "maps"), -1);
  EXPECT_EQ(proc_open_thread(&files, getpid(), "comm"), -1);
  EXPECT_EQ(proc_open_system(&files, "meminfo"), -1);
  int rc = -1;
  EXPECT_TRUE(listed(&files, nullptr, &rc).empty());
  EXPECT_NE(rc, 0);

  for (const char* root : {static_cast<const char*>(nullptr), ""}) {
    EXPECT_EQ(proc_files_init(&files, root, 1234), 0);
    ASSERT_EQ(proc_path(&files, "maps", path, sizeof(path)), 0);
    EXPECT_STREQ(path, "/proc/1234/maps");
    EXPECT_EQ(read_all(proc_open_system(&files, "self/comm")).empty(), false);
  }
}

// A leader that exited (zombie) or shows no memory is read through the live
// thread; a live leader with its maps keeps its own directory.
TEST(ProcFiles, LeaderOrLiveThreadIsChosenOnce) {
  struct choice_case {
    const char* status;  // nullptr: no status file
    const char* leader_maps;
    bool through_thread;
  };
  const choice_case cases[] = {
      {kLiveStatus, "08048000-08049000 r-xp 00000000 08:01 1 /app\n", false},
      {kZombieStatus, "", true},
      {kZombieStatus, "08048000-08049000 r-xp 00000000 08:01 1 /app\n", true},
      {kLiveStatus, "", true},
      {nullptr, nullptr, false},  // nothing to tell: the leader's directory
  };
  for (const choice_case& c : cases) {
    proc_fixture tree;
    ASSERT_TRUE(tree.ok());
    if (c.status != nullptr) {
      ASSERT_TRUE(tree.file("1234/status", c.status));
    }
    if (c.leader_maps != nullptr) {
      ASSERT_TRUE(tree.file("1234/maps", c.leader_maps));
    }
    ASSERT_TRUE(tree.file("1234/task/1240/maps", "thread maps\n"));
    ASSERT_TRUE(tree.file("1234/task/1240/status", kLiveStatus));
    ASSERT_TRUE(tree.dir("1234/task/1234"));
    ASSERT_TRUE(tree.file("99/maps", "other maps\n"));
    proc_files files = tree.files(1234);
    proc_files other = tree.files(99);
    EXPECT_FALSE(proc_files_through_thread(&files));
    proc_files_select(&files, 1240);
    EXPECT_EQ(proc_files_through_thread(&files), c.through_thread) << c.status;
    std::string maps = read_all(proc_open(&files, "maps"));
    EXPECT_EQ(maps == "thread maps\n", c.through_thread) << maps;
    // The thread list is always the leader's task directory.
    int rc = -1;
    EXPECT_EQ(listed(&files, nullptr, &rc), (std::vector<std::string>{"1234", "1240"}));
    EXPECT_EQ(rc, 0);
    // Another process's gate is not affected by the choice.
    EXPECT_FALSE(proc_files_through_thread(&other));
    EXPECT_EQ(read_all(proc_open(&other, "maps")), "other maps\n");
    // The leader itself, or no live thread, keeps the leader's directory.
    for (int32_t live : {1234, 0}) {
      proc_files again = tree.files(1234);
      proc_files_select(&again, live);
      EXPECT_FALSE(proc_files_through_thread(&again)) << live;
    }
  }
}

TEST(ProcFiles, LinksAreReadWholeOrCutAndTerminated) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.link("1234/fd/0", "/dev/null"));
  ASSERT_TRUE(tree.link("1234/fd/1", "socket:[4242]"));
  ASSERT_TRUE(tree.file("1234/fd/2", "not a link"));
  const proc_files files = tree.files(1234);

  char target[64];
  EXPECT_EQ(proc_readlink(&files, "fd/0", target, sizeof(target)), 9);
  EXPECT_STREQ(target, "/dev/null");
  char small[7];
  EXPECT_EQ(proc_readlink(&files, "fd/1", small, sizeof(small)), 6);
  EXPECT_STREQ(small, "socket");
  strcpy(target, "stale");
  EXPECT_EQ(proc_readlink(&files, "fd/2", target, sizeof(target)), -1);
  EXPECT_STREQ(target, "");
  EXPECT_EQ(proc_readlink(&files, "fd/3", target, sizeof(target)), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(proc_readlink(&files, "fd/0", target, 0), -1);
}

int stop_at_third(const char* name, void* context) {
  int* seen = static_cast<int*>(context);
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  return ++*seen == 3 ? 777 : 0;
}

// A directory bigger than one getdents batch is listed whole; a callback's
// code ends the listing; a missing directory gives its errno, no call.
TEST(ProcFiles, ListingsOfAnySizeEndByCallbackOrError) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    std::string name = std::to_string(i) + std::string(20, 'n');
    ASSERT_TRUE(tree.link("1234/fd/" + name, "/dev/null"));
    expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());
  const proc_files files = tree.files(1234);
  int rc = -1;
  EXPECT_EQ(listed(&files, "fd", &rc), expected);
  EXPECT_EQ(rc, 0);

  int seen = 0;
  EXPECT_EQ(proc_list(&files, "fd", stop_at_third, &seen), 777);
  EXPECT_EQ(seen, 3);

  seen = 0;
  EXPECT_EQ(proc_list(&files, "task", stop_at_third, &seen), ENOENT);
  const proc_files gone = tree.files(999);
  EXPECT_EQ(proc_list_tasks(&gone, stop_at_third, &seen), ENOENT);
  EXPECT_EQ(seen, 0);
  // A file is not a directory.
  ASSERT_TRUE(tree.file("1234/smaps", ""));
  EXPECT_EQ(proc_list(&files, "smaps", stop_at_third, &seen), ENOTDIR);
}
