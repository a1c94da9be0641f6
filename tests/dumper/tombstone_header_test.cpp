// The header block, byte for byte: zone suffixes, milliseconds, the root
// flag, empty strings and the cut of a long value within its line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "dumper/dump_request.h"
#include "dumper/tombstone_header.h"
#include "test_files.h"

namespace {

// A request whose string pointers lead into its own storage array. A copied object would still
// point into the original's storage, so each test builds its own and changes strings through
// set(), which takes the pointer again after the assignment may have moved the text.
struct header_request {
  dump_request request;
  std::string storage[DUMP_REQUEST_STRING_COUNT];

  header_request() {
    memset(&request, 0, sizeof(request));
    const char* defaults[] = {"/t", "os 1", "kernel 2", "x86", "maker", "brand", "model",
                              "fp", "app.id", "9.9"};
    for (int i = 0; i < 10; i++) set(i, defaults[i]);
    request.record.api_level = 29;
  }
  void set(int index, const std::string& text) {
    storage[index] = text;
    request.strings[index] = const_cast<char*>(storage[index].c_str());
  }
};

std::string render(const dump_request& request) {
  // Starts as a failure, so a capture that never stores the writer's result is reported too.
  int rc = -1;
  std::string out = capture_writer([&](int fd) { return write_tombstone_header(fd, &request); }, &rc);
  EXPECT_EQ(rc, 0);
  return out;
}

// Returns the text from the first match of key up to, not including, the newline. Without a
// newline end is npos, and substr then runs to the end of the text.
std::string line_of(const std::string& text, const std::string& key) {
  size_t at = text.find(key);
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at);
  return text.substr(at, end - at);
}

}  // namespace

TEST(TombstoneHeader, WholeBlockByteForByte) {
  // A prefix with no files under it keeps the Rooted line at 'No' whatever the host has installed.
  device_rooted_reset_for_test("/nonexistent-root-prefix");
  header_request r;
  r.request.record.start_time_us = 1500000000123456LL;  // 2017-07-14T02:40:00.123456Z
  r.request.record.crash_time_us = 1500000061999999LL;
  r.request.record.utc_offset_sec = 28800;
  EXPECT_EQ(render(r.request),
            "*** *** *** *** *** *** *** *** *** *** *** *** *** *** *** ***\n"
            "Tombstone maker: 'zvCrash 3.1.0'\n"
            "Crash type: 'native'\n"
            "Start time: '2017-07-14T10:40:00.123+0800'\n"
            "Crash time: '2017-07-14T10:41:01.999+0800'\n"
            "App ID: 'app.id'\n"
            "App version: '9.9'\n"
            "Rooted: 'No'\n"
            "API level: '29'\n"
            "OS version: 'os 1'\n"
            "Kernel version: 'kernel 2'\n"
            "ABI list: 'x86'\n"
            "Manufacturer: 'maker'\n"
            "Brand: 'brand'\n"
            "Model: 'model'\n"
            "Build fingerprint: 'fp'\n"
            "ABI: '" TOMBSTONE_ABI_NAME "'\n");
}

TEST(TombstoneHeader, ZoneSuffixAndMilliseconds) {
  // Local time is the UTC time plus the offset, and microseconds are cut, not rounded: -12600 s is
  // -03:30, so 02:40 becomes 23:10 of the day before, and 999 us prints as .000. The last case
  // puts local time before the epoch.
  struct {
    int32_t offset;
    int64_t us;
    const char* line;
  } cases[] = {
      {0, 1500000000123456LL, "Crash time: '2017-07-14T02:40:00.123+0000'"},
      {-12600, 1500000000000999LL, "Crash time: '2017-07-13T23:10:00.000-0330'"},
      {19800, 1500000000999999LL, "Crash time: '2017-07-14T08:10:00.999+0530'"},
      {-3600, 0, "Crash time: '1969-12-31T23:00:00.000-0100'"},
  };
  for (const auto& c : cases) {
    header_request r;
    r.request.record.utc_offset_sec = c.offset;
    r.request.record.crash_time_us = c.us;
    EXPECT_EQ(line_of(render(r.request), "Crash time:"), c.line);
  }
}

TEST(TombstoneHeader, RootFlagFromSuPathsIsCached) {
  std::string dir = make_temp_dir("zv_root_");
  device_rooted_reset_for_test(dir.c_str());
  EXPECT_EQ(device_is_rooted(), 0);
  std::string su_dir = std::string(dir) + "/su/bin";
  ASSERT_EQ(system(("mkdir -p " + su_dir + " && touch " + su_dir + "/su").c_str()), 0);
  EXPECT_EQ(device_is_rooted(), 0);  // cached: the file system is not asked again
  // Drops the cached 0, so the next call looks under dir again and finds su/bin/su.
  device_rooted_reset_for_test(dir.c_str());
  EXPECT_EQ(device_is_rooted(), 1);
  header_request r;
  EXPECT_EQ(line_of(render(r.request), "Rooted:"), "Rooted: 'Yes'");
  // The cached 'Yes' would otherwise carry over into later tests of the same process.
  device_rooted_reset_for_test("/nonexistent-root-prefix");
  system((std::string("rm -rf ") + dir).c_str());
}

TEST(TombstoneHeader, EmptyStringsAndTheCutWithinTheLine) {
  header_request r;
  r.set(REQ_MODEL, std::string("\0", 1));  // a string of length 1 holding NUL
  EXPECT_EQ(line_of(render(r.request), "Model:"), "Model: ''");

  // A value too long for its line is cut there; the line keeps its closing
  // quote and newline, and the lines after it follow.
  r.set(REQ_BUILD_FINGERPRINT, std::string(2000, 'f'));
  std::string text = render(r.request);
  // The 22 bytes are the 20 of the key, blank and opening quote, plus the closing quote and the
  // newline. That leaves 1001 of the 2000 characters in a line of 1023 bytes.
  std::string cut = "Build fingerprint: '" + std::string(1023 - 22, 'f') + "'";
  EXPECT_EQ(line_of(text, "Build fingerprint:"), cut);
  const std::string abi_line = "ABI: '" TOMBSTONE_ABI_NAME "'\n";
  EXPECT_EQ(text.substr(text.size() - abi_line.size()), abi_line);
}
