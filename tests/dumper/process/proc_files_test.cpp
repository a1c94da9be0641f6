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

std::vector<std::string> listed(int32_t pid, const char* name, int* rc) {
  std::vector<std::string> names;
  *rc = name != nullptr ? proc_list(pid, name, collect, &names)
                        : proc_list_tasks(pid, collect, &names);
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

  EXPECT_EQ(read_all(proc_open(1234, "smaps")), "process smaps\n");
  EXPECT_EQ(read_all(proc_open_thread(1240, "comm")), "worker\n");
  EXPECT_EQ(read_all(proc_open_system("meminfo")), "MemTotal: 1 kB\n");

  char path[PROC_PATH_MAX];
  ASSERT_EQ(proc_path(1234, "net/tcp", path, sizeof(path)), 0);
  EXPECT_EQ(std::string(path), tree.root() + "/1234/net/tcp");

  errno = 0;
  EXPECT_EQ(proc_open(1234, "limits"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(proc_open_thread(1234, "comm"), -1);
  EXPECT_EQ(proc_open_system("vmstat"), -1);
}

TEST(ProcFiles, RootIsBoundedAndRestored) {
  std::string too_long(PROC_ROOT_MAX, 'r');
  too_long[0] = '/';
  EXPECT_EQ(proc_files_set_root(too_long.c_str()), ZV_ERR_NO_ROOM);
  std::string longest = too_long.substr(0, PROC_ROOT_MAX - 1);
  EXPECT_EQ(proc_files_set_root(longest.c_str()), 0);
  char path[PROC_PATH_MAX];
  // The longest root still leaves room for a deep thread path.
  EXPECT_EQ(proc_path(2147483647, "net/icmp6", path, sizeof(path)), 0);
  EXPECT_EQ(std::string(path), longest + "/2147483647/net/icmp6");
  // A path that does not fit its buffer is refused, and opens nothing.
  char small[16];
  EXPECT_EQ(proc_path(1234, "smaps", small, sizeof(small)), ZV_ERR_NO_ROOM);
  EXPECT_EQ(proc_open(1234, "smaps"), -1);

  EXPECT_EQ(proc_files_set_root(nullptr), 0);
  ASSERT_EQ(proc_path(1234, "maps", path, sizeof(path)), 0);
  EXPECT_STREQ(path, "/proc/1234/maps");
  EXPECT_EQ(read_all(proc_open_system("self/comm")).empty(), false);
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
    proc_files_select(1234, 1240);
    EXPECT_EQ(proc_files_through_thread(1234), c.through_thread) << c.status;
    std::string maps = read_all(proc_open(1234, "maps"));
    EXPECT_EQ(maps == "thread maps\n", c.through_thread) << maps;
    // The thread list is always the leader's task directory.
    int rc = -1;
    EXPECT_EQ(listed(1234, nullptr, &rc), (std::vector<std::string>{"1234", "1240"}));
    EXPECT_EQ(rc, 0);
    // Another pid is not affected by the choice.
    EXPECT_FALSE(proc_files_through_thread(99));
  }
}

TEST(ProcFiles, LinksAreReadWholeOrCutAndTerminated) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.link("1234/fd/0", "/dev/null"));
  ASSERT_TRUE(tree.link("1234/fd/1", "socket:[4242]"));
  ASSERT_TRUE(tree.file("1234/fd/2", "not a link"));

  char target[64];
  EXPECT_EQ(proc_readlink(1234, "fd/0", target, sizeof(target)), 9);
  EXPECT_STREQ(target, "/dev/null");
  char small[7];
  EXPECT_EQ(proc_readlink(1234, "fd/1", small, sizeof(small)), 6);
  EXPECT_STREQ(small, "socket");
  strcpy(target, "stale");
  EXPECT_EQ(proc_readlink(1234, "fd/2", target, sizeof(target)), -1);
  EXPECT_STREQ(target, "");
  EXPECT_EQ(proc_readlink(1234, "fd/3", target, sizeof(target)), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(proc_readlink(1234, "fd/0", target, 0), -1);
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
  int rc = -1;
  EXPECT_EQ(listed(1234, "fd", &rc), expected);
  EXPECT_EQ(rc, 0);

  int seen = 0;
  EXPECT_EQ(proc_list(1234, "fd", stop_at_third, &seen), 777);
  EXPECT_EQ(seen, 3);

  seen = 0;
  EXPECT_EQ(proc_list(1234, "task", stop_at_third, &seen), ENOENT);
  EXPECT_EQ(proc_list_tasks(999, stop_at_third, &seen), ENOENT);
  EXPECT_EQ(seen, 0);
  // A file is not a directory.
  ASSERT_TRUE(tree.file("1234/smaps", ""));
  EXPECT_EQ(proc_list(1234, "smaps", stop_at_third, &seen), ENOTDIR);
}
