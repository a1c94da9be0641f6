// Loading the platform unwinder by API level, and the self-crash report's
// corkscrew and libunwind roads, with stand-in libraries of our own found by
// name through LD_LIBRARY_PATH in a helper program; and the libunwind road
// through Debian's real i386 libunwind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "test_files.h"

namespace {

// full/: both libraries complete. partial/: libcorkscrew without
// free_backtrace_symbols, libunwind without _Ux86_step. nosymbols/:
// libcorkscrew without get_backtrace_symbols. none/: does not exist, so the
// loader's default path answers (where Debian's libunwind.so, if installed,
// lacks the _Ux86_ names). An absolute path is taken as it is.
std::string standin_dir(const char* name) {
  if (name[0] == '/') return name;
  return std::string(ZV_STANDIN_ROOT) + "/" + name;
}

// Noted by the probe whenever the runtime unwinder road walks.
const char kRuntimeRoad[] = "probe: runtime unwinder\n";

struct probe_run {
  int status = -1;
  std::string out;
  std::string err;
};

probe_run run_probe(const std::vector<std::string>& args, const char* dir,
                    const std::vector<std::string>& env = {}) {
  temp_file out, err;
  probe_run result;
  result.status = run_in_child([&] {
    int out_fd = open(out.path().c_str(), O_WRONLY);
    int err_fd = open(err.path().c_str(), O_WRONLY);
    if (out_fd < 0 || err_fd < 0) return 120;
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    setenv("LD_LIBRARY_PATH", standin_dir(dir).c_str(), 1);
    for (const char* name : {"STANDIN_FRAMES", "STANDIN_NO_MAPS", "STANDIN_UNKNOWN_ONLY",
                             "STANDIN_INIT_FAIL"}) {
      unsetenv(name);
    }
    for (const std::string& assignment : env) putenv(strdup(assignment.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZV_PROBE_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZV_PROBE_PATH, argv.data());
    return 121;
  });
  result.out = out.contents();
  result.err = err.contents();
  return result;
}

TEST(LoadPlatformUnwinder, ChoosesTheLibraryByApiLevel) {
  // kind, then handle + slots, then whether each library is still mapped.
  struct {
    int api;
    const char* dir;
    const char* expected;
  } cases[] = {
      {15, "full", "kind=0 corkscrew=000000 libunwind=0000 mapped=00\n"},
      {16, "full", "kind=1 corkscrew=111111 libunwind=0000 mapped=10\n"},
      {20, "full", "kind=1 corkscrew=111111 libunwind=0000 mapped=10\n"},
      {21, "full", "kind=2 corkscrew=000000 libunwind=1111 mapped=01\n"},
      {23, "full", "kind=2 corkscrew=000000 libunwind=1111 mapped=01\n"},
      {24, "full", "kind=0 corkscrew=000000 libunwind=0000 mapped=00\n"},
      {30, "full", "kind=0 corkscrew=000000 libunwind=0000 mapped=00\n"},
      // Release and free are optional; a missing required function closes
      // the library again.
      {16, "partial", "kind=1 corkscrew=111110 libunwind=0000 mapped=10\n"},
      {16, "nosymbols", "kind=0 corkscrew=000000 libunwind=0000 mapped=00\n"},
      {21, "partial", "kind=0 corkscrew=000000 libunwind=0000 mapped=00\n"},
      {16, "none", "kind=0 corkscrew=000000 libunwind=0000 mapped=00\n"},
      {21, "none", "kind=0 corkscrew=000000 libunwind=0000 mapped=00\n"},
  };
  for (const auto& c : cases) {
    probe_run run = run_probe({"load", std::to_string(c.api)}, c.dir);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
    EXPECT_EQ(0, WEXITSTATUS(run.status)) << run.err;
    EXPECT_EQ(c.expected, run.out) << "api " << c.api << " in " << c.dir;
  }
}

const char kSegvNote[] = "\n\nzvcrash error debug:\ndumper has crashed (signal: 11, code: 1)\n";

// Runs the probe's guarded null dereference and returns the backtrace lines
// of its tombstone, checking the note, the closing "\n\n" and the death.
std::vector<std::string> crash_lines(int api, const char* dir, const std::vector<std::string>& env,
                                     std::string* err) {
  temp_file tombstone;
  probe_run run = run_probe({"crash", std::to_string(api), tombstone.path()}, dir, env);
  *err = run.err;
  std::string text = tombstone.contents();
  EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSEGV)
      << "status " << run.status << "\n" << run.err;
  const size_t note = sizeof(kSegvNote) - 1;
  if (text.compare(0, note, kSegvNote) != 0 || text.size() < note + 2 ||
      text.compare(text.size() - 2, 2, "\n\n") != 0) {
    ADD_FAILURE() << "report: " << text;
    return {};
  }
  return lines_of(text.substr(note, text.size() - note - 2));
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// The stand-in's frames cycle through four shapes.
std::string corkscrew_line(size_t i) {
  char line[128];
  unsigned relative = 0x1000 + static_cast<unsigned>(i) * 0x10;
  switch (i % 4) {
    case 0:
      snprintf(line, sizeof(line), "    #%02zu pc %08x  /standin/libapp.so (standin_function+52)",
               i, relative);
      break;
    case 1:
      snprintf(line, sizeof(line), "    #%02zu pc %08x  /standin/libapp.so (standin_entry)", i,
               relative);
      break;
    case 2:
      snprintf(line, sizeof(line), "    #%02zu pc %08x  /standin/libapp.so", i, relative);
      break;
    default:
      snprintf(line, sizeof(line), "    #%02zu pc %08x  <unknown>", i,
               0xa0000000u + static_cast<unsigned>(i) * 0x10);
      break;
  }
  return line;
}

// The probe's faulting function opens the backtrace.
bool is_probe_first_line(const std::string& text) {
  offset_line line;
  return parse_offset_line(text, &line) && line.index == 0 && line.symbol == "probe_crash_here";
}

TEST(SelfCrashRoad, ChosenByApiLevelWithBothLibrariesPresent) {
  enum road { CORKSCREW, LIBUNWIND, RUNTIME };
  struct {
    int api;
    road expected;
  } cases[] = {{15, RUNTIME},   {16, CORKSCREW}, {20, CORKSCREW},
               {21, LIBUNWIND}, {23, LIBUNWIND}, {24, RUNTIME}};
  for (const auto& c : cases) {
    SCOPED_TRACE("api " + std::to_string(c.api));
    std::string err;
    std::vector<std::string> lines = crash_lines(c.api, "full", {}, &err);
    ASSERT_FALSE(lines.empty()) << err;
    EXPECT_EQ(c.expected == CORKSCREW, contains(err, "corkscrew: unwind\n")) << err;
    EXPECT_EQ(c.expected == LIBUNWIND, contains(err, "libunwind: init\n")) << err;
    EXPECT_EQ(c.expected == RUNTIME, contains(err, kRuntimeRoad)) << err;
    if (c.expected == CORKSCREW) {
      EXPECT_EQ(corkscrew_line(0), lines[0]);
    } else {
      EXPECT_TRUE(is_probe_first_line(lines[0])) << lines[0];
    }
  }
}

TEST(CorkscrewRoad, PrintsTheLibraryFramesAndReleasesWhatItGot) {
  std::string err;
  std::vector<std::string> lines = crash_lines(16, "full", {}, &err);
  ASSERT_EQ(4u, lines.size()) << err;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(corkscrew_line(i), lines[i]);
  EXPECT_FALSE(contains(err, "unexpected")) << err;
  EXPECT_TRUE(contains(err, "corkscrew: release\n")) << err;
  EXPECT_TRUE(contains(err, "corkscrew: free 4\n")) << err;
}

TEST(CorkscrewRoad, WithoutFreeTheSymbolsAreNotFreed) {
  std::string err;
  std::vector<std::string> lines = crash_lines(20, "partial", {}, &err);
  ASSERT_EQ(4u, lines.size()) << err;
  EXPECT_EQ(corkscrew_line(3), lines[3]);
  EXPECT_TRUE(contains(err, "corkscrew: release\n")) << err;
  EXPECT_FALSE(contains(err, "corkscrew: free")) << err;
}

TEST(CorkscrewRoad, FullBufferEndsTheBacktraceEarly) {
  std::string err;
  std::vector<std::string> lines = crash_lines(16, "full", {"STANDIN_FRAMES=64"}, &err);
  ASSERT_GT(lines.size(), 20u);
  EXPECT_LT(lines.size(), 64u);
  size_t bytes = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    bytes += lines[i].size() + 1;
    if (i + 1 < lines.size()) {
      EXPECT_EQ(corkscrew_line(i), lines[i]);
    } else {
      EXPECT_EQ(0u, corkscrew_line(i).rfind(lines[i], 0)) << lines[i];  // may be cut
    }
  }
  EXPECT_LE(bytes, 2047u);
  EXPECT_TRUE(contains(err, "corkscrew: free 64\n")) << err;
}

TEST(CorkscrewRoad, NothingFromTheLibraryFallsBackToTheRuntimeUnwinder) {
  struct {
    const char* env;
    const char* absent_call;  // made only when the library delivered something
  } cases[] = {
      {"STANDIN_FRAMES=0", "corkscrew: symbols"},
      {"STANDIN_NO_MAPS=1", "corkscrew: unwind"},
  };
  for (const auto& c : cases) {
    std::string err;
    std::vector<std::string> lines = crash_lines(16, "full", {c.env}, &err);
    ASSERT_FALSE(lines.empty()) << c.env;
    EXPECT_TRUE(is_probe_first_line(lines[0])) << lines[0];
    EXPECT_FALSE(contains(err, c.absent_call)) << err;
    EXPECT_FALSE(contains(err, "corkscrew: free")) << err;
  }
}

TEST(LibunwindRoad, StepsFromTheSignalContextAndNamesEachPc) {
  std::string err;
  std::vector<std::string> lines = crash_lines(21, "full", {}, &err);
  ASSERT_EQ(4u, lines.size()) << err;
  // Frame 0 is the eip of the context copy the library was given.
  EXPECT_TRUE(is_probe_first_line(lines[0])) << lines[0];
  std::string library = standin_dir("full") + "/libunwind.so";
  uint32_t marker = 0, size = 0;
  ASSERT_TRUE(nm_symbol(library, "standin_unwind_marker", &marker, &size));
  char expected[512];
  snprintf(expected, sizeof(expected), "    #01 pc %08x  %s (standin_unwind_marker+3)", marker + 3,
           library.c_str());
  EXPECT_EQ(expected, lines[1]);
  snprintf(expected, sizeof(expected), "    #02 pc %08x  %s (standin_unwind_marker+0)", marker,
           library.c_str());
  EXPECT_EQ(expected, lines[2]);
  EXPECT_EQ("    #03 pc 00000010  <unknown>", lines[3]);
  EXPECT_FALSE(contains(err, "not zeroed")) << err;
  EXPECT_FALSE(contains(err, kRuntimeRoad)) << err;
}

TEST(LibunwindRoad, StopsAtSixtyFourFrames) {
  std::string err;
  std::vector<std::string> lines =
      crash_lines(23, "full", {"STANDIN_FRAMES=100", "STANDIN_UNKNOWN_ONLY=1"}, &err);
  ASSERT_EQ(64u, lines.size()) << err;
  EXPECT_EQ("    #63 pc 00000010  <unknown>", lines[63]);
}

TEST(LibunwindRoad, NoUsableLibraryFallsBackToTheRuntimeUnwinder) {
  struct {
    const char* dir;
    const char* env;
    bool inits;  // the library was loaded and asked to start
  } cases[] = {
      {"full", "STANDIN_INIT_FAIL=1", true},
      {"partial", "STANDIN_FRAMES=4", false},
      {"none", "STANDIN_FRAMES=4", false},
  };
  for (const auto& c : cases) {
    std::string err;
    std::vector<std::string> lines = crash_lines(22, c.dir, {c.env}, &err);
    ASSERT_FALSE(lines.empty()) << c.dir << "\n" << err;
    EXPECT_TRUE(is_probe_first_line(lines[0])) << lines[0];
    EXPECT_EQ(c.inits, contains(err, "libunwind: init\n")) << c.dir << "\n" << err;
    EXPECT_EQ(c.inits, contains(err, "probe: libunwind ")) << c.dir << "\n" << err;
    EXPECT_TRUE(contains(err, kRuntimeRoad)) << c.dir << "\n" << err;
  }
}

TEST(LibunwindRoad, FaultInsideTheReportEndsTheProcessWithThatSignal) {
  // Every signal is blocked in the handler, so the kernel delivers the
  // second fault under the default action: the note stays, the backtrace
  // that was being gathered is lost.
  temp_file tombstone;
  probe_run run = run_probe({"crash", "22", tombstone.path()}, "full", {"STANDIN_STEP_FAULT=1"});
  ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status << "\n" << run.err;
  EXPECT_EQ(SIGSEGV, WTERMSIG(run.status));
  EXPECT_TRUE(contains(run.err, "libunwind: step faults\n")) << run.err;
  EXPECT_EQ(kSegvNote, tombstone.contents());
}

std::string real_path(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved != nullptr ? resolved : "";
  free(resolved);
  return result;
}

// A directory holding only "libunwind.so", a link to Debian's generic i386
// libunwind: that is the build that exports the _Ux86_ names, as the
// platform's "libunwind.so" does. Removed again with the object.
class real_libunwind_dir {
 public:
  real_libunwind_dir() {
    dir_ = make_temp_dir("zv_libunwind_");
    if (symlink(ZV_REAL_LIBUNWIND, library().c_str()) != 0) dir_.clear();
  }
  ~real_libunwind_dir() {
    if (dir_.empty()) return;
    unlink(library().c_str());
    rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }
  std::string library() const { return dir_ + "/libunwind.so"; }

 private:
  std::string dir_;
};

TEST(RealLibunwind, ApiLevels21To23PrintTheBacktraceThroughIt) {
  const std::string real = ZV_REAL_LIBUNWIND;
  if (real.empty() || access(real.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "Debian's i386 libunwind (libunwind8:i386, libunwind-dev:i386) is not "
                    "installed";
  }
  real_libunwind_dir libs;
  ASSERT_FALSE(libs.dir().empty());

  probe_run load = run_probe({"load", "21"}, libs.dir().c_str());
  EXPECT_EQ("kind=2 corkscrew=000000 libunwind=1111 mapped=01\n", load.out) << load.err;

  struct known_symbol {
    const char* name;
    uint32_t value = 0, size = 0;
    bool seen = false;
  } known[] = {{"probe_crash_here"}, {"main"}};
  for (known_symbol& k : known) ASSERT_TRUE(nm_symbol(ZV_PROBE_PATH, k.name, &k.value, &k.size));
  const std::string probe = real_path(ZV_PROBE_PATH);
  for (int api : {21, 22, 23}) {
    SCOPED_TRACE("api " + std::to_string(api));
    std::string err;
    std::vector<std::string> lines = crash_lines(api, libs.dir().c_str(), {}, &err);
    // The road's functions came from the real library, and the runtime
    // unwinder never walked: these lines are libunwind's.
    std::string served = "probe: libunwind " + libs.library() + "\n";
    EXPECT_TRUE(contains(err, served.c_str())) << err;
    EXPECT_EQ(real_path(real), real_path(libs.library()));
    EXPECT_FALSE(contains(err, kRuntimeRoad)) << err;
    ASSERT_GE(lines.size(), 2u) << err;
    EXPECT_LE(lines.size(), 64u);
    EXPECT_TRUE(is_probe_first_line(lines[0])) << lines[0];

    // The faulting function first, then its callers up to main, each where
    // nm puts it.
    for (known_symbol& k : known) k.seen = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      char prefix[32];
      snprintf(prefix, sizeof(prefix), "    #%02zu pc ", i);
      EXPECT_EQ(0u, lines[i].rfind(prefix, 0)) << lines[i];
      offset_line line;
      if (!parse_offset_line(lines[i], &line) || real_path(line.file) != probe) continue;
      for (known_symbol& k : known) {
        if (line.symbol != k.name) continue;
        EXPECT_EQ(k.value + line.offset, line.pc) << lines[i];
        EXPECT_LT(line.offset, k.size) << lines[i];
        k.seen = true;
      }
    }
    for (const known_symbol& k : known) EXPECT_TRUE(k.seen) << k.name;
  }
}

}  // namespace
