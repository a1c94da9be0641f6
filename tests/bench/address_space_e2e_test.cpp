// The production dumper under its own address-space limit on the largest
// honest case: 1024 threads, each with a frame in a library of over 100 MB,
// every section on, MD5 on. It must finish the whole tombstone, and its
// peak virtual size (read at its exit stop) must stay far under the limit.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench_common.h"
#include "crash_run.h"
#include "dumper/address_space_limit.h"
#include "park_target.h"
#include "test_files.h"
#include "run_command.h"

namespace {

constexpr int kThreads = 1024;
constexpr long kPadMiB = 101;

// libzv_bench_big.so with kPadMiB of pseudo-random bytes in a section no
// segment maps: the whole file is what the dumper opens and hashes.
bool make_big_library(const std::string& dir, std::string* path) {
  std::string pad = dir + "/pad.bin";
  *path = dir + "/libzv_bench_big.so";
  FILE* f = fopen(pad.c_str(), "wb");
  if (f == nullptr) return false;
  std::vector<uint8_t> chunk(1 << 20);
  uint32_t seed = 11;
  for (long i = 0; i < kPadMiB; i++) {
    for (uint8_t& b : chunk) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    fwrite(chunk.data(), 1, chunk.size(), f);
  }
  fclose(f);
  std::string command = "objcopy --add-section .zv_pad='" + pad + "' '" + bin_dir() +
                        "/libzv_bench_big.so' '" + *path + "'";
  bool ok = system(command.c_str()) == 0;
  unlink(pad.c_str());
  return ok;
}

std::string md5_of(const std::string& path) {
  std::string text = run_shell("md5sum '" + path + "'");
  return text.substr(0, text.find(' '));
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) n++;
  return n;
}

TEST(AddressSpaceLimit, TheLargestHonestCaseFitsWithAMargin) {
  if (system("command -v objcopy >/dev/null 2>&1") != 0) GTEST_SKIP() << "no objcopy";
  std::string dir = make_temp_dir();
  std::string big;
  ASSERT_TRUE(make_big_library(dir, &big));
  struct stat st;
  ASSERT_EQ(stat(big.c_str(), &st), 0);

  park_target target;
  std::string error;
  ASSERT_TRUE(start_park_program(
      {bin_dir() + "/zv_bench_park", std::to_string(kThreads), "--big", big}, &target, &error))
      << error;
  ASSERT_EQ(target.tids.size(), static_cast<size_t>(kThreads));

  std::string tombstone = dir + "/tombstone.txt";
  int fd = open(tombstone.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  dump_request_record record;
  std::vector<std::string> strings;
  ASSERT_TRUE(make_request(target.pid, target.pid, tombstone, &record, &strings));
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::string bytes(reinterpret_cast<const char*>(&record), sizeof(record));
  for (const std::string& s : strings) bytes += s;
  ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(p[1]);
  vm_peaks peaks = run_traced_for_peaks({bin_dir() + "/zvcrash_dumper"}, p[0], 0);
  close(p[0]);
  stop_park_target(&target);

  // Exit 0, and the library really opened: every thread's frame in it has
  // its name, and its digest is the one md5sum computes.
  EXPECT_TRUE(peaks.ok) << "the dumper did not exit 0";
  std::string text = read_file(tombstone);
  EXPECT_GE(count_of(text, "bench_big_enter"), static_cast<size_t>(kThreads));
  std::string digest = md5_of(big);
  ASSERT_EQ(digest.size(), 32u);
  EXPECT_NE(text.find(digest), std::string::npos) << "no MD5 line for the big library";
  EXPECT_NE(text.find("memory info:"), std::string::npos);

  // The library is read through a bounded pool of mapped pieces, not
  // mapped whole: the peak stays under a quarter of the limit, below the
  // library's own size.
  long peak_bytes = peaks.vm_peak_kb * 1024;
  EXPECT_LT(peak_bytes, static_cast<long>(st.st_size));
  EXPECT_LE(static_cast<unsigned long>(peak_bytes) * 4, DUMPER_ADDRESS_SPACE_MAX)
      << "VmPeak " << peaks.vm_peak_kb << " kB";
  unlink(tombstone.c_str());
  unlink(big.c_str());
  rmdir(dir.c_str());
}

}  // namespace
