// The /proc sections of the report read from fixture trees, against golden
// text: what a present, a missing and an empty file each give.
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "platform/log_capture.h"
#include "dumper/maps/map_list.h"
#include "dumper/memory/target_regs.h"
#include "dumper/process/target_process.h"
#include "dumper/records/memory_info_record.h"
#include "dumper/records/network_info_record.h"
#include "dumper/records/open_files_record.h"
#include "tests/dumper/records/record_capture.h"
#include "tests/support/proc_fixture.h"
#include "test_files.h"

namespace {

// Above the kernel's largest pid_max: no real process answers to these, so
// nothing the tests do can reach one.
constexpr int32_t kPid = 4194400;
constexpr int32_t kWorkerTid = 4194401;
const std::string kDir = std::to_string(kPid);

// The descriptor lines come in the order the fixture's file system lists
// them; the kernel's own order is numeric. Sorted, they compare whole.
std::string sorted_fd_lines(const std::string& section) {
  std::istringstream in(section);
  std::vector<std::string> fds, rest;
  std::string line;
  while (std::getline(in, line)) (line.rfind("    fd ", 0) == 0 ? fds : rest).push_back(line);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (const std::string& l : fds) out += l + "\n";
  out += "--\n";
  for (const std::string& l : rest) out += l + "\n";
  return out;
}

const char kSmaps[] =
    "08048000-08049000 r-xp 00000000 08:01 17 /system/lib/libc.so\n"
    "Size:                  4 kB\n"
    "Rss:                   4 kB\n"
    "Pss:                   4 kB\n"
    "Shared_Clean:          0 kB\n"
    "Shared_Dirty:          0 kB\n"
    "Private_Clean:         4 kB\n"
    "Private_Dirty:         0 kB\n"
    "Swap:                  0 kB\n"
    "b7700000-b7708000 rw-p 00000000 00:00 0 [stack]\n"
    "Size:                 32 kB\n"
    "Rss:                  12 kB\n"
    "Pss:                  12 kB\n"
    "Private_Dirty:        12 kB\n"
    "Swap:                  8 kB\n"
    "SwapPss:               8 kB\n";

}  // namespace

TEST(ProcRecords, OpenFilesFromAFixtureDirectory) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.link(kDir + "/fd/0", "/dev/null"));
  ASSERT_TRUE(tree.link(kDir + "/fd/1", "socket:[4242]"));
  ASSERT_TRUE(tree.link(kDir + "/fd/12", "/data/a\nb (deleted)"));
  ASSERT_TRUE(tree.file(kDir + "/fd/7", ""));        // no link: "???"
  ASSERT_TRUE(tree.file(kDir + "/fd/extra", ""));    // not a number: left out
  ASSERT_TRUE(tree.file(kDir + "/fd/-3", ""));       // not a descriptor

  const proc_files files = tree.files(kPid);
  int rc = -1;
  std::string text =
      capture_writer([&files](int fd) { return write_open_files(fd, &files); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(sorted_fd_lines(text),
            "    fd 0: /dev/null\n"
            "    fd 12: /data/a\\nb (deleted)\n"
            "    fd 1: socket:[4242]\n"
            "    fd 7: ???\n"
            "--\n"
            "open files:\n"
            "    (number of FDs: 4)\n"
            "\n");
}

TEST(ProcRecords, OpenFilesOfAMissingOrEmptyDirectoryCountNone) {
  for (bool empty_dir : {false, true}) {
    proc_fixture tree;
    ASSERT_TRUE(tree.ok());
    if (empty_dir) {
      ASSERT_TRUE(tree.dir(kDir + "/fd"));
    }
    const proc_files files = tree.files(kPid);
    int rc = -1;
    EXPECT_EQ(capture_writer([&files](int fd) { return write_open_files(fd, &files); }, &rc),
              "open files:\n    (number of FDs: 0)\n\n")
        << empty_dir;
    EXPECT_EQ(rc, 0);
  }
}

// Past 1024 descriptors the lines stop and the count goes on.
TEST(ProcRecords, OpenFilesStopAtTheLineLimit) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  for (int i = 0; i < 1030; ++i) ASSERT_TRUE(tree.link(kDir + "/fd/" + std::to_string(i), "/x"));
  const proc_files files = tree.files(kPid);
  int rc = -1;
  std::string text =
      capture_writer([&files](int fd) { return write_open_files(fd, &files); }, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 1024 + 3);
  EXPECT_NE(text.find("    ......\n    (number of FDs: 1030)\n\n"), std::string::npos);
}

TEST(ProcRecords, MemoryInfoFromAFixtureTree) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file("meminfo", "MemTotal:        2048 kB\n\nMemFree:          512 kB\n"));
  ASSERT_TRUE(tree.file(kDir + "/status", ""));  // empty: title and rule only
  // limits missing: left out, title and all.
  ASSERT_TRUE(tree.file(kDir + "/smaps", kSmaps));

  const proc_files files = tree.files(kPid);
  int rc = -1;
  std::string text =
      capture_writer([&files](int fd) { return write_memory_info(fd, &files); }, &rc);
  EXPECT_EQ(rc, 0);
  const std::string head =
      "memory info:\n"
      " System Summary (From: /proc/meminfo)\n"
      "  MemTotal:        2048 kB\n"
      "  MemFree:          512 kB\n"
      "-\n"
      " Process Status (From: /proc/PID/status)\n"
      "-\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // The stack's 8 kB swapped PSS count in its total and in TOTAL; the
  // library's clean pages are its swappable PSS; System is what is neither
  // private nor swapped (24 - 12 - 4).
  EXPECT_EQ(text.substr(head.size()), R"GOLDEN( Process Details (From: /proc/PID/smaps)
                   Pss      Pss   Shared  Private   Shared  Private  SwapPss
                 Total    Clean    Dirty    Dirty    Clean    Clean    Dirty
                ------   ------   ------   ------   ------   ------   ------
  Native Heap        0        0        0        0        0        0        0
  Dalvik Heap        0        0        0        0        0        0        0
        Stack       12        0        0       12        0        0        8
     .so mmap        4        4        0        0        0        4        0
      Unknown        0        0        0        0        0        0        0
        TOTAL       24        4        0       12        0        4        8
-
 Process Dalvik Details (From: /proc/PID/smaps)
-
 Process Summary (From: /proc/PID/smaps)
                       Pss(KB)
                        ------
           Java Heap:        0
         Native Heap:        0
                Code:        4
               Stack:       12
       Private Other:        0
              System:        8
               TOTAL:       24       TOTAL SWAP PSS:        8
-

)GOLDEN");
}

TEST(ProcRecords, MemoryInfoWithoutSmapsIsNoSection) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file("meminfo", "MemTotal: 2048 kB\n"));
  ASSERT_TRUE(tree.file(kDir + "/status", "State:\tS (sleeping)\n"));
  const proc_files files = tree.files(kPid);
  int rc = -1;
  EXPECT_EQ(capture_writer([&files](int fd) { return write_memory_info(fd, &files); }, &rc),
            "");
  EXPECT_EQ(rc, 0);
}

// The socket tables of a leader that has exited come from the live thread.
TEST(ProcRecords, NetworkTablesThroughTheLiveThread) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file(kDir + "/status", "Name:\tapp\nUmask:\t0077\nState:\tZ (zombie)\n"));
  ASSERT_TRUE(tree.file(kDir + "/net/tcp", "stale leader table\n"));
  const std::string thread = kDir + "/task/" + std::to_string(kWorkerTid);
  ASSERT_TRUE(tree.file(thread + "/net/tcp",
                        "  sl  local_address rem_address   st\n"
                        "   0: 0100007F:1F90 00000000:0000 0A\n"));
  ASSERT_TRUE(tree.file(thread + "/net/udp", ""));
  ASSERT_TRUE(tree.file(thread + "/net/unix", "Num       RefCount Protocol Path\n\t\n"));
  proc_files files = tree.files(kPid);
  proc_files_select(&files, kWorkerTid);

  int rc = -1;
  auto write = [&files](int fd) { return write_network_info(fd, &files, 28); };
  EXPECT_EQ(capture_writer(write, &rc),
            "network info:\n"
            " TCP over IPv4 (From: /proc/PID/net/tcp)\n"
            "  sl  local_address rem_address   st\n"
            "  0: 0100007F:1F90 00000000:0000 0A\n"
            "-\n"
            " UDP over IPv4 (From: /proc/PID/net/udp)\n"
            "-\n"
            " UNIX domain (From: /proc/PID/net/unix)\n"
            "  Num       RefCount Protocol Path\n"
            "-\n"
            "\n");
  EXPECT_EQ(rc, 0);
}

// The thread list, the command line and the names come through the gate;
// the crashed thread keeps the registers it was given.
TEST(ProcRecords, ThreadDetailsFromAFixtureTree) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(tree.file(kDir + "/cmdline", std::string("com.example.app\0--flag\0", 23)));
  ASSERT_TRUE(tree.dir(kDir + "/task/" + kDir));
  ASSERT_TRUE(tree.dir(kDir + "/task/" + std::to_string(kWorkerTid)));
  ASSERT_TRUE(tree.file(kDir + "/task/notatid", ""));
  ASSERT_TRUE(tree.file(kDir + "/comm", "main\n"));
  ASSERT_TRUE(tree.file(std::to_string(kWorkerTid) + "/comm", "Render\tThread\n"));

  target_regs regs = {};
  for (int i = 0; i < 9; ++i) regs.r[i] = 0x100u + static_cast<uint32_t>(i);
  target_process* process = nullptr;
  ASSERT_EQ(load_target_process(kPid, kWorkerTid, &regs, nullptr, tree.root().c_str(), &process),
            0);
  EXPECT_EQ(process->thread_count, 2u);
  platform_log_set_quiet(1);
  // The leader is not crashed: its registers are asked of ptrace, which has
  // no such thread, and it shows what /proc tells of it.
  read_thread_details(process);
  platform_log_set_quiet(0);
  EXPECT_STREQ(process->cmdline, "com.example.app");
  target_thread* leader = find_thread(process, kPid);
  target_thread* worker = find_thread(process, kWorkerTid);
  ASSERT_NE(leader, nullptr);
  ASSERT_NE(worker, nullptr);
  EXPECT_STREQ(leader->name, "main");
  EXPECT_STREQ(worker->name, "Render\tThread");
  EXPECT_EQ(leader->state, THREAD_STATE_NO_REGS);
  EXPECT_EQ(worker->state, THREAD_STATE_ATTACHED);
  EXPECT_EQ(memcmp(&worker->regs, &regs, sizeof(regs)), 0);

  // No task directory: status 3's cause, logged.
  platform_log_set_quiet(1);
  EXPECT_EQ(
      load_target_process(kPid + 2, kPid + 2, &regs, nullptr, tree.root().c_str(), &process),
      ENOENT);
  platform_log_set_quiet(0);
}

// A leader that has exited shows its process's files empty: the load
// itself chooses the crashed thread's directory, so the command line and
// the maps read after it are whole, whatever order the caller keeps.
TEST(ProcRecords, LoadReadsAnExitedLeadersFilesThroughTheCrashedThread) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  const std::string worker = kDir + "/task/" + std::to_string(kWorkerTid);
  ASSERT_TRUE(tree.file(kDir + "/status", "Name:\tapp\nState:\tZ (zombie)\n"));
  ASSERT_TRUE(tree.file(kDir + "/cmdline", ""));
  ASSERT_TRUE(tree.file(kDir + "/maps", ""));
  ASSERT_TRUE(tree.dir(kDir + "/task/" + kDir));
  ASSERT_TRUE(tree.file(worker + "/cmdline", std::string("com.example.app\0", 16)));
  ASSERT_TRUE(tree.file(worker + "/maps", "08048000-08049000 r-xp 00000000 08:01 17 /app\n"));

  target_regs regs = {};
  target_process* process = nullptr;
  ASSERT_EQ(load_target_process(kPid, kWorkerTid, &regs, nullptr, tree.root().c_str(), &process),
            0);
  EXPECT_TRUE(proc_files_through_thread(&process->proc));
  platform_log_set_quiet(1);
  read_thread_details(process);
  platform_log_set_quiet(0);
  EXPECT_STREQ(process->cmdline, "com.example.app");
  map_list* maps = nullptr;
  EXPECT_EQ(map_list_load(&process->proc, &maps), 0);
  ASSERT_NE(maps, nullptr);
  ASSERT_NE(maps->first, nullptr);
  EXPECT_STREQ(maps->first->name, "/app");
  map_list_release(maps);

  // A crashed leader keeps its own directory.
  ASSERT_EQ(load_target_process(kPid, kPid, &regs, nullptr, tree.root().c_str(), &process), 0);
  EXPECT_FALSE(proc_files_through_thread(&process->proc));
}

namespace {

size_t open_descriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

}  // namespace

// A load that fails gives back what it built: the exec watch it had opened
// on the crashed thread (here the fixture's TID/mem) is closed again.
TEST(ProcRecords, AFailedLoadClosesItsExecWatch) {
  struct load_case {
    bool task_dir;      // false: the thread list cannot be read
    bool crashed_listed;
    int code;
  };
  const load_case cases[] = {
      {true, true, 0},
      {true, false, ZV_ERR_NOT_FOUND},
      {false, false, ENOENT},
  };
  for (const load_case& c : cases) {
    proc_fixture tree;
    ASSERT_TRUE(tree.ok());
    ASSERT_TRUE(tree.file(std::to_string(kWorkerTid) + "/mem", "address space"));
    if (c.task_dir) {
      ASSERT_TRUE(tree.dir(kDir + "/task/" + kDir));
    }
    if (c.crashed_listed) {
      ASSERT_TRUE(tree.dir(kDir + "/task/" + std::to_string(kWorkerTid)));
    }
    target_regs regs = {};
    target_process* process = nullptr;
    size_t before = open_descriptors();
    platform_log_set_quiet(1);
    int code = load_target_process(kPid, kWorkerTid, &regs, nullptr, tree.root().c_str(), &process);
    platform_log_set_quiet(0);
    EXPECT_EQ(code, c.code);
    if (code == 0) {
      // The watch this fixture opens, kept until the attach.
      ASSERT_NE(process, nullptr);
      EXPECT_GE(process->exec_watch, 0);
      EXPECT_EQ(open_descriptors(), before + 1);
      close(process->exec_watch);
    } else {
      EXPECT_EQ(process, nullptr);
      EXPECT_EQ(open_descriptors(), before) << c.code;
    }
  }
}
