// XZ decoding of mini debug info: streams made by the xz tool at test time
// (pass counts by expansion, every integrity check, truncation, padding,
// concatenation), and stripped -m32 libraries whose .gnu_debugdata was made
// the usual way (names as nm gives them for the unstripped build; damaged
// or foreign sections refused once, with the warning, and never retried).
#include "dumper/elf/elf_symbols.h"
#include "dumper/elf/mini_debug_info.h"

#include <android/log.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <lzma.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "dumper/elf/elf_image.h"
#include "dumper/maps/map_elf.h"
#include "platform/log_capture.h"
#include "fake_memory.h"
#include "maps_identity.h"
#include "test_files.h"
#include "run_command.h"

namespace {

// The images here come from files: the process memory stays empty.
fake_memory g_memory;

typedef std::vector<uint8_t> Bytes;

// Compresses data with the xz tool and the given options.
Bytes xz(const Bytes& data, const std::string& options) {
  std::string path;
  int fd = make_temp_file("zvmdi_", &path);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  std::string out = run_shell("xz --format=xz " + options + " -c " + path);
  unlink(path.c_str());
  return Bytes(out.begin(), out.end());
}

// Runs of pseudo-random bytes (which do not compress) separated by runs of
// zeros (which nearly vanish): the ratio of the two sets the expansion.
Bytes mixed(uint32_t total, uint32_t random_run, uint32_t zero_run, uint32_t seed) {
  Bytes out;
  uint32_t state = seed;
  while (out.size() < total) {
    for (uint32_t i = 0; i < random_run && out.size() < total; ++i) {
      state = state * 1103515245u + 12345u;
      out.push_back(static_cast<uint8_t>(state >> 16));
    }
    for (uint32_t i = 0; i < zero_run && out.size() < total; ++i) out.push_back(0);
  }
  return out;
}

int decode(const Bytes& in, Bytes* out, uint32_t* passes = nullptr) {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  int rc = mini_debug_info_decode(in.data(), static_cast<uint32_t>(in.size()), &data, &size,
                                  passes);
  out->assign(data, data + size);
  free(data);
  return rc;
}

TEST(MiniDebugInfoDecode, ExpansionDecidesTheNumberOfPasses) {
  struct Case {
    uint32_t random_run, zero_run;
    double min_ratio, max_ratio;  // where the expansion must fall for the pass count
    uint32_t passes;
  } cases[] = {
      {1000, 0, 0.5, 4, 1},      // incompressible: one pass
      {1000, 2000, 2, 4, 1},     // about 3 times: one pass
      {1000, 5000, 4, 8, 2},     // about 6 times: capacities 4 and 8
      {1000, 8000, 8, 16, 3},    // about 9 times: capacities 4, 8 and 16
      {1000, 20000, 16, 32, 4},  // about 21 times
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zero_run);
    Bytes data = mixed(60000, c.random_run, c.zero_run, 7);
    Bytes packed = xz(data, "--check=crc32");
    double ratio = static_cast<double>(data.size()) / packed.size();
    ASSERT_GT(ratio, c.min_ratio);
    ASSERT_LT(ratio, c.max_ratio);
    Bytes out;
    uint32_t passes = 0;
    ASSERT_EQ(decode(packed, &out, &passes), 0);
    EXPECT_EQ(passes, c.passes) << "ratio " << ratio;
    EXPECT_TRUE(out == data);  // cut to exactly the decoded length
  }
}

// Output up to MINI_DEBUG_INFO_DECODED_MAX decodes; one byte more, or a
// bomb of 2 GiB (32 concatenated streams of 64 MiB of zeros, a few hundred
// KB of input), stops at the bound with ZV_ERR_RANGE, without allocating
// much beyond it.
TEST(MiniDebugInfoDecode, DecodedSizeIsBounded) {
  Bytes out;
  ASSERT_EQ(decode(xz(Bytes(MINI_DEBUG_INFO_DECODED_MAX, 0), "-0"), &out), 0);
  EXPECT_EQ(out.size(), MINI_DEBUG_INFO_DECODED_MAX);
  EXPECT_EQ(decode(xz(Bytes(MINI_DEBUG_INFO_DECODED_MAX + 1, 0), "-0"), &out), ZV_ERR_RANGE);
  EXPECT_TRUE(out.empty());

  Bytes part = xz(Bytes(64u << 20, 0), "-0");
  ASSERT_FALSE(part.empty());
  Bytes bomb;
  for (int i = 0; i < 32; ++i) bomb.insert(bomb.end(), part.begin(), part.end());
  // Processor time: what the decoder spends, however loaded the machine.
  timespec start, end;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  EXPECT_EQ(decode(bomb, &out), ZV_ERR_RANGE);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  EXPECT_LT((end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9, 5.0);
}

// A stream that declares a dictionary larger than the decoder may use is
// refused before the decoder allocates it: the dictionary-size byte of a
// small stream's LZMA2 filter is raised to 1.5 GiB (40) and the block
// header's CRC-32 recomputed.
TEST(MiniDebugInfoDecode, DecoderMemoryIsBounded) {
  Bytes packed = xz(Bytes(4096, 'a'), "-0");
  ASSERT_GT(packed.size(), 24u);
  const size_t header = 12;
  const size_t header_size = (packed[header] + 1u) * 4;
  ASSERT_LT(header + header_size, packed.size());
  size_t dict = 0;
  for (size_t i = header + 2; i + 2 < header + header_size - 4; ++i) {
    if (packed[i] == 0x21 && packed[i + 1] == 0x01) {
      dict = i + 2;
      break;
    }
  }
  ASSERT_NE(dict, 0u) << "no LZMA2 filter flags in the block header";
  Bytes out;
  ASSERT_EQ(decode(packed, &out), 0);
  packed[dict] = 40;
  uint32_t crc = lzma_crc32(&packed[header], header_size - 4, 0);
  memcpy(&packed[header + header_size - 4], &crc, 4);
  EXPECT_EQ(decode(packed, &out), ZV_ERR_BAD_DATA);
  static_assert(MINI_DEBUG_INFO_DECODER_MEMORY_MAX < (1536ull << 20), "the patched size is above");
}

TEST(MiniDebugInfoDecode, EveryCheckIsVerified) {
  // Incompressible input is stored in uncompressed chunks, so a changed
  // byte of the payload decodes without complaint: only the check sees it.
  Bytes data = mixed(3000, 3000, 0, 11);
  for (const char* check : {"none", "crc32", "crc64", "sha256"}) {
    SCOPED_TRACE(check);
    Bytes packed = xz(data, std::string("--check=") + check);
    Bytes out;
    ASSERT_EQ(decode(packed, &out), 0);
    EXPECT_TRUE(out == data);
    packed[packed.size() / 2] ^= 0x01;
    if (strcmp(check, "none") == 0) {
      ASSERT_EQ(decode(packed, &out), 0);
      EXPECT_FALSE(out == data);
    } else {
      EXPECT_EQ(decode(packed, &out), ZV_ERR_BAD_DATA);
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST(MiniDebugInfoDecode, OnlyCompleteStreamsWithAlignedPaddingAreAccepted) {
  Bytes data = mixed(20000, 500, 1000, 3);
  Bytes packed = xz(data, "--check=crc64");
  Bytes second = mixed(5000, 100, 100, 4);
  Bytes packed2 = xz(second, "--check=crc32");
  struct Case {
    const char* what;
    Bytes input;
    bool ok;
  };
  auto cut = [&](size_t n) { return Bytes(packed.begin(), packed.end() - n); };
  auto pad = [&](size_t n, uint8_t tail) {
    Bytes b = packed;
    b.insert(b.end(), n, 0);
    if (tail != 0) b.push_back(tail);
    return b;
  };
  Bytes two = pad(4, 0);
  two.insert(two.end(), packed2.begin(), packed2.end());
  std::vector<Case> cases = {
      {"empty", Bytes(), false},
      {"header only", Bytes(packed.begin(), packed.begin() + 12), false},
      {"half", Bytes(packed.begin(), packed.begin() + packed.size() / 2), false},
      {"without footer", cut(12), false},
      {"one byte short", cut(1), false},
      {"padding 1", pad(1, 0), false},
      {"padding 2", pad(2, 0), false},
      {"padding 3", pad(3, 0), false},
      {"padding 5", pad(5, 0), false},
      {"padding 4", pad(4, 0), true},
      {"padding 8", pad(8, 0), true},
      {"garbage after padding", pad(4, 0x5a), false},
      {"two streams", two, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    int rc = decode(c.input, &out);
    if (c.ok) {
      ASSERT_EQ(rc, 0);
      Bytes expected = data;
      if (c.input.size() > packed.size() + 8) {
        expected.insert(expected.end(), second.begin(), second.end());
      }
      EXPECT_TRUE(out == expected);
    } else {
      EXPECT_EQ(rc, ZV_ERR_BAD_DATA);
    }
  }
}

TEST(MiniDebugInfoDecode, EveryDamagedByteIsRefused) {
  // Every byte of a stream is covered: the header, block header, index and
  // footer by their own CRC-32s, the data by the block check. Under the
  // sanitizers this also shows that no damage takes the decoder outside
  // its buffers.
  Bytes data = mixed(4000, 50, 150, 9);
  Bytes packed = xz(data, "--check=crc32");
  for (size_t i = 0; i < packed.size(); ++i) {
    Bytes damaged = packed;
    damaged[i] ^= 0xA5;
    Bytes out;
    EXPECT_EQ(decode(damaged, &out), ZV_ERR_BAD_DATA) << "byte " << i;
    EXPECT_TRUE(out.empty());
  }
}

// Log lines seen through the Android log stand-in.
std::vector<std::string> g_log;
void record_log(int prio, const char* tag, const char* text) {
  g_log.push_back(std::to_string(prio) + " " + tag + " " + text);
}
const std::string kWarning =
    std::to_string(ANDROID_LOG_WARN) + " zvcrash_dumper ELF: create GNU interface FAILED";

class MiniDebugInfoImage : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    platform_log_set_hook(record_log);
    platform_log_set_quiet(1);
  }
  void TearDown() override {
    platform_log_set_hook(nullptr);
    platform_log_set_quiet(0);
    map_list_release(maps_);
  }

  // The library's ELF through the map road (opened from the file).
  map_elf* open_fixture(const std::string& mode) {
    if (maps_ == nullptr) maps_ = map_list_create();
    std::string path = std::string(ZV_MDI_DIR) + "/libzvmdi_" + mode + ".so";
    std::string line = "10000-20000 r-xp 00000000 " + maps_file_identity(path) + " " + path + "\n";
    EXPECT_EQ(map_list_add_line(maps_, line.c_str()), 0);
    return map_entry_open_image(maps_->last, g_memory.reader());
  }

  map_list* maps_ = nullptr;

  // Sized functions of the unstripped build, as nm prints them.
  static std::map<std::string, uint32_t> nm_functions(bool local) {
    std::map<std::string, uint32_t> out;
    std::string text = run_shell(std::string("nm -S --defined-only ") + ZV_MDI_LIB);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t eol = text.find('\n', pos);
      unsigned value, size;
      char type;
      char name[256];
      if (sscanf(text.substr(pos, eol - pos).c_str(), "%x %x %c %255s", &value, &size, &type,
                 name) == 4 &&
          size > 0 && type == (local ? 't' : 'T')) {
        out[name] = value;
      }
      pos = eol + 1;
    }
    return out;
  }
};

TEST_F(MiniDebugInfoImage, StrippedLibraryIsNamedFromItsMiniDebugInfo) {
  std::map<std::string, uint32_t> locals = nm_functions(true);
  ASSERT_TRUE(locals.count("mdi_local_add"));
  ASSERT_TRUE(locals.count("mdi_local_loop"));
  for (const char* mode : {"good", "padding4"}) {
    SCOPED_TRACE(mode);
    map_elf* elf = open_fixture(mode);
    ASSERT_NE(elf, nullptr);
    ASSERT_NE(elf->image->gnu_debugdata_size, 0u);
    // Exported functions come from the main image's .dynsym, without
    // decoding anything.
    for (const auto& fn : nm_functions(false)) {
      char* name = nullptr;
      uint32_t offset = 0;
      ASSERT_EQ(map_elf_function_name(elf, fn.second + 2, &name, &offset), 0) << fn.first;
      EXPECT_STREQ(name, fn.first.c_str());
      EXPECT_EQ(offset, 2u);
      free(name);
    }
    EXPECT_EQ(elf->mini_debug_info_tried, 0);
    for (const auto& fn : locals) {
      SCOPED_TRACE(fn.first);
      char* name = nullptr;
      uint32_t offset = 0;
      EXPECT_EQ(elf_image_find_function(elf->image, fn.second, &name, &offset), ZV_ERR_NOT_FOUND);
      ASSERT_EQ(map_elf_function_name(elf, fn.second + 1, &name, &offset), 0);
      EXPECT_STREQ(name, fn.first.c_str());
      EXPECT_EQ(offset, 1u);
      free(name);
    }
    EXPECT_EQ(elf->mini_debug_info_tried, 1);
    ASSERT_NE(elf->mini_debug_info, nullptr);
    EXPECT_EQ(elf->mini_debug_info->reader->ops, &buffer_reader_ops);
  }
  EXPECT_TRUE(g_log.empty());
}

TEST_F(MiniDebugInfoImage, BadSectionsAreRefusedOnceWithTheWarning) {
  uint32_t local = nm_functions(true).at("mdi_local_loop");
  for (const char* mode : {"truncated", "flipped", "padding", "arm", "elf64"}) {
    SCOPED_TRACE(mode);
    g_log.clear();
    map_elf* elf = open_fixture(mode);
    ASSERT_NE(elf, nullptr);
    ASSERT_NE(elf->image->gnu_debugdata_size, 0u);
    EXPECT_EQ(elf_mini_debug_info_open(elf->image), nullptr);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0], kWarning);
    for (int attempt = 0; attempt < 3; ++attempt) {
      char* name = reinterpret_cast<char*>(1);
      uint32_t offset = 7;
      EXPECT_EQ(map_elf_function_name(elf, local, &name, &offset), ZV_ERR_NOT_FOUND);
      EXPECT_EQ(name, nullptr);
      EXPECT_EQ(offset, 0u);
    }
    EXPECT_EQ(map_elf_mini_debug_info(elf), nullptr);
    EXPECT_EQ(elf->mini_debug_info_tried, 1);
    EXPECT_EQ(g_log.size(), 2u);  // the direct call above, then one decoding
  }
}

TEST_F(MiniDebugInfoImage, NoSectionIsSilent) {
  map_elf* elf = open_fixture("none");
  ASSERT_NE(elf, nullptr);
  EXPECT_EQ(elf->image->gnu_debugdata_size, 0u);
  char* name = nullptr;
  uint32_t offset = 0;
  EXPECT_EQ(map_elf_function_name(elf, nm_functions(true).at("mdi_local_add"), &name, &offset),
            ZV_ERR_NOT_FOUND);
  EXPECT_EQ(elf->mini_debug_info_tried, 1);
  EXPECT_EQ(elf_mini_debug_info_open(elf->image), nullptr);
  EXPECT_TRUE(g_log.empty());
}

}  // namespace
