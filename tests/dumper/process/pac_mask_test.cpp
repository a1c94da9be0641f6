// The pointer-authentication mask: read from a real stopped thread (none
// on an x86 kernel, whose regsets have no such note), kept for the dump
// only where the binary's architecture signs return addresses, and
// cleared from code addresses.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include "common/error.h"
#include "dumper/memory/arch_desc.h"
#include "dumper/process/pac_mask.h"
#include "dumper/process/target_process.h"
#include "emulation_probe.h"
#include "stopped_child.h"

TEST(PacMask, ReadFromAStoppedThread) {
  SKIP_UNLESS_PROBE(probe_no_ptrace);
  const pid_t child = stopped_child_start();
  ASSERT_GT(child, 0);
  target_addr mask = 1;
  const int rc = pac_mask_read(child, &mask);
  if (arch_desc_own()->pointer_auth) {
    // A CPU without pointer authentication refuses the regset.
    if (rc != 0) {
      EXPECT_EQ(mask, 0u);
    }
  } else {
    EXPECT_NE(rc, 0);
    EXPECT_EQ(mask, 0u);
  }

  // The dump's mask comes from a stopped thread; without pointer
  // authentication in the binary's architecture it stays 0.
  target_process process;
  memset(&process, 0, sizeof(process));
  tailq_init(&process.threads);
  target_thread thread;
  memset(&thread, 0, sizeof(thread));
  thread.tid = child;
  thread.hold = THREAD_HOLD_STOPPED;
  tailq_append(&process.threads, &thread);
  pac_mask_load(&process);
  target_addr expected = 0;
  if (arch_desc_own()->pointer_auth) pac_mask_read(child, &expected);
  EXPECT_EQ(pac_mask_of_dump(), expected);
  stopped_child_stop(child);
}

TEST(PacMask, StripClearsTheMasksBitsOnly) {
  struct Case {
    target_addr address, mask, stripped;
  } cases[] = {
      {0x1234, 0, 0x1234},
#if TARGET_ADDR_BITS == 64
      {0x003100000023907cull, 0x007f000000000000ull, 0x23907c},
      {0x0000005500010c6cull, 0x007f000000000000ull, 0x5500010c6cull},
      // A top-byte tag is not the mask's: it stays for the caller to see.
      {0xB43100000023907cull, 0x007f000000000000ull, 0xB40000000023907cull},
#endif
  };
  for (const Case& c : cases) EXPECT_EQ(pac_strip(c.address, c.mask), c.stripped);
}
