// The memory map section of a real crash of the example app, against the
// app's /proc/PID/maps read just before the fatal signal.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "crash_run.h"
#include "tests/support/maps_oracle.h"
#include "tests/support/waiting_app.h"
#include "test_files.h"

namespace {

std::string memory_map_section(const std::string& tombstone) {
  size_t at = tombstone.find("memory map:\n");
  if (at == std::string::npos) return "";
  size_t total = tombstone.find("    TOTAL SIZE: ", at);
  if (total == std::string::npos) return tombstone.substr(at);
  size_t end = tombstone.find("\n\n", total);
  return tombstone.substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
}

TEST(MemoryMapE2e, OneLinePerMappingOfTheCrashedProcess) {
  std::string maps_text;
  crash_run run = run_waiting_app({"--threads", "3", "--maps"}, SIGSEGV, [&](pid_t pid) {
    maps_text = read_file("/proc/" + std::to_string(pid) + "/maps");
  });
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  ASSERT_FALSE(maps_text.empty());
  std::string section = memory_map_section(run.tombstone);
  ASSERT_FALSE(section.empty()) << run.tombstone;
  expect_memory_map_matches(section, maps_text);
  // After the crashed thread's records, before the memory info.
  size_t at = run.tombstone.find(section);
  EXPECT_LT(run.tombstone.find("signal 11 (SIGSEGV)"), at);
  EXPECT_GT(run.tombstone.find("memory info:\n"), at);
}

TEST(MemoryMapE2e, SwitchOffWritesNoSection) {
  crash_run run = run_crash_app("null", {});
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text;
  EXPECT_EQ(run.tombstone.find("memory map:"), std::string::npos);
}

}  // namespace
