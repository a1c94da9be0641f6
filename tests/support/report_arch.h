// What a report of this build's ABI prints differently from the other
// ABIs, for the tests that read reports: the line that opens a thread's
// registers, the pattern of an address in the backtrace, and the frames
// a thread parked in pause() shows above the function that called it.
#ifndef ZV_TESTS_SUPPORT_REPORT_ARCH_H
#define ZV_TESTS_SUPPORT_REPORT_ARCH_H

#include <stddef.h>

#include "dumper/memory/target_address.h"

#if defined(__x86_64__)
// The first register of the first row.
#define REPORT_FIRST_REGISTER_LINE "    rax "
// pause() enters the kernel itself: its own frame only.
constexpr size_t REPORT_FRAMES_ABOVE_PAUSE_CALLER = 1;
#elif defined(__i386__)
#define REPORT_FIRST_REGISTER_LINE "    eax "
// pause() enters the kernel through the vdso's __kernel_vsyscall.
constexpr size_t REPORT_FRAMES_ABOVE_PAUSE_CALLER = 2;
#elif defined(__aarch64__)
#define REPORT_FIRST_REGISTER_LINE "    x0   "
constexpr size_t REPORT_FRAMES_ABOVE_PAUSE_CALLER = 1;
#endif

// A backtrace pc or any other printed address: exactly the build's width.
#if TARGET_ADDR_HEX_DIGITS == 16
#define REPORT_ADDRESS_PATTERN "[0-9a-f]{16}"
#else
#define REPORT_ADDRESS_PATTERN "[0-9a-f]{8}"
#endif

#endif
