// The sections written from what was read ahead (on the worker pool, and
// without workers on the calling thread) against the same sections read
// when they are written: byte for byte the same, on fixture trees that hold
// the edges of each reader (long and blank lines, record and line limits,
// tables larger than what is kept, missing tables).
#include <signal.h>
#include <stdint.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/worker_pool.h"
#include "dumper/records/file_lines_record.h"
#include "dumper/records/memory_info_record.h"
#include "dumper/records/network_info_record.h"
#include "dumper/records/open_files_record.h"
#include "tests/dumper/records/record_capture.h"
#include "tests/support/proc_fixture.h"
#include "test_files.h"

namespace {

constexpr int32_t kPid = 4194400;  // above any pid_max: no real process
const std::string kDir = std::to_string(kPid);

// A table of n records of the given width, with blank lines, white space
// around records and one record longer than a line piece.
std::string table_text(size_t records, size_t width) {
  std::string text = "  sl  local_address rem_address   st\n";
  for (size_t i = 0; i < records; ++i) {
    text += "   " + std::to_string(i) + ": " + std::string(width, 'a' + i % 26) + " \t\n";
    if (i % 100 == 7) text += "\n   \n";
  }
  text += std::string(1500, 'L') + "\n";
  text += "no newline at the end";
  return text;
}

void build_tree(proc_fixture* tree) {
  ASSERT_TRUE(tree->file(kDir + "/net/tcp", table_text(1030, 60)));   // past its limit
  ASSERT_TRUE(tree->file(kDir + "/net/tcp6", table_text(40, 30)));
  // Larger than what is kept: read again by the section.
  ASSERT_TRUE(tree->file(kDir + "/net/udp", table_text(2000, 200)));
  static_assert(2000 * 200 > NETWORK_TABLE_KEPT_MAX, "the udp table is not kept");
  ASSERT_TRUE(tree->file(kDir + "/net/icmp", ""));
  ASSERT_TRUE(tree->file(kDir + "/net/unix", table_text(300, 10)));  // udp6, icmp6 missing
  for (int fd = 0; fd < 1100; ++fd) {
    ASSERT_TRUE(tree->link(kDir + "/fd/" + std::to_string(fd), "/data/file" + std::to_string(fd)));
  }
  ASSERT_TRUE(tree->file(kDir + "/fd/x", ""));
  ASSERT_TRUE(tree->file("meminfo", "MemTotal: 2048 kB\n"));
  ASSERT_TRUE(tree->file(kDir + "/status", "Name:\tapp\n"));
  ASSERT_TRUE(tree->file(kDir + "/smaps",
                         "08048000-08049000 r-xp 00000000 08:01 1 /system/lib/libc.so\n"
                         "Pss:                   4 kB\nPrivate_Clean:         4 kB\n"
                         "bf000000-bf021000 rw-p 00000000 00:00 0 [stack]\n"
                         "Pss:                  12 kB\nPrivate_Dirty:        12 kB\n"));
}

// Every kept section against its direct writer, on one tree.
void expect_kept_sections_equal(const proc_files& files) {
  int rc = -1;
  for (int32_t api : {24, 29}) {
    SCOPED_TRACE(api);
    std::string direct =
        capture_writer([&](int fd) { return write_network_info(fd, &files, api); }, &rc);
    network_kept network = {};
    start_network_info(&files, api, &network);
    EXPECT_EQ(capture_writer([&](int fd) { return write_network_info_kept(fd, &network); }, &rc),
              direct);
    EXPECT_EQ(rc, 0);
    release_network_info(&network);
  }

  std::string direct = capture_writer([&](int fd) { return write_open_files(fd, &files); }, &rc);
  open_files_kept open_files = {};
  start_open_files(&files, &open_files);
  EXPECT_EQ(capture_writer([&](int fd) { return write_open_files_kept(fd, &open_files); }, &rc),
            direct);
  EXPECT_TRUE(open_files.whole);
  EXPECT_EQ(open_files.count, 1100u);
  release_open_files(&open_files);

  direct = capture_writer([&](int fd) { return write_memory_info(fd, &files); }, &rc);
  ASSERT_NE(direct.find("memory info:"), std::string::npos);
  memory_info_kept memory = {};
  start_memory_info(&files, &memory);
  EXPECT_EQ(capture_writer([&](int fd) { return write_memory_info_kept(fd, &memory); }, &rc),
            direct);
  release_memory_info(&memory);
}

TEST(RecordPrefetch, KeptSectionsEqualTheDirectOnesWithAndWithoutWorkers) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  build_tree(&tree);
  const proc_files files = tree.files(kPid);
  // Without workers the reading happens on start, here.
  ASSERT_EQ(worker_pool_size(), 0u);
  {
    SCOPED_TRACE("no workers");
    expect_kept_sections_equal(files);
  }
  sigset_t faults;
  sigemptyset(&faults);
  ASSERT_EQ(worker_pool_start(2, &faults, 65536), 2u);
  {
    SCOPED_TRACE("two workers");
    expect_kept_sections_equal(files);
  }
}

// A descriptor list longer than what is kept is listed again by the
// section, and a missing smaps still gives no section.
TEST(RecordPrefetch, WhatIsNotKeptIsReadAsTheSectionReadsIt) {
  proc_fixture tree;
  ASSERT_TRUE(tree.ok());
  const std::string long_target = "/data/" + std::string(400, 'p');
  for (int fd = 0; fd < 400; ++fd) {
    ASSERT_TRUE(tree.link(kDir + "/fd/" + std::to_string(fd), long_target));
  }
  static_assert(400 * 400 > OPEN_FILES_KEPT_MAX, "the list is not kept");
  const proc_files files = tree.files(kPid);
  int rc = -1;
  open_files_kept open_files = {};
  start_open_files(&files, &open_files);
  std::string kept =
      capture_writer([&](int fd) { return write_open_files_kept(fd, &open_files); }, &rc);
  EXPECT_FALSE(open_files.whole);
  EXPECT_EQ(kept, capture_writer([&](int fd) { return write_open_files(fd, &files); }, &rc));
  EXPECT_NE(kept.find("(number of FDs: 400)"), std::string::npos);
  release_open_files(&open_files);

  memory_info_kept memory = {};
  start_memory_info(&files, &memory);
  EXPECT_EQ(capture_writer([&](int fd) { return write_memory_info_kept(fd, &memory); }, &rc), "");
  release_memory_info(&memory);
}

// The records of a text already read are those fgets would give the
// file's reader: a table of texts through both.
TEST(RecordPrefetch, TextRecordsEqualTheFileReader) {
  const std::string texts[] = {
      "", "\n\n", "one", "  a \n\tb\t\n", std::string(511, 'x') + "\n", std::string(512, 'y'),
      std::string(2000, 'z') + "\nend\n", std::string("nul\0inside\nnext\n", 16), table_text(30, 5),
  };
  for (size_t limit : {0u, 1u, 3u}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(text.substr(0, 20) + " limit " + std::to_string(limit));
      std::string path;
      int file = make_temp_file("zv_lines_", &path);
      ASSERT_GE(file, 0);
      ASSERT_EQ(write(file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(file);
      int rc = -1;
      std::string direct = capture_writer(
          [&](int fd) { return write_file_lines(fd, path.c_str(), " T\n", limit); }, &rc);
      unlink(path.c_str());
      EXPECT_EQ(capture_writer([&](int fd) {
                  return write_file_lines_text(fd, text.data(), text.size(), " T\n", limit);
                }, &rc),
                direct);
    }
  }
}

}  // namespace
