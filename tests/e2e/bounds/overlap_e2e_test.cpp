// The dumper's work side by side with its workers, on a real crash whose
// build-id section digests a library at the head of a large sparse file
// (the digest reads every byte of the file, so it lasts while the main
// thread walks on): the report is the one the sequential road writes, and
// the run alarm still ends the dumper in the middle of a digest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "crash_run.h"
#include "dumper_launch.h"
#include "test_files.h"

namespace {

// Below the dumper's descriptor floor for its workers: the sequential road.
constexpr int kSequentialDescriptors = 24;

// The fixture library with a hole after it, up to `size` bytes.
bool make_sparse_library(const std::string& path, off_t size) {
  std::ifstream in(ZV_BOUNDS_LIB, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) return false;
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return truncate(path.c_str(), size) == 0;
}

// Runs zv_bounds_target on the library's head; returns its wait status.
int crash_in(const std::string& lib, const std::string& dumper, const std::string& tombstone,
             const std::string& status) {
  pid_t child = fork();
  if (child == 0) {
    std::string path = bin_dir() + "/zv_bounds_target";
    execl(path.c_str(), path.c_str(), "map", lib.c_str(), "--map-head", "--md5", "--maps",
          "--other-threads", "--files", "--dumper", dumper.c_str(), "--tombstone",
          tombstone.c_str(), "--status", status.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int wait_status = -1;
  waitpid(child, &wait_status, 0);
  return wait_status;
}

// The report without what the machine changes between two reads (the
// descriptors of the moment, the memory figures): everything before
// "open files:" and the other threads' section.
std::string stable_part(const std::string& tombstone) {
  size_t files = tombstone.find("\nopen files:\n");
  size_t threads = tombstone.find("\n--- --- ---");
  if (files == std::string::npos || threads == std::string::npos || threads < files) return "";
  return tombstone.substr(0, files) + tombstone.substr(threads);
}

}  // namespace

// One request, both roads: a stand-in dumper reads it, runs the real dumper
// on it under a descriptor limit that keeps it sequential, keeps that
// tombstone, and runs it again with its workers on the same stop. The
// overlapped road walked the other threads while the digest ran and opened
// their images before the memory map: the map still shows the load biases
// the sequential road shows.
TEST(Overlap, TheWorkersChangeNoByteOfTheReport) {
  std::string dir = make_temp_dir();
  std::string lib = dir + "/libsparse.so";
  ASSERT_TRUE(make_sparse_library(lib, off_t{512} << 20));
  std::string tombstone = dir + "/tombstone.txt";
  std::string sequential = dir + "/sequential.txt";
  std::string stand_in = dir + "/dumper";
  std::string dumper = bin_dir() + "/zvcrash_dumper";
  std::ofstream(stand_in) << "#!/bin/sh\n"
                          << "cat > '" << dir << "/request'\n"
                          << "(ulimit -n " << kSequentialDescriptors << "; exec '" << dumper
                          << "' < '" << dir << "/request')\n"
                          << "echo $? > '" << dir << "/sequential.status'\n"
                          << "cp '" << tombstone << "' '" << sequential << "'\n"
                          << ": > '" << tombstone << "'\n"
                          << "exec '" << dumper << "' < '" << dir << "/request'\n";
  ASSERT_EQ(chmod(stand_in.c_str(), 0755), 0);
  int status = crash_in(lib, stand_in, tombstone, dir + "/status.txt");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_EQ(read_file(dir + "/sequential.status"), "0\n");
  EXPECT_EQ(read_file(dir + "/status.txt"), "exit 0\n");
  std::string overlapped = read_file(tombstone);
  std::string before = read_file(sequential);
  EXPECT_NE(overlapped.find("libsparse.so (BuildId: "), std::string::npos) << overlapped;
  EXPECT_NE(overlapped.find(". MD5: "), std::string::npos) << overlapped;
  EXPECT_NE(overlapped.find("dumped threads: 1\n"), std::string::npos) << overlapped;
  std::string stable = stable_part(overlapped);
  ASSERT_FALSE(stable.empty()) << overlapped;
  EXPECT_EQ(stable, stable_part(before));
  unlink(lib.c_str());
}

// The run alarm (2 s in this dumper build) while a worker digests a file
// that would take minutes: the dumper dies of SIGALRM at once, the report
// holds what was written before (the backtrace) and the crashed process,
// released, goes on to die of its own signal.
TEST(Overlap, TheAlarmEndsTheDumpInTheMiddleOfADigest) {
  std::string dir = make_temp_dir();
  std::string lib = dir + "/libsparse.so";
  ASSERT_TRUE(make_sparse_library(lib, off_t{64} << 30));
  std::string tombstone = dir + "/tombstone.txt";
  double start = monotonic_ms();
  int status = crash_in(lib, bin_dir() + "/zv_dumper_short_alarm", tombstone, dir + "/status.txt");
  double elapsed = monotonic_ms() - start;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
  EXPECT_EQ(read_file(dir + "/status.txt"), "signal " + std::to_string(SIGALRM) + "\n");
  // Reading 64 GiB takes the digest tens of seconds at least.
  EXPECT_LT(elapsed, 20000);
  std::string text = read_file(tombstone);
  EXPECT_NE(text.find("\nbacktrace:\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(". MD5: "), std::string::npos) << text;
  unlink(lib.c_str());
}
