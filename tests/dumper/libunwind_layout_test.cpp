// The blocks the self-crash report hands to libunwind against the types of
// the libunwind this machine has (Debian's i386 build): the library writes
// a whole unw_cursor_t and may read a whole unw_context_t, so each must fit
// in its block. This file alone includes libunwind's header; the dumper is
// built without it.
#include <gtest/gtest.h>

#include "dumper/platform_unwinder.h"

#if defined(ZV_HAVE_LIBUNWIND_H)
#include <libunwind.h>

static_assert(sizeof(unw_cursor_t) <= LIBUNWIND_CURSOR_SIZE, "cursor block too small");
static_assert(sizeof(unw_context_t) <= LIBUNWIND_CONTEXT_SIZE, "context block too small");
static_assert(UNW_X86_EIP == LIBUNWIND_X86_EIP, "eip register number");
#endif

namespace {

TEST(LibunwindLayout, BlocksHoldTheLibraryTypes) {
#if defined(ZV_HAVE_LIBUNWIND_H)
  EXPECT_LE(sizeof(unw_cursor_t), static_cast<size_t>(LIBUNWIND_CURSOR_SIZE));
  EXPECT_LE(sizeof(unw_context_t), static_cast<size_t>(LIBUNWIND_CONTEXT_SIZE));
  // The copied head is the platform's context, never more than the block.
  EXPECT_LE(static_cast<size_t>(LIBUNWIND_CONTEXT_COPY_SIZE),
            static_cast<size_t>(LIBUNWIND_CONTEXT_SIZE));
  EXPECT_EQ(UNW_X86_EIP, LIBUNWIND_X86_EIP);
#else
  GTEST_SKIP() << "libunwind.h not found (libunwind-dev:i386 is not installed)";
#endif
}

}  // namespace
