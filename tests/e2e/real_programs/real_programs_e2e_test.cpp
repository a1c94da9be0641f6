// Debian's own programs, as they are installed, crashing with a crash
// handler preloaded into them (real_crash_handler.cpp): the handler stops
// in its signal handler, gdb attaches to that stop and prints the crashed
// thread's backtrace, then the handler starts the dumper with the request
// of the build's ABI on the same stop. Every frame of the tombstone's
// backtrace below the handler's own frames must equal gdb's: the pc, the
// module and the function name (gdb without separate debug files, so that
// it names frames from the same symbol tables as the dumper).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash_run.h"
#include "dumper_launch.h"
#include "gdb_oracle.h"
#include "park_target.h"
#include "run_command.h"
#include "test_files.h"

namespace {

// The handler's descriptors in the program.
constexpr int kReportFd = 10;
constexpr int kControlFd = 11;
// Bounds on waiting for the program's own events (its start, a crash, a
// dump): failures only, far above what the machine needs under load.
constexpr int kEventTimeoutMs = 120000;
constexpr int kGdbTimeoutS = 120;
// Frames the comparison needs at least, so that a walk or a gdb run that
// stops early cannot pass.
constexpr size_t kMinComparedFrames = 5;

struct program_case {
  const char* name;
  std::vector<std::string> argv;        // "@EXT@" is the test's SQLite extension
  std::vector<std::string> environment; // extra NAME=VALUE
  std::vector<std::string> modules;     // must appear among the frames (parts of paths)
  bool through_handler;                 // the fault runs inside a signal handler
};

void PrintTo(const program_case& c, std::ostream* out) { *out << c.name; }

const char kPythonSignal[] =
    "import ctypes, os, signal\n"
    "libc = ctypes.CDLL(None)\n"
    "crash = ctypes.CFUNCTYPE(None, ctypes.c_int)(lambda s: ctypes.string_at(0))\n"
    "libc.signal(signal.SIGUSR1, crash)\n"
    "os.kill(os.getpid(), signal.SIGUSR1)\n";

std::vector<program_case> program_cases() {
  return {
      // strlen(NULL) in the C library, called through libffi from ctypes.
      {"python3",
       {"/usr/bin/python3", "-c", "import ctypes; ctypes.string_at(0)"},
       {},
       {"/libc.so.6", "/libffi.so.8", "/_ctypes.cpython-311-x86_64-linux-gnu.so", "/python3.11"},
       false},
      // The same fault in Python code that a C signal handler runs: a
      // libffi closure called from the kernel's signal frame.
      {"python3_signal_handler",
       {"/usr/bin/python3", "-c", kPythonSignal},
       {},
       {"/libc.so.6", "/libffi.so.8", "/python3.11"},
       true},
      // unpack "p" reads a string at the address 16: strlen in the C
      // library, called from perl's own unpack.
      {"perl",
       {"/usr/bin/perl", "-e", "print unpack('p', pack('J', 16))"},
       {},
       {"/libc.so.6", "/usr/bin/perl"},
       false},
      // Unsafe signals run the Perl handler inside the C one.
      {"perl_signal_handler",
       {"/usr/bin/perl", "-e",
        "$SIG{USR1} = sub { print unpack('p', pack('J', 16)) }; kill 'USR1', $$"},
       {"PERL_SIGNALS=unsafe"},
       {"/libc.so.6", "/usr/bin/perl"},
       true},
      // An extension whose init function writes through a null pointer,
      // loaded through Debian's libsqlite3 by the shell.
      {"sqlite3",
       {"/usr/bin/sqlite3", ":memory:", ".load @EXT@"},
       {},
       {"/libzv_sqlite_fault.so", "/libsqlite3.so.0", "/usr/bin/sqlite3"},
       false},
  };
}

struct mapping {
  uint64_t start = 0, end = 0, offset = 0;
  std::string path;
};

std::vector<mapping> read_maps(pid_t pid) {
  std::vector<mapping> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line)) {
    mapping m;
    char perms[8];
    unsigned long long start, end, offset;
    int used = 0;
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &offset,
               &used) < 4) {
      continue;
    }
    m.start = start;
    m.end = end;
    m.offset = offset;
    if (used > 0 && static_cast<size_t>(used) <= line.size()) m.path = line.substr(used);
    out.push_back(m);
  }
  return out;
}

std::string path_of(const std::vector<mapping>& maps, uint64_t pc) {
  for (const mapping& m : maps) {
    if (pc >= m.start && pc < m.end) return m.path;
  }
  return "";
}

// The lowest p_vaddr of the file's PT_LOAD headers, from readelf.
uint64_t first_load_vaddr(const std::string& path) {
  std::istringstream in(run_command({"readelf", "-lW", path}, 60));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type, offset, vaddr;
    if (fields >> type >> offset >> vaddr && type == "LOAD") {
      return strtoull(vaddr.c_str(), nullptr, 16);
    }
  }
  return 0;
}

// Where the file's image starts in the process: its mapping at offset 0.
bool image_base(const std::vector<mapping>& maps, const std::string& path, uint64_t* base) {
  for (const mapping& m : maps) {
    if (m.path == path && m.offset == 0) {
      *base = m.start;
      return true;
    }
  }
  return false;
}

struct frame {
  uint64_t pc = 0;       // absolute
  std::string name;      // "" when unnamed
  std::string module;    // mapping path
  bool signal = false;   // a signal frame to gdb
};

// gdb's frames of thread `tid` through its Python interface, which gives
// every frame's pc (bt prints none for a signal frame) and tells the signal
// frames from the others; stack_frames leaves out what the tombstone cannot
// have (inlined and tail-call frames).
const char kGdbFrames[] =
    "for t in gdb.selected_inferior().threads():\n"
    "    if t.ptid[1] != int(gdb.parse_and_eval('$zv_tid')):\n"
    "        continue\n"
    "    t.switch()\n"
    "    for f in stack_frames(gdb.newest_frame()):\n"
    "        kind = 'signal' if f.type() == gdb.SIGTRAMP_FRAME else 'normal'\n"
    "        print('zvframe %x %s %s' % (f.pc(), kind, f.name() or ''))\n";

std::vector<frame> gdb_frames(const std::string& text) {
  std::vector<frame> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag, pc, kind;
    if (!(fields >> tag >> pc >> kind) || tag != "zvframe") continue;
    frame f;
    f.pc = strtoull(pc.c_str(), nullptr, 16);
    f.signal = kind == "signal";
    std::getline(fields >> std::ws, f.name);
    out.push_back(f);
  }
  return out;
}

// The tombstone's first backtrace (the crashed thread's), made absolute
// through the process's maps.
std::vector<frame> tombstone_frames(const std::string& tombstone, const std::vector<mapping>& maps,
                                    std::string* why) {
  std::vector<frame> out;
  size_t at = tombstone.find("\nbacktrace:\n");
  if (at == std::string::npos) {
    *why = "no backtrace";
    return out;
  }
  std::istringstream in(tombstone.substr(at + 12));
  std::string line;
  static const std::regex kFrame(
      R"(    #\d\d pc ([0-9a-f]{16})  (.*?)(?: \(([^ ()]+?)(?:\+\d+)?\))?)");
  std::map<std::string, uint64_t> bias;
  std::smatch m;
  while (std::getline(in, line) && !line.empty()) {
    if (!std::regex_match(line, m, kFrame)) {
      *why += "unread line: " + line + "\n";
      continue;
    }
    frame f;
    f.module = m[2];
    f.name = m[3];
    uint64_t rel = strtoull(m[1].str().c_str(), nullptr, 16);
    uint64_t base = 0;
    if (!image_base(maps, f.module, &base)) {
      *why += "no image base for " + f.module + "\n";
    } else {
      if (bias.count(f.module) == 0) {
        bias[f.module] = f.module[0] == '/' ? first_load_vaddr(f.module) : 0;
      }
      f.pc = base + rel - bias[f.module];
    }
    out.push_back(f);
  }
  return out;
}

// gdb reads the same symbol tables as the dumper (its separate debug files
// are turned off), so the names must be the same: both none, equal, or two
// names of one address in the library (aliases such as kill and __kill).
bool same_names(const std::string& gdb, const std::string& ours, const std::string& module) {
  if (gdb == ours) return true;
  return !gdb.empty() && !ours.empty() && frame_names_match(gdb, ours, module);
}

std::string hex(uint64_t v) {
  char text[32];
  snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(v));
  return text;
}

// Reads one "WORD N" line from fd; false at the end or after the bound.
bool read_report(int fd, std::string* pending, const std::string& word, long* value) {
  for (;;) {
    size_t nl = pending->find('\n');
    if (nl != std::string::npos) {
      std::string line = pending->substr(0, nl);
      pending->erase(0, nl + 1);
      if (line.compare(0, word.size() + 1, word + " ") == 0) {
        *value = strtol(line.c_str() + word.size() + 1, nullptr, 10);
        return true;
      }
      continue;
    }
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, kEventTimeoutMs) <= 0) return false;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    pending->append(buf, static_cast<size_t>(n));
  }
}

// A Debian program started with the handler preloaded.
struct crashing_program {
  pid_t pid = -1;
  int report = -1;   // the handler's lines
  int control = -1;  // our words to it
  std::string pending;

  ~crashing_program() { finish(); }

  // Closes the control pipe (the handler lets the program die of its
  // signal) and returns the program's wait status.
  int finish() {
    if (control >= 0) close(control);
    control = -1;
    if (report >= 0) close(report);
    report = -1;
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

bool start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& tombstone, crashing_program* p) {
  int report[2], control[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;
  if (pipe2(control, O_CLOEXEC) != 0) return false;
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin",
      "LD_PRELOAD=" + bin_dir() + "/libzv_real_crash_handler.so",
      "ZV_REAL_DUMPER=" + bin_dir() + "/zvcrash_dumper",
      "ZV_REAL_TOMBSTONE=" + tombstone,
      "ZV_REAL_REPORT_FD=" + std::to_string(kReportFd),
      "ZV_REAL_CONTROL_FD=" + std::to_string(kControlFd),
  };
  environment.insert(environment.end(), env.begin(), env.end());
  pid_t child = fork();
  if (child == 0) {
    dup2(report[1], kReportFd);
    dup2(control[0], kControlFd);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    std::vector<char*> cargv, cenv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& e : environment) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(report[1]);
  close(control[0]);
  p->pid = child;
  p->report = report[0];
  p->control = control[1];
  return child > 0;
}

class RealPrograms : public ::testing::TestWithParam<program_case> {};

TEST_P(RealPrograms, EveryFrameGdbVerifiesIsGdbs) {
  const program_case& c = GetParam();
  if (access(c.argv[0].c_str(), X_OK) != 0) GTEST_SKIP() << c.argv[0] << " is not installed";
  const std::string dir = make_temp_dir("zv_real_");
  const std::string tombstone = dir + "/tombstone.txt";
  std::vector<std::string> argv = c.argv;
  for (std::string& a : argv) {
    size_t at = a.find("@EXT@");
    if (at != std::string::npos) a.replace(at, 5, bin_dir() + "/libzv_sqlite_fault.so");
  }

  crashing_program program;
  ASSERT_TRUE(start_program(argv, c.environment, tombstone, &program));
  long tid = 0;
  ASSERT_TRUE(read_report(program.report, &program.pending, "crash", &tid))
      << c.name << " never reached the crash handler";
  ASSERT_EQ(program.pid, tid) << "the crash is expected on the main thread";

  // gdb first, while nobody else traces the program; it detaches on exit.
  const std::string script = dir + "/frames.py";
  {
    std::ofstream out(script);
    out << kGdbStackFramesPython << kGdbFrames;
  }
  std::string gdb_text = run_command(
      gdb_attach_command(std::to_string(program.pid),
                         {"-ex", "set backtrace past-main on", "-ex",
                          "set $zv_tid = " + std::to_string(tid), "-x", script}),
      kGdbTimeoutS);
  std::vector<frame> gdb = gdb_frames(gdb_text);
  ASSERT_FALSE(gdb.empty()) << gdb_text;

  // Then the dumper, started by the handler on the same stop.
  ASSERT_EQ(1, write(program.control, "d", 1));
  long dump_status = -1;
  ASSERT_TRUE(read_report(program.report, &program.pending, "dumped", &dump_status));
  EXPECT_EQ(0, dump_status) << describe_status(static_cast<int>(dump_status));
  EXPECT_TRUE(released(program.pid));
  const std::vector<mapping> maps = read_maps(program.pid);
  std::string text = read_file(tombstone);
  std::string why;
  std::vector<frame> ours = tombstone_frames(text, maps, &why);
  EXPECT_TRUE(why.empty()) << why;
  ASSERT_FALSE(ours.empty()) << text;
  EXPECT_NE(std::string::npos, text.find(TARGET_ADDR_BITS == 64 ? "\nABI: 'x86_64'\n" : "\nABI: 'x86'\n"));

  // gdb starts in the handler; the tombstone at the fault, which gdb shows
  // right after the first signal frame.
  size_t base = 0;
  while (base < gdb.size() && !gdb[base].signal) base++;
  base++;
  ASSERT_LT(base, gdb.size()) << gdb_text;
  for (frame& g : gdb) g.module = path_of(maps, g.pc);

  std::ostringstream report;
  const size_t compared = std::min(gdb.size() - base, ours.size());
  size_t equal = 0, named = 0, signal_frames = 0;
  bool exact = true;  // frame 0 is at its pc, as is a frame a signal interrupted
  std::set<std::string> modules;
  for (size_t i = 0; i < compared; i++) {
    const frame& g = gdb[base + i];
    const frame& w = ours[i];
    modules.insert(w.module);
    // A return address is shown lowered by one, into its call.
    const uint64_t lowered = exact || g.signal ? 0 : 1;
    bool ok = g.pc == w.pc + lowered && g.module == w.module && same_names(g.name, w.name, w.module);
    exact = g.signal;
    if (g.signal) signal_frames++;
    if (ok && !g.name.empty()) named++;
    std::string line = "#" + std::to_string(i) + " gdb " + hex(g.pc) + " " + g.name + " [" +
                       g.module + "], ours " + hex(w.pc) + " " + w.name + " [" + w.module + "]";
    if (ok) {
      equal++;
    } else {
      ADD_FAILURE() << c.name << " frame differs: " << line;
    }
    report << (ok ? "  = " : "  ! ") << line << "\n";
  }
  std::cout << c.name << ": " << equal << " of " << compared << " frames equal to gdb's (gdb "
            << gdb.size() - base << ", tombstone " << ours.size() << "; " << named
            << " of them named)\n"
            << report.str();
  RecordProperty("frames_equal_to_gdb", static_cast<int>(equal));
  EXPECT_EQ(gdb.size() - base, ours.size()) << "gdb and the tombstone end at different depths\n"
                                             << gdb_text << "\n" << text;
  EXPECT_GE(compared, kMinComparedFrames) << gdb_text;
  for (const std::string& part : c.modules) {
    bool seen = false;
    for (const std::string& m : modules) seen = seen || m.find(part) != std::string::npos;
    EXPECT_TRUE(seen) << part << " among the frames";
  }
  EXPECT_EQ(c.through_handler ? 1u : 0u, signal_frames) << "signal frames among the compared";

  int status = program.finish();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << describe_status(status);
  unlink(tombstone.c_str());
  unlink(script.c_str());
  rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Debian, RealPrograms, ::testing::ValuesIn(program_cases()),
                         [](const ::testing::TestParamInfo<program_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
