/*
 * Runs the writers behind two sections of text and compares what they put on a descriptor with the
 * exact text expected. write_file_lines gets temporary files built for each case, so its trimming,
 * splitting and cutting are checked byte for byte. write_network_info reads live socket tables
 * under /proc, so a test first opens sockets that the fixture keeps until TearDown, then captures
 * the text, splits it into tables and looks for its own sockets. Other tests pin what is written
 * when tables are withheld by API level or cannot be read.
 */
#include "dumper/records/network_info_record.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dumper/records/file_lines_record.h"
#include "tests/dumper/records/record_capture.h"
#include "tests/support/proc_fixture.h"

namespace {

// Returns the path of a new file holding the text, or an empty string on failure; a short write
// counts as failure. The caller unlinks the file.
std::string write_temp_file(const std::string& text) {
  std::string path;
  int fd = make_temp_file("zvfl", &path);
  if (fd < 0) return "";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  close(fd);
  return path;
}

// The two leading spaces equal the indent the writer puts before a trimmed record, so the same
// text serves as input and as expected output.
std::string numbered_lines(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) text += "  line " + std::to_string(i) + "\n";
  return text;
}

TEST(FileLinesRecordTest, CopiesTrimmedRecordsUpToTheLimit) {
  // 600 characters exceed one record of 511, so the line comes out as two records, of 511 and 89
  // characters.
  const std::string long_record(600, 'y');
  const struct {
    const char* what;
    std::string content;
    // Counts records, not bytes; 0 means no limit.
    size_t limit;
    std::string expected_body;
  } cases[] = {
      {"only a heading line", "sl  local_address rem_address\n", 1024,
       "  sl  local_address rem_address\n"},
      {"white space around and blank lines", "\t a  b \n\n   \n c\r\n", 0, "  a  b\n  c\n"},
      {"exactly at the limit", numbered_lines(1, 3), 3, "  line 1\n  line 2\n  line 3\n"},
      {"past the limit", numbered_lines(1, 5), 3,
       "  line 1\n  line 2\n  line 3\n  ......\n  (number of records: 5)\n"},
      {"no limit", numbered_lines(1, 5), 0, "  line 1\n  line 2\n  line 3\n  line 4\n  line 5\n"},
      {"a long line is read in records of 511 bytes", long_record + "\n", 0,
       "  " + long_record.substr(0, 511) + "\n  " + long_record.substr(511) + "\n"},
      {"an empty file", "", 10, ""},
  };
  for (const auto& c : cases) {
    std::string path = write_temp_file(c.content);
    ASSERT_FALSE(path.empty());
    int result = -1;
    std::string text = capture_writer(
        [&](int fd) { return write_file_lines(fd, path.c_str(), " Title\n", c.limit); }, &result);
    unlink(path.c_str());
    EXPECT_EQ(result, 0) << c.what;
    // The title and the closing "-" line frame every case, even the empty file, which gives "
    // Title\n-\n".
    EXPECT_EQ(text, " Title\n" + c.expected_body + "-\n") << c.what;
  }
}

// Records past the limit are still counted: six of the 1030 are not copied, yet the last line
// reports 1030.
TEST(FileLinesRecordTest, A1030RecordTableIsCutAt1024) {
  std::string path = write_temp_file(numbered_lines(1, 1030));
  int result = -1;
  std::string text = capture_writer(
      [&](int fd) { return write_file_lines(fd, path.c_str(), "T\n", 1024); }, &result);
  unlink(path.c_str());
  EXPECT_EQ(result, 0);
  std::string expected = "T\n";
  for (int i = 1; i <= 1024; ++i) expected += "  line " + std::to_string(i) + "\n";
  EXPECT_EQ(text, expected + "  ......\n  (number of records: 1030)\n-\n");
}

// A file that cannot be opened is no error, but unlike an empty one it leaves neither title nor
// "-".
TEST(FileLinesRecordTest, AMissingFileWritesNothing) {
  int result = -1;
  std::string text = capture_writer(
      [&](int fd) { return write_file_lines(fd, "/proc/self/no-such-table", "T\n", 0); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(text, "");
}

// The sections of one network info text: title -> its record lines.
struct table_copy {
  std::string title;
  // Kept with their indent; the "......" marker and the count line land here too when a table is
  // cut.
  std::vector<std::string> records;
};

// Splits the text into tables; false when a table is not closed by "-".
bool split_tables(const std::string& text, std::vector<table_copy>* tables) {
  size_t position = 0;
  // Takes only lines ended by a newline. An unfinished last line leaves position short of the end,
  // so the final check fails.
  auto next_line = [&](std::string* line) {
    size_t end = text.find('\n', position);
    if (end == std::string::npos) return false;
    *line = text.substr(position, end - position);
    position = end + 1;
    return true;
  };
  std::string line;
  if (!next_line(&line) || line != "network info:") return false;
  while (next_line(&line) && !line.empty()) {
    // The title is copied here because the inner loop reuses line for the records.
    table_copy table{line, {}};
    while (next_line(&line) && line != "-") table.records.push_back(line);
    // The inner loop also stops when the text runs out, and then line is not "-".
    if (line != "-") return false;
    tables->push_back(table);
  }
  return position == text.size();
}

// The order the tables must appear in; a test below relies on it by taking tcp at index 0, udp at
// 2 and unix last.
const char* const kTableNames[] = {"tcp", "tcp6", "udp", "udp6", "icmp", "icmp6", "unix"};

class NetworkInfoRecordTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : sockets_) close(fd);
  }
  // A listening IPv4 socket of the given type on 127.0.0.1; its port.
  int open_inet(int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    // Stored before bind and listen, so TearDown closes the socket even when a later step fails.
    sockets_.push_back(fd);
    // The port stays zero, which makes the kernel pick a free one; getsockname then reads it back.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return -1;
    if (type == SOCK_STREAM && listen(fd, 1) != 0) return -1;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
  }
  std::vector<int> sockets_;
};

bool has_record_with(const table_copy& table, const std::string& part) {
  for (const std::string& record : table.records) {
    if (record.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(NetworkInfoRecordTest, CopiesTheSocketTablesOfTheProcess) {
  int tcp_port = open_inet(SOCK_STREAM);
  int udp_port = open_inet(SOCK_DGRAM);
  ASSERT_GT(tcp_port, 0);
  ASSERT_GT(udp_port, 0);
  // An abstract UNIX name keeps the file system clean.
  std::string unix_name = "zvnet-test-" + std::to_string(getpid());
  int unix_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(unix_fd, 0);
  sockets_.push_back(unix_fd);
  sockaddr_un unix_address = {};
  unix_address.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which is what makes the name abstract.
  memcpy(unix_address.sun_path + 1, unix_name.data(), unix_name.size());
  // An abstract name is delimited by this length, not by a terminator: the zero byte and the name
  // count, nothing after them.
  socklen_t unix_length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + unix_name.size());
  ASSERT_EQ(bind(unix_fd, reinterpret_cast<sockaddr*>(&unix_address), unix_length), 0);
  ASSERT_EQ(listen(unix_fd, 1), 0);

  int result = -1;
  const proc_files files = live_proc(getpid());
  std::string text =
      capture_writer([&](int fd) { return write_network_info(fd, &files, 28); }, &result);
  EXPECT_EQ(result, 0);
  std::vector<table_copy> tables;
  ASSERT_TRUE(split_tables(text, &tables)) << text;

  // Every table this kernel has, in order; the titles name the path with
  // "PID" in it.
  size_t index = 0;
  for (const char* name : kTableNames) {
    std::string path = "/proc/self/net/" + std::string(name);
    // A table this kernel lacks must be absent from the text, so index does not advance for it.
    if (access(path.c_str(), R_OK) != 0) continue;
    ASSERT_LT(index, tables.size()) << name;
    std::string suffix = "(From: /proc/PID/net/" + std::string(name) + ")";
    const std::string& title = tables[index].title;
    EXPECT_EQ(title.substr(title.size() - suffix.size()), suffix);
    EXPECT_FALSE(tables[index].records.empty()) << "the heading line is a record";
    ++index;
  }
  // No table may follow the expected ones.
  ASSERT_EQ(index, tables.size());
  EXPECT_EQ(tables[0].title, " TCP over IPv4 (From: /proc/PID/net/tcp)");
  EXPECT_EQ(tables[0].records[0].substr(0, 4), "  sl") << "leading white space trimmed";

  char local[32];
  snprintf(local, sizeof(local), "0100007F:%04X 00000000:0000 0A", tcp_port);
  EXPECT_TRUE(has_record_with(tables[0], local)) << "listening TCP socket";
  snprintf(local, sizeof(local), "0100007F:%04X", udp_port);
  EXPECT_TRUE(has_record_with(tables[2], local)) << "bound UDP socket";
  // The kernel shows the leading zero byte of an abstract name as "@".
  EXPECT_TRUE(has_record_with(tables.back(), "@" + unix_name)) << "listening UNIX socket";
}

TEST_F(NetworkInfoRecordTest, MoreThan1023SocketsAreCutWithTheFullCount) {
  struct rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2048) {
    // The hard limit is raised only when it is below 2048, which needs privilege; without it the
    // test is skipped.
    rlimit raised = {2048, limit.rlim_max < 2048 ? 2048 : limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot open 1100 sockets";
  }
  for (int i = 0; i < 1100; ++i) ASSERT_GT(open_inet(SOCK_STREAM), 0) << i;

  int result = -1;
  const proc_files files = live_proc(getpid());
  std::string text =
      capture_writer([&](int fd) { return write_network_info(fd, &files, 28); }, &result);
  // Restores the old limit for later tests; sockets already open stay usable.
  setrlimit(RLIMIT_NOFILE, &limit);
  EXPECT_EQ(result, 0);
  std::vector<table_copy> tables;
  ASSERT_TRUE(split_tables(text, &tables));
  const std::vector<std::string>& tcp = tables.at(0).records;
  // The heading line and 1023 sockets, the marker and the count of all
  // records, the heading line included.
  ASSERT_EQ(tcp.size(), 1026u);
  EXPECT_EQ(tcp[0].substr(0, 4), "  sl");
  // Index 0 is the heading and 1 to 1023 are sockets, so the marker comes at 1024 and the count at
  // 1025.
  EXPECT_EQ(tcp[1024], "  ......");
  unsigned long count = 0;
  ASSERT_EQ(sscanf(tcp[1025].c_str(), "  (number of records: %lu)", &count), 1) << tcp[1025];
  // A lower bound, because other sockets on the machine can be in the table: 1100 opened here plus
  // the heading make 1101.
  EXPECT_GE(count, 1101u);
}

// 29 is the first level without tables; the tests above pass 28 and still get them.
TEST(NetworkInfoRecordLevels, FromApi29OnlyTheSentence) {
  for (int32_t api : {29, 30, 34}) {
    int result = -1;
    const proc_files files = live_proc(getpid());
    std::string text =
        capture_writer([&](int fd) { return write_network_info(fd, &files, api); }, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(text, "network info:\nNot supported on Android Q (API level 29) and later.\n\n");
  }
}

// Level 23 would allow the tables, but a process that is gone has none to open, so just the
// section heading and the closing blank line remain.
TEST(NetworkInfoRecordLevels, MissingTablesAreLeftOutWithTheirTitles) {
  pid_t gone = reaped_pid();
  ASSERT_GT(gone, 0);
  int result = -1;
  const proc_files files = live_proc(gone);
  std::string text =
      capture_writer([&](int fd) { return write_network_info(fd, &files, 23); }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(text, "network info:\n\n");
}

}  // namespace
