// Libraries on the stacks that together exceed the dumper's own
// address-space limit: every frame in them is still named, and the
// dumper's peak virtual size (read at its exit stop) stays under a fixed
// bound whatever their sizes. The libraries are copies of
// libzv_bench_big.so whose section headers sit past a hole (a sparse file),
// so that each is far larger than what it maps and the reader needs both
// its first bytes and its last.
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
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

namespace {

constexpr int kThreads = 16;
constexpr int kLibraries = 5;
// Bytes of the hole before each copy's section headers: five copies are
// more than the limit.
constexpr uint32_t kHoleBytes = 112u << 20;
static_assert(static_cast<unsigned long>(kLibraries) * kHoleBytes > DUMPER_ADDRESS_SPACE_MAX,
              "the libraries must not fit the limit together");
// The dumper's peak virtual size must stay under this, however large the
// libraries: the pool of image pieces, the dumper's own heap and stacks,
// and room for a mini debug info being decoded.
constexpr long kVmPeakMaxBytes = 128l << 20;

#if TARGET_ADDR_BITS == 64
using Ehdr = Elf64_Ehdr;
#else
using Ehdr = Elf32_Ehdr;
#endif

// The library with its section header table moved kHoleBytes further,
// leaving a hole where it was; false when the table is not last.
bool make_sparse_copy(const std::string& from, const std::string& to) {
  std::string bytes = read_file(from);
  if (bytes.size() < sizeof(Ehdr)) return false;
  Ehdr header;
  memcpy(&header, bytes.data(), sizeof(header));
  size_t table = static_cast<size_t>(header.e_shoff);
  size_t table_size = static_cast<size_t>(header.e_shnum) * header.e_shentsize;
  if (table == 0 || table + table_size != bytes.size()) return false;
  header.e_shoff += kHoleBytes;
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  bool ok = pwrite(fd, bytes.data(), table, 0) == static_cast<ssize_t>(table) &&
            pwrite(fd, &header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header)) &&
            pwrite(fd, bytes.data() + table, table_size, static_cast<off_t>(table + kHoleBytes)) ==
                static_cast<ssize_t>(table_size);
  close(fd);
  return ok;
}

TEST(ImageAddressSpace, LibrariesBeyondTheLimitAreAllNamedWithinABoundedPeak) {
  std::string dir = make_temp_dir();
  std::vector<std::string> argv = {bin_dir() + "/zv_bench_park", std::to_string(kThreads)};
  std::vector<std::string> libraries;
  for (int i = 0; i < kLibraries; i++) {
    libraries.push_back(dir + "/libzv_sparse_" + std::to_string(i) + ".so");
    ASSERT_TRUE(make_sparse_copy(bin_dir() + "/libzv_bench_big.so", libraries.back()));
    argv.push_back("--big");
    argv.push_back(libraries.back());
  }
  park_target target;
  std::string error;
  ASSERT_TRUE(start_park_program(argv, &target, &error)) << error;
  ASSERT_EQ(target.tids.size(), static_cast<size_t>(kThreads));

  std::string tombstone = dir + "/tombstone.txt";
  int fd = open(tombstone.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  dump_request_record record;
  std::vector<std::string> strings;
  ASSERT_TRUE(make_request(target.pid, target.pid, tombstone, &record, &strings));
  // The digests of 560 MB of holes would only make the run long.
  record.build_id_md5 = 0;
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::string bytes(reinterpret_cast<const char*>(&record), sizeof(record));
  for (const std::string& s : strings) bytes += s;
  ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(p[1]);
  vm_peaks peaks = run_traced_for_peaks({bin_dir() + "/zvcrash_dumper"}, p[0], 0);
  close(p[0]);
  stop_park_target(&target);
  EXPECT_TRUE(peaks.ok) << "the dumper did not exit 0";

  // Every backtrace frame in each library is named, on every thread.
  std::string text = read_file(tombstone);
  for (const std::string& library : libraries) {
    size_t named = 0, frames = 0;
    for (const std::string& line : lines_of(text)) {
      if (line.find(" pc ") == std::string::npos || line.find(library) == std::string::npos) {
        continue;
      }
      frames++;
      if (line.find(library + " (bench_big_enter+") != std::string::npos) named++;
    }
    EXPECT_EQ(frames, static_cast<size_t>(kThreads)) << library;
    EXPECT_EQ(named, frames) << library;
  }
  EXPECT_NE(text.find("memory info:"), std::string::npos);
  RecordProperty("vm_peak_kb", std::to_string(peaks.vm_peak_kb));
  EXPECT_LE(peaks.vm_peak_kb * 1024, kVmPeakMaxBytes) << "VmPeak " << peaks.vm_peak_kb << " kB";
  unlink(tombstone.c_str());
  for (const std::string& library : libraries) unlink(library.c_str());
  rmdir(dir.c_str());
}

}  // namespace
