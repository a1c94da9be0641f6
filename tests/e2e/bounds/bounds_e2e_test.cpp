// Hostile inputs and target states against the real dumper, measured from
// outside: the dumper runs under zv_rusage_wrap (wait4), which records its
// exit status, wall time and peak RSS.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crash_run.h"
#include "dumper/elf/elf_class.h"
#include "test_files.h"

namespace {

const double kMaxSeconds = 5.0;
const long kMaxRssKb = 64 * 1024;

struct measured {
  bool ran = false;
  int status = -1;
  double seconds = 0;
  long rss_kb = 0;
};

// A directory with "dumper" (a symlink to the wrapper); the wrapper writes
// "rusage" beside it.
std::string wrapped_dumper(const std::string& dir) {
  std::string link = dir + "/dumper";
  EXPECT_EQ(symlink((bin_dir() + "/zv_rusage_wrap").c_str(), link.c_str()), 0);
  return link;
}

measured read_measure(const std::string& dir) {
  measured m;
  std::ifstream in(dir + "/rusage");
  if (in >> m.status >> m.seconds >> m.rss_kb) m.ran = true;
  return m;
}

void expect_bounded(const measured& m, int exit_code) {
  ASSERT_TRUE(m.ran);
  EXPECT_TRUE(WIFEXITED(m.status)) << m.status;
  EXPECT_EQ(WEXITSTATUS(m.status), exit_code);
  EXPECT_LT(m.seconds, kMaxSeconds);
  EXPECT_LT(m.rss_kb, kMaxRssKb);
  printf("dumper: status %d, %.3f s, peak RSS %ld KB\n", WEXITSTATUS(m.status), m.seconds, m.rss_kb);
}

// Runs zv_bounds_target and waits for it; returns its wait status.
int run_target(const std::vector<std::string>& args) {
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv;
    std::string path = bin_dir() + "/zv_bounds_target";
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  int status = -1;
  waitpid(child, &status, 0);
  return status;
}

std::string base64(const std::string& plain) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < plain.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(plain[i]) << 16;
    if (i + 1 < plain.size()) v |= static_cast<uint8_t>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) v |= static_cast<uint8_t>(plain[i + 2]);
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < plain.size() ? k[v >> 6 & 63] : '=';
    out += i + 2 < plain.size() ? k[v & 63] : '=';
  }
  return out;
}

}  // namespace

// A symlink in place of the tombstone: the file it names stays unchanged.
TEST(TombstonePath, SymlinkIsNotFollowed) {
  std::string dir = make_temp_dir();
  std::string victim = dir + "/victim.txt";
  std::ofstream(victim) << "precious\n";
  std::string link = dir + "/tombstone.txt";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  crash_run run = run_crash_app("null", {"--tombstone", link, "--no-create", "--dumper", wrapped_dumper(dir)});
  EXPECT_EQ(run.dumper_status, "exit 2");
  EXPECT_EQ(read_file(victim), "precious\n");
  expect_bounded(read_measure(dir), 2);
}

// A FIFO without a reader: the open neither blocks nor writes; exit 2 at once.
TEST(TombstonePath, FifoWithoutReaderFailsFast) {
  std::string dir = make_temp_dir();
  std::string fifo = dir + "/tombstone.txt";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Our own target: the usual harness would read the FIFO afterwards.
  int status = run_target({"null", "--dumper", wrapped_dumper(dir), "--tombstone", fifo,
                           "--status", dir + "/status.txt", "--no-create"});
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  measured m = read_measure(dir);
  expect_bounded(m, 2);
  EXPECT_LT(m.seconds, 2.0);
}

// Whitelist expressions that regcomp would spend gigabytes and seconds on
// (and one that backtracks per name) are ignored; the usable one selects.
TEST(HostileInput, WhitelistExpressions) {
  std::string dir = make_temp_dir();
  std::string whitelist;
  for (const char* e : {"((a{1,100}){1,100}){1,100}", "(.{0,255}){0,255}", "(.*){1,32767}",
                        "(a|b|c){32767}", "^(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)(.*)\\9\\8\\7\\6\\5\\4\\3\\2\\1x$"}) {
    whitelist += base64(e) + "|";
  }
  whitelist += base64("^Render$");
  crash_run run = run_crash_app("null", {"--threads", "8", "--other-threads", "--whitelist", whitelist,
                                         "--dumper", wrapped_dumper(dir)});
  EXPECT_EQ(run.dumper_status, "exit 0");
  expect_bounded(read_measure(dir), 0);
  EXPECT_NE(run.tombstone.find("threads matched whitelist: 1\n"), std::string::npos) << run.tombstone;
  EXPECT_NE(run.tombstone.find("dumped threads: 1\n"), std::string::npos);
}

// A library whose .symtab has entry size 1 and claims 64 M entries over
// 64 MiB of bytes that each read as a function symbol: the table is
// refused, and the report still runs to its end within the bounds.
TEST(HostileInput, SymbolTableWithOneByteEntries) {
  std::string dir = make_temp_dir();
  std::string lib = dir + "/libhostile.so";
  std::vector<char> bytes;
  {
    std::ifstream in(ZV_BOUNDS_LIB, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The fixture is of the build's class, as the dumper's readers are.
  ASSERT_GT(bytes.size(), sizeof(elf_class::Ehdr));
  elf_class::Ehdr h;
  memcpy(&h, bytes.data(), sizeof(h));
  const uint32_t area = static_cast<uint32_t>((bytes.size() + 4095) & ~size_t{4095});
  bool patched = false;
  for (uint32_t i = 0; i < h.e_shnum; ++i) {
    elf_class::Shdr sh;
    memcpy(&sh, &bytes[h.e_shoff + i * sizeof(sh)], sizeof(sh));
    if (sh.sh_type != SHT_SYMTAB) continue;
    elf_class::Shdr str;
    memcpy(&str, &bytes[h.e_shoff + sh.sh_link * sizeof(str)], sizeof(str));
    sh.sh_offset = area;
    sh.sh_size = 64u << 20;
    sh.sh_entsize = 1;
    str.sh_size = 0x7FFFFFFF;  // every 0x02020202 name offset "inside" it
    memcpy(&bytes[h.e_shoff + i * sizeof(sh)], &sh, sizeof(sh));
    memcpy(&bytes[h.e_shoff + sh.sh_link * sizeof(str)], &str, sizeof(str));
    patched = true;
  }
  ASSERT_TRUE(patched) << "the fixture library has no .symtab";
  bytes.resize(area, 0);
  bytes.resize(area + (64u << 20), 0x02);
  {
    std::ofstream out(lib, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string tombstone = dir + "/tombstone.txt";
  int status = run_target({"map", lib, "--dumper", wrapped_dumper(dir), "--tombstone", tombstone,
                           "--status", dir + "/status.txt", "--maps", "--other-threads"});
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  expect_bounded(read_measure(dir), 0);
  std::string text = read_file(tombstone);
  EXPECT_NE(text.find("libhostile.so"), std::string::npos) << text;
  EXPECT_NE(text.find("memory map:"), std::string::npos);
  EXPECT_NE(text.find("+++ +++"), std::string::npos) << "the report did not reach its end";
}

// The main thread has called pthread_exit: the per-process files are read
// through the crashed thread, so frames have mappings and the memory map
// is whole.
TEST(ZombieLeader, ReportIsComplete) {
  std::string dir = make_temp_dir();
  std::string tombstone = dir + "/tombstone.txt";
  int status = run_target({"zombie", "--dumper", wrapped_dumper(dir), "--tombstone", tombstone,
                           "--status", dir + "/status.txt", "--maps", "--files", "--other-threads"});
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  expect_bounded(read_measure(dir), 0);
  std::string text = read_file(tombstone);
  EXPECT_NE(text.find("zombie_crash"), std::string::npos) << text;
  EXPECT_NE(text.find("zv_bounds_target"), std::string::npos) << text;
  size_t map_at = text.find("memory map:");
  ASSERT_NE(map_at, std::string::npos) << text;
  size_t map_end = text.find("\n\n", map_at);
  std::string map = text.substr(map_at, map_end - map_at);
  EXPECT_GT(std::count(map.begin(), map.end(), '\n'), 10) << map;
  EXPECT_NE(map.find("libc.so"), std::string::npos) << map;
  EXPECT_NE(text.find("open files:\n    fd 0"), std::string::npos) << text;
}
