// The build-id line of a library against readelf -n (build id), stat (size),
// date (local time in zones east and west of UTC) and md5sum; the paths
// that are hashed; the failing steps; a line too long for its buffer.
#include "dumper/records/file_identity.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common/error.h"
#include "dumper/maps/map_elf.h"
#include "dumper/maps/map_list.h"
#include "fake_memory.h"
#include "maps_identity.h"
#include "test_files.h"
#include "run_command.h"

namespace {

// The images here come from files: the process memory stays empty.
fake_memory g_memory;

// 2020-01-01T21:34:05.678Z
const time_t kModified = 1577914445;
const long kModifiedNs = 678000000;

std::string command_output(const std::string& command) {
  std::string out = run_shell(command);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class FileIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("zvid_");
    maps_ = map_list_create();
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
  }
  void TearDown() override {
    map_list_release(maps_);
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    command_output("rm -rf " + dir_);
  }

  // A copy of a fixture library in the temporary directory, with the test's
  // modification time.
  std::string copy_fixture(const char* fixture, const char* name) {
    std::string path = dir_ + "/" + name;
    EXPECT_EQ(system(("cp " + std::string(ZV_ID_DIR) + "/" + fixture + " " + path).c_str()), 0);
    struct timespec times[2] = {{kModified, kModifiedNs}, {kModified, kModifiedNs}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  // An entry of the test's own map list for path (its ELF opens from the
  // file; the range is irrelevant for that).
  map_entry* entry_for(const std::string& path) {
    return entry_named(path, path);
  }

  // The same for a mapping of the file now at `file`, named `name`.
  map_entry* entry_named(const std::string& name, const std::string& file) {
    std::string text = "1000-2000 r-xp 00000000 " + maps_file_identity(file) + " " + name;
    EXPECT_EQ(map_list_add_line(maps_, text.c_str()), 0);
    return maps_->last;
  }

  // The line's facts as the build-id section gathers them: the build id
  // from the entry's image (opened now when nobody has yet), the file
  // compared with the one the entry maps.
  const file_identity* gathered(const std::string& path, map_entry* entry, int want_md5) {
    const uint8_t* build_id = nullptr;
    uint32_t build_id_size = 0;
    mapped_file mapped{};
    if (entry != nullptr) {
      map_elf* elf = map_entry_open_image(entry, g_memory.reader());
      if (elf != nullptr) build_id_size = map_elf_build_id(elf, &build_id);
      mapped = mapped_file{entry->device, entry->inode};
    }
    path_ = path;
    gather_file_identity(path_.c_str(), entry != nullptr ? &mapped : nullptr, build_id,
                         build_id_size, want_md5, &identity_);
    return &identity_;
  }

  // The text write_file_identity_line writes, and its result.
  std::string line(const std::string& path, map_entry* entry, int want_md5, int* rc = nullptr) {
    int result = -1;
    const file_identity* identity = gathered(path, entry, want_md5);
    std::string text = capture_writer(
        [&](int fd) { return write_file_identity_line(fd, identity); }, &result);
    if (rc != nullptr) *rc = result;
    EXPECT_EQ(result, 0);
    return text;
  }

  static void set_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

  // The tools' view of a file's identity.
  static std::string readelf_build_id(const std::string& path) {
    return command_output("readelf -n " + path + " | sed -n 's/.*Build ID: //p'");
  }
  static std::string local_time(const char* tz) {
    std::string t = command_output(std::string("TZ=") + tz + " date -d @" +
                                   std::to_string(kModified) + " +%Y-%m-%dT%H:%M:%S%z");
    return t.substr(0, 19) + ".678" + t.substr(19);
  }

  std::string dir_;
  std::string path_;
  file_identity identity_{};
  map_list* maps_ = nullptr;
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(FileIdentityTest, LineAgreesWithReadelfStatDateAndMd5sum) {
  std::string path = copy_fixture("libzvid.so", "libzvid.so");
  std::string build_id = readelf_build_id(path);
  ASSERT_EQ(build_id.size(), 40u);
  std::string size = command_output("stat -c %s " + path);
  std::string md5 = command_output("md5sum " + path + " | cut -c1-32");
  ASSERT_EQ(md5.size(), 32u);
  for (const char* tz : {"IST-5:30", "XST+5:30", "UTC0"}) {
    SCOPED_TRACE(tz);
    set_zone(tz);
    std::string prefix = "    " + path + " (BuildId: " + build_id + ". FileSize: " + size +
                         ". LastModified: " + local_time(tz);
    EXPECT_EQ(line(path, entry_for(path), 1), prefix + ". MD5: " + md5 + ")\n");
    EXPECT_EQ(line(path, entry_for(path), 0), prefix + ")\n");
  }
  // The zones' texts as the format itself gives them.
  set_zone("IST-5:30");
  EXPECT_NE(line(path, nullptr, 0).find("LastModified: 2020-01-02T03:04:05.678+0530)"),
            std::string::npos);
  set_zone("XST+5:30");
  EXPECT_NE(line(path, nullptr, 0).find("LastModified: 2020-01-01T16:04:05.678-0530)"),
            std::string::npos);
}

TEST_F(FileIdentityTest, BuildIdsUpTo64BytesArePrinted) {
  std::string p64 = copy_fixture("libzvid64.so", "libzvid64.so");
  std::string p65 = copy_fixture("libzvid65.so", "libzvid65.so");
  std::string l64 = line(p64, entry_for(p64), 0);
  EXPECT_EQ(l64.substr(0, l64.find('.', p64.size() + 4)),
            "    " + p64 + " (BuildId: " + ZV_ID_64);
  EXPECT_EQ(line(p65, entry_for(p65), 0).find("    " + p65 + " (BuildId: unknown. FileSize: "),
            0u);
  // Without an entry, or with one that has no ELF.
  std::string text = dir_ + "/notes.txt";
  ASSERT_EQ(system(("echo hello > " + text).c_str()), 0);
  EXPECT_EQ(line(text, entry_for(text), 0).find("    " + text + " (BuildId: unknown. FileSize: 6."),
            0u);
  EXPECT_EQ(line(text, nullptr, 0).find("    " + text + " (BuildId: unknown. FileSize: 6."), 0u);
}

TEST_F(FileIdentityTest, OnlyNonEmptyLibrariesAndSystemProgramsAreHashed) {
  struct Case {
    const char* path;
    bool hashed;
  } cases[] = {
      {"/system/lib/libc.so", true},   {"/system/bin/app_process", true},
      {"/system/bin/x", true},         {"/system/bin/", false},
      {"/system/lib/libc.so.1", false}, {"/data/app/base.apk", false},
      {"a.so", true},                  {".so", false},
      {"so", false},                   {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(file_identity_path_is_hashed(c.path), c.hashed) << c.path;

  std::string apk = copy_fixture("libzvid.so", "base.apk");
  EXPECT_EQ(line(apk, entry_for(apk), 1).find(". MD5: "), std::string::npos);
  std::string empty = dir_ + "/libempty.so";
  ASSERT_EQ(system(("touch " + empty).c_str()), 0);
  std::string l = line(empty, entry_for(empty), 1);
  EXPECT_NE(l.find(" (BuildId: unknown. FileSize: 0. LastModified: "), std::string::npos) << l;
  EXPECT_EQ(l.find(". MD5: "), std::string::npos);
}

// A file of 2 GiB or more (a library's bytes, then a hole) opens and
// stats with 64-bit sizes; its build id comes from the file (the process
// memory here is empty) and its size is whole.
TEST_F(FileIdentityTest, AFileOfTwoGibibytesHasItsBuildIdAndWholeSize) {
  std::string path = copy_fixture("libzvid.so", "libzvbig.so");
  std::string build_id = readelf_build_id(path);
  const off_t size = (off_t{2} << 30) + 4096;
  ASSERT_EQ(truncate(path.c_str(), size), 0);
  struct timespec times[2] = {{kModified, kModifiedNs}, {kModified, kModifiedNs}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  set_zone("UTC0");
  EXPECT_EQ(line(path, entry_for(path), 0), "    " + path + " (BuildId: " + build_id +
                                                ". FileSize: " + std::to_string(size) +
                                                ". LastModified: " + local_time("UTC0") + ")\n");
  unlink(path.c_str());
}

TEST_F(FileIdentityTest, FailingStepsEndTheLine) {
  std::string gone = dir_ + "/libgone.so";
  std::string open_tail =
      std::string(". OPEN error: errno = 2, errmsg = ") + strerror(ENOENT) + ")\n";
  EXPECT_EQ(line(gone, nullptr, 1), "    " + gone + " (BuildId: unknown" + open_tail);

  // The build id comes from the ELF opened before the file went away.
  std::string lib = copy_fixture("libzvid.so", "libdeleted.so");
  std::string build_id = readelf_build_id(lib);
  map_entry* entry = entry_for(lib);
  ASSERT_NE(map_entry_open_image(entry, g_memory.reader()), nullptr);
  ASSERT_EQ(unlink(lib.c_str()), 0);
  EXPECT_EQ(line(lib, entry, 1), "    " + lib + " (BuildId: " + build_id + open_tail);

  // A directory opens and has a size and a time, but only a regular file
  // is digested.
  std::string dir = dir_ + "/dir.so";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  std::string l = line(dir, nullptr, 1);
  EXPECT_NE(l.find(". FileSize: " + std::to_string(static_cast<int32_t>(st.st_size)) +
                   ". LastModified: "),
            std::string::npos)
      << l;
  EXPECT_EQ(l.find(". MD5: "), std::string::npos) << l;
  EXPECT_EQ(l.find(" error: "), std::string::npos) << l;
}

// A FIFO in place of a library (the crashed process names the path): the
// open must not wait for a writer, and the FIFO is not digested.
TEST_F(FileIdentityTest, FifoAtTheLibraryPathDoesNotBlock) {
  std::string fifo = dir_ + "/libfifo.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::string l = line(fifo, entry_for(fifo), 1);
  clock_gettime(CLOCK_MONOTONIC, &end);
  EXPECT_LT(end.tv_sec - start.tv_sec, 2);
  EXPECT_NE(l.find(" (BuildId: unknown. FileSize: 0. LastModified: "), std::string::npos) << l;
  EXPECT_EQ(l.find(". MD5: "), std::string::npos) << l;
}

// A file that delivers fewer bytes than its size (as one cut short while
// it is hashed does) ends its line with the read step; where a mapping of
// it would have faulted, the report goes on. A sysfs attribute claims a
// page and holds a few bytes.
TEST_F(FileIdentityTest, AFileShorterThanItsSizeEndsTheLineWithReadError) {
  const char* attribute = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st;
  if (stat(attribute, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 64) {
    GTEST_SKIP() << "no sysfs attribute larger than its contents here";
  }
  std::string lib = dir_ + "/libshrunk.so";
  ASSERT_EQ(symlink(attribute, lib.c_str()), 0);
  std::string l = line(lib, nullptr, 1);
  std::string tail = std::string(". READ error: errno = ") + std::to_string(ENODATA) +
                     ", errmsg = " + strerror(ENODATA) + ")\n";
  ASSERT_GT(l.size(), tail.size()) << l;
  EXPECT_EQ(l.substr(l.size() - tail.size()), tail) << l;
  EXPECT_NE(l.find(". FileSize: " + std::to_string(st.st_size) + ". LastModified: "),
            std::string::npos)
      << l;
  EXPECT_EQ(l.find(". MD5: "), std::string::npos);
}

// A path as long as a maps line can hold is written whole, escaped, and
// the line still ends with its step and newline.
TEST_F(FileIdentityTest, LongPathsAreWholeAndWriteFailuresReturned) {
  std::string path = "/" + std::string(MAP_NAME_MAX - 10, 'a') + "\n.so";
  std::string l = line(path, nullptr, 1);
  EXPECT_EQ(l, "    /" + std::string(MAP_NAME_MAX - 10, 'a') + "\\n.so (BuildId: unknown. OPEN error: errno = " +
                   std::to_string(ENAMETOOLONG) + ", errmsg = " + strerror(ENAMETOOLONG) + ")\n");
  EXPECT_EQ(write_file_identity_line(-1, gathered(path, nullptr, 1)), ZV_ERR_INVALID);
}

// A file at the name that is not the mapped one (the library replaced by
// another, or a copy put at "NAME (deleted)") gets the line of a gone
// file: no size, time or digest of the stranger (md5sum tells them
// apart); the build id is still the mapped image's, and never the
// stranger's.
TEST_F(FileIdentityTest, AnotherFileAtTheNameIsNotDescribed) {
  std::string open_tail =
      std::string(". OPEN error: errno = 2, errmsg = ") + strerror(ENOENT) + ")\n";
  struct Case {
    const char* what;
    bool deleted_name;  // the mapping's name ends in " (deleted)"
  } cases[] = {{"replaced by rename", false}, {"a copy at NAME (deleted)", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string lib = copy_fixture("libzvid.so", c.deleted_name ? "libgone.so" : "libreplaced.so");
    std::string build_id = readelf_build_id(lib);
    std::string name = c.deleted_name ? lib + " (deleted)" : lib;
    map_entry* entry = entry_named(name, lib);
    // Opened from the file while it was in place; a deleted one's image
    // would come from the process, which this test does not have.
    if (c.deleted_name) {
      build_id = "unknown";
    } else {
      ASSERT_NE(map_entry_open_image(entry, g_memory.reader()), nullptr);
    }
    std::string stranger = copy_fixture("libzvid64.so", "stranger.so");
    if (c.deleted_name) {
      ASSERT_EQ(unlink(lib.c_str()), 0);
    }
    ASSERT_EQ(rename(stranger.c_str(), name.c_str()), 0);
    std::string md5 = command_output("md5sum '" + name + "' | cut -c1-32");
    ASSERT_EQ(md5.size(), 32u);
    std::string l = line(name, entry, 1);
    EXPECT_EQ(l, "    " + name + " (BuildId: " + build_id + open_tail);
    EXPECT_EQ(l.find(md5), std::string::npos);
    // The same file described as what it is, when it is the mapped one
    // (digested only under a library's name).
    std::string own = line(name, entry_for(name), 1);
    EXPECT_EQ(own.find(" error: "), std::string::npos) << own;
    if (!c.deleted_name) {
      EXPECT_NE(own.find(". MD5: " + md5 + ")"), std::string::npos) << own;
    }
  }
}

}  // namespace

namespace {

// The line's text over literal gathered facts: nothing but the data decides
// it (no file, no zone).
file_identity literal_identity(const char* path) {
  file_identity id{};
  id.path = path;
  return id;
}

struct tm literal_time(long gmtoff) {
  struct tm tm{};
  tm.tm_year = 120;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_gmtoff = gmtoff;
  return tm;
}

std::string written_line(const file_identity& id) {
  FILE* out = tmpfile();
  EXPECT_EQ(write_file_identity_line(fileno(out), &id), 0);
  std::string text;
  rewind(out);
  int c;
  while ((c = fgetc(out)) != EOF) text.push_back(static_cast<char>(c));
  fclose(out);
  return text;
}

TEST(FileIdentityText, LinesFromLiteralFacts) {
  const std::string enoent = strerror(ENOENT);
  const std::string enodata = strerror(ENODATA);
  const std::string eacces = strerror(EACCES);

  file_identity whole = literal_identity("/system/lib/libc.so");
  whole.build_id_size = 4;
  memcpy(whole.build_id, "\x01\xab\x00\xff", 4);
  whole.examined = 1;
  whole.size = int64_t{3} << 30;
  whole.time_known = 1;
  whole.modified = literal_time(19800);
  whole.millisecond = 678;
  whole.has_md5 = 1;
  for (int i = 0; i < MD5_DIGEST_SIZE; i++) whole.md5[i] = static_cast<uint8_t>(i * 17);

  file_identity no_md5 = whole;
  no_md5.has_md5 = 0;
  no_md5.modified = literal_time(-1800);
  no_md5.millisecond = 5;

  file_identity gone = literal_identity("/data/app/lib\x1b[31m.so");
  gone.failed_step = FILE_IDENTITY_OPEN;
  gone.error = ENOENT;

  file_identity unstatable = literal_identity("/x.so");
  unstatable.failed_step = FILE_IDENTITY_FSTAT;
  unstatable.error = EACCES;

  file_identity short_read = literal_identity("/x.so");
  short_read.examined = 1;
  short_read.size = 4096;
  short_read.time_known = 0;
  short_read.failed_step = FILE_IDENTITY_READ;
  short_read.error = ENODATA;

  file_identity long_id = literal_identity("/y.so");
  long_id.build_id_size = ELF_BUILD_ID_MAX;
  memset(long_id.build_id, 0xee, ELF_BUILD_ID_MAX);
  long_id.examined = 1;
  long_id.time_known = 1;
  long_id.modified = literal_time(0);

  struct Case {
    const char* why;
    const file_identity* id;
    std::string line;
  } cases[] = {
      {"every part", &whole,
       "    /system/lib/libc.so (BuildId: 01ab00ff. FileSize: 3221225472. LastModified: "
       "2020-01-02T03:04:05.678+0530. MD5: 00112233445566778899aabbccddeeff)\n"},
      {"west of UTC, no digest", &no_md5,
       "    /system/lib/libc.so (BuildId: 01ab00ff. FileSize: 3221225472. LastModified: "
       "2020-01-02T03:04:05.005-0030)\n"},
      {"gone, the path escaped", &gone,
       "    /data/app/lib\\x1b[31m.so (BuildId: unknown. OPEN error: errno = 2, errmsg = " +
           enoent + ")\n"},
      {"no fstat", &unstatable,
       "    /x.so (BuildId: unknown. FSTAT error: errno = " + std::to_string(EACCES) +
           ", errmsg = " + eacces + ")\n"},
      {"cut short while digested, time without a local form", &short_read,
       "    /x.so (BuildId: unknown. FileSize: 4096. LastModified: unknown. READ error: errno = " +
           std::to_string(ENODATA) + ", errmsg = " + enodata + ")\n"},
      {"the longest build id", &long_id,
       "    /y.so (BuildId: " + std::string(2 * ELF_BUILD_ID_MAX, 'e') +
           ". FileSize: 0. LastModified: 2020-01-02T03:04:05.000+0000)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(written_line(*c.id), c.line) << c.why;
}

}  // namespace
