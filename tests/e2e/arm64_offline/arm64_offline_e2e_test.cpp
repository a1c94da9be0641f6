// arm64 crashes unwound offline by the dumper's walker through the arm64
// descriptor and compared frame for frame (pc, module, function) with
// gdb-multiarch's backtrace of the same stop. Each program runs under
// qemu-user's debugger stub to its SIGSEGV (addresses are the same on
// every run there), a64_capture.sh writes the snapshot and gdb's frames,
// and the snapshot is read back with 8-byte fields.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dumper/unwind/frame_list.h"
#include "run_command.h"
#include "snapshot64.h"
#include "test_files.h"

namespace {

const char kMissing[] = ZV_A64_MISSING;
const std::string kDir = ZV_A64_DIR;
const std::string kProgram = kDir + "/a64_crash";

// A port nobody listens on now, for the stub.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  close(fd);
  return ntohs(a.sin_port);
}

struct oracle_frame {
  target_addr pc;
  bool sigtramp;
  std::string name;    // "-" for none
  std::string module;  // "-" for the main program or anonymous code
};

std::vector<oracle_frame> read_oracle(const std::string& path) {
  std::vector<oracle_frame> out;
  for (const std::string& line : lines_of(read_file(path))) {
    unsigned long long pc;
    char kind[16], name[256], module[512];
    if (sscanf(line.c_str(), "%llx %15s %255s %511s", &pc, kind, name, module) != 4) continue;
    out.push_back({static_cast<target_addr>(pc), std::string(kind) == "sigtramp", name, module});
  }
  return out;
}

struct walker_frame {
  target_addr pc;
  std::string name;
  std::string module;
};

std::string describe(const std::vector<walker_frame>& frames) {
  std::string text;
  char line[64];
  for (const walker_frame& f : frames) {
    snprintf(line, sizeof(line), "0x%llx ", static_cast<unsigned long long>(f.pc));
    text += line + f.name + " " + f.module + "\n";
  }
  return text;
}

struct Scenario {
  const char* mode;
  uint32_t min_frames;  // what the program's own calls make at least
};

class Arm64Offline : public ::testing::TestWithParam<Scenario> {};

TEST_P(Arm64Offline, TheWalkerEqualsGdbFrameForFrame) {
  if (kMissing[0] != '\0') GTEST_SKIP() << "arm64 offline snapshots need: " << kMissing;
  const Scenario& s = GetParam();
  const std::string dir = make_temp_dir("zv_a64_");
  const int port = free_port();
  ASSERT_GT(port, 0);
  int status = 0;
  // The bound is only against a stub that never answers.
  const std::string log = run_command(
      {"bash", ZV_A64_CAPTURE, dir, std::to_string(port), kProgram, s.mode, kDir}, 300, &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << log << read_file(dir + "/gdb.log");
  const std::vector<oracle_frame> oracle = read_oracle(dir + "/oracle.txt");
  ASSERT_GE(oracle.size(), s.min_frames) << read_file(dir + "/bt.txt");

  snapshot64 snap;
  std::string error;
  ASSERT_TRUE(snapshot64_load(dir, &snap, &error)) << error;
  ASSERT_EQ(snap.arch->e_machine, 183);
  frame_list* frames = nullptr;
  ASSERT_EQ(snapshot64_walk(&snap, &frames), 0);
  std::vector<walker_frame> walked;
  for (const unwind_frame* f = frames->first; f != nullptr; f = f->next) {
    walked.push_back({f->pc, f->function_name != nullptr ? f->function_name : "-",
                      f->map_name != nullptr ? f->map_name : ""});
  }
  snapshot64_free_frames(frames);
  const std::string walked_text = describe(walked);
  SCOPED_TRACE("gdb:\n" + read_file(dir + "/bt.txt") + "walker:\n" + walked_text);

  ASSERT_EQ(walked.size(), oracle.size());
  for (size_t i = 0; i < oracle.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const oracle_frame& o = oracle[i];
    // gdb shows a caller's return address; the walker lowers it by the
    // 4 bytes of the call. The trampoline and the frame a signal
    // interrupted are entered, not called: both show the exact pc.
    const bool return_address = i > 0 && !o.sigtramp && !oracle[i - 1].sigtramp;
    EXPECT_EQ(walked[i].pc + (return_address ? 4 : 0), o.pc);
    EXPECT_EQ(walked[i].name, o.name);
    std::string module = o.module;
    if (module == "-") module = o.sigtramp ? "" : kProgram;
    EXPECT_EQ(walked[i].module, module);
  }
}

INSTANTIATE_TEST_SUITE_P(Crashes, Arm64Offline,
                         ::testing::Values(Scenario{"plain", 4}, Scenario{"handler", 6},
                                           Scenario{"recurse", 66},
                                           Scenario{"debug_frame", 3}, Scenario{"mini", 3}),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           return std::string(info.param.mode);
                         });

}  // namespace
