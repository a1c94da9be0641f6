// Mini debug info of an x86_64 library in a 64-bit build: the decoded
// image is opened as the build's class and names the file-local functions
// the stripped library lacks; one of the other class is refused.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "common/error.h"
#include "dumper/elf/elf_image.h"
#include "dumper/elf/elf_symbols.h"
#include "dumper/elf/mini_debug_info.h"
#include "platform/log_capture.h"

namespace {

static_assert(TARGET_ADDR_BITS == 64, "this suite is for the 64-bit builds");

// Owns one file-backed reader and the image opened on it. If opening or mapping fails, the
// constructor returns early with rc still -1 and image null, so a test must check rc before it
// touches image.
struct Opened {
  explicit Opened(const std::string& path) {
    if (file_reader_open(path.c_str(), &reader) != 0) return;
    if (file_reader_map(reader, 0xFFFFFFFFu, 0) != 0) return;
    rc = elf_image_open(reader, &image, nullptr);
  }
  ~Opened() {
    // The image goes before the reader it was opened on.
    elf_image_release(image);
    mem_reader_release(reader);
  }
  mem_reader* reader = nullptr;
  elf_image* image = nullptr;
  int rc = -1;
};

// The file-local functions of the unstripped build, as nm prints them.
std::map<std::string, target_addr> nm_locals() {
  std::map<std::string, target_addr> out;
  FILE* pipe = popen((std::string("nm -S --defined-only ") + ZV_MDI64_LIB).c_str(), "r");
  if (pipe == nullptr) return out;
  char line[512];
  while (fgets(line, sizeof(line), pipe) != nullptr) {
    unsigned long long value, size;
    char type;
    char name[256];
    // A row without a size fails here: in "00001000 t foo" the second %llx stops at "t", so sscanf
    // returns 1, not 4.
    if (sscanf(line, "%llx %llx %c %255s", &value, &size, &type, name) == 4 && size > 0 &&
        type == 't') {
      out[name] = value;
    }
  }
  pclose(pipe);
  return out;
}

TEST(MiniDebugInfo64, LocalFunctionsAreNamedFromIt) {
  std::map<std::string, target_addr> locals = nm_locals();
  // These two checks also catch an empty map, as when popen fails, with which the loop below would
  // check nothing.
  ASSERT_TRUE(locals.count("mdi_local_add"));
  ASSERT_TRUE(locals.count("mdi_local_loop"));
  Opened lib(std::string(ZV_MDI_DIR) + "/libzvmdi64_good.so");
  ASSERT_EQ(lib.rc, 0);
  ASSERT_NE(lib.image->gnu_debugdata_size, 0u);
  elf_image* mini = elf_mini_debug_info_open(lib.image);
  ASSERT_NE(mini, nullptr);
  for (const auto& fn : locals) {
    SCOPED_TRACE(fn.first);
    char* name = nullptr;
    target_addr offset = 0;
    // The same address must fail in the stripped image, so the name found next can come only from
    // the decoded one. Looking up one byte past the start shows that a match covers the function's
    // range and reports the distance.
    EXPECT_EQ(elf_image_find_function(lib.image, fn.second, &name, &offset), ZV_ERR_NOT_FOUND);
    ASSERT_EQ(elf_image_find_function(mini, fn.second + 1, &name, &offset), 0);
    EXPECT_STREQ(name, fn.first.c_str());
    EXPECT_EQ(offset, 1u);
    free(name);
  }
  elf_image_release(mini);
}

TEST(MiniDebugInfo64, AnImageOfTheOtherClassIsRefused) {
  Opened lib(std::string(ZV_MDI_DIR) + "/libzvmdi64_elf32.so");
  ASSERT_EQ(lib.rc, 0);
  // The outer library opens and has the section, so the null below is not due to a missing one.
  ASSERT_NE(lib.image->gnu_debugdata_size, 0u);
  platform_log_set_quiet(1);
  EXPECT_EQ(elf_mini_debug_info_open(lib.image), nullptr);
  platform_log_set_quiet(0);
}

}  // namespace
