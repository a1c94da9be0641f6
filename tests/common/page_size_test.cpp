/*
 * Checks that system_page_size agrees with getpagesize and is a nonzero power of two: 4096 & 4095
 * is 0.
 */
#include "common/page_size.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(PageSize, IsTheSystemsPowerOfTwo) {
  uint32_t page = system_page_size();
  EXPECT_EQ(page, static_cast<uint32_t>(getpagesize()));
  EXPECT_NE(page, 0u);
  EXPECT_EQ(page & (page - 1), 0u);
  EXPECT_EQ(ZV_PAGE_SIZE_FALLBACK, 4096u);
}

}  // namespace
