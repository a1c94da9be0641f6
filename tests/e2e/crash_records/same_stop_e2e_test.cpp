// The example app's crashes against gdb on the very stop the dumper
// reports. In place of the dumper the crash handler starts a script that
// attaches gdb to the app (waiting in its handler), has it write down the
// interrupted registers, the frames from the signal frame out and the
// memory around the stack pointer and every register, then execs the real
// dumper. The report's registers, frames (names and image-relative pcs),
// stack words and memory-near words must be gdb's.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crash_run.h"
#include "gdb_oracle.h"
#include "report_arch.h"
#include "run_command.h"
#include "test_files.h"

namespace {

// Bytes gdb copies above the crashed frame's stack pointer: the frames'
// stack words of the example app lie well inside.
const unsigned kStackBytesAbove = 16384;
// Bytes gdb copies below it (the report shows 16 words there) and around
// each register (the report's window is 256 bytes from 32 below).
const unsigned kStackBytesBelow = 256;
const unsigned kNearBytesBefore = 64;
const unsigned kNearBytesAfter = 320;
// gdb frames written down at most.
const unsigned kGdbFrames = 64;

// Run by gdb attached to the app. Finds the thread with a signal frame,
// selects the frame it interrupted and writes, one per line:
//   thread TID
//   reg NAME HEX
//   frame PC_HEX REL_HEX\tSYMBOL\tMAPPING   (REL: pc - start + offset)
//   mem ADDRESS_HEX WORD_HEX|-
// SYMBOL is the ELF symbol gdb finds for the pc (above frame 0 for the
// call before the return address), as the report names frames.
const char kGdbScript[] = R"PY(
import itertools
out = open(OUT, "w")
inf = gdb.selected_inferior()
word = gdb.lookup_type("unsigned long").sizeof
mask = (1 << (8 * word)) - 1
maps = []
for line in open("/proc/%d/maps" % inf.pid):
    f = line.rstrip("\n").split(None, 5)
    s, e = (int(x, 16) for x in f[0].split("-"))
    maps.append((s, e, int(f[2], 16), f[5] if len(f) > 5 else "", f[1][0] == "r"))
def where(pc):
    for s, e, off, name, readable in maps:
        if s <= pc < e:
            return pc - s + off, name
    return 0, ""
# gdb reads what the process could not (a thread stack's guard page, with
# the force of a debugger): such a page counts as unreadable.
def readable(a):
    return any(s <= a < e and r for s, e, off, name, r in maps)
def symbol(pc):
    text = gdb.execute("info symbol %#x" % pc, to_string=True)
    if text.startswith("No symbol"):
        return ""
    return text.split(" in section ")[0].split(" + ")[0].strip()
def dump(start, end):
    start -= start % word
    for a in range(max(start, 0), min(end, mask + 1), word):
        try:
            if not readable(a):
                raise gdb.MemoryError("not readable")
            b = inf.read_memory(a, word).tobytes()
            out.write("mem %x %x\n" % (a, int.from_bytes(b, "little")))
        except gdb.MemoryError:
            out.write("mem %x -\n" % a)
for th in inf.threads():
    th.switch()
    walk = stack_frames(gdb.newest_frame())
    for f in walk:
        if f.type() == gdb.SIGTRAMP_FRAME:
            break
    else:
        continue
    # The frame the signal interrupted, and the frames out from it.
    frames = list(itertools.islice(walk, FRAMES))
    if not frames:
        continue
    out.write("thread %d\n" % th.ptid[1])
    values = [int(frames[0].read_register(r)) & mask for r in REGS]
    for r, v in zip(REGS, values):
        out.write("reg %s %x\n" % (r, v))
    sp = int(frames[0].read_register(SP)) & mask
    for n, f in enumerate(frames):
        rel, name = where(f.pc())
        call = f.pc() - (1 if n > 0 else 0)
        out.write("frame %x %x\t%s\t%s\n" % (f.pc(), rel, symbol(call), name))
    dump(sp - BELOW, sp + ABOVE)
    for v in values:
        dump(v - BEFORE, v + AFTER)
out.close()
)PY";

struct gdb_frame {
  uint64_t pc = 0, rel = 0;
  std::string function, mapping;
};

struct gdb_view {
  int tid = 0;
  std::map<std::string, uint64_t> regs;
  std::vector<gdb_frame> frames;
  std::map<uint64_t, std::string> memory;  // word address -> hex word, or "-"
};

gdb_view read_gdb_view(const std::string& path) {
  gdb_view view;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "thread") {
      words >> view.tid;
    } else if (kind == "reg") {
      std::string name, value;
      words >> name >> value;
      view.regs[name] = std::stoull(value, nullptr, 16);
    } else if (kind == "frame") {
      std::vector<std::string> tabs;
      std::stringstream rest(line.substr(6));
      std::string part;
      while (std::getline(rest, part, '\t')) tabs.push_back(part);
      if (tabs.size() < 2) continue;
      gdb_frame f;
      unsigned long long pc = 0, rel = 0;
      if (sscanf(tabs[0].c_str(), "%llx %llx", &pc, &rel) != 2) continue;
      f.pc = pc;
      f.rel = rel;
      f.function = tabs[1];
      if (tabs.size() > 2) f.mapping = tabs[2];
      view.frames.push_back(f);
    } else if (kind == "mem") {
      std::string address, value;
      words >> address >> value;
      uint64_t a = std::stoull(address, nullptr, 16);
      if (value != "-") {
        char padded[32];
        snprintf(padded, sizeof(padded), "%0*llx",
                 static_cast<int>(this_report_arch().word_digits),
                 static_cast<unsigned long long>(std::stoull(value, nullptr, 16)));
        value = padded;
      }
      view.memory[a] = value;
    }
  }
  return view;
}

// The script the crash handler starts as its dumper; the gdb script and
// its output lie beside it.
std::string write_gdb_dumper(const std::string& dir) {
  const report_arch& arch = this_report_arch();
  std::string regs;
  for (const std::vector<std::string>& row : arch.rows) {
    for (const std::string& r : row) regs += "\"" + r + "\", ";
  }
  std::ofstream(dir + "/view.py")
      << "OUT = \"" << dir << "/view.txt\"\n"
      << "REGS = [" << regs << "]\n"
      << "SP = \"" << arch.sp_register << "\"\n"
      << "FRAMES = " << kGdbFrames << "\nBELOW = " << kStackBytesBelow
      << "\nABOVE = " << kStackBytesAbove << "\nBEFORE = " << kNearBytesBefore
      << "\nAFTER = " << kNearBytesAfter << "\n"
      << kGdbStackFramesPython << kGdbScript;
  std::string gdb = run_shell("command -v gdb");
  while (!gdb.empty() && gdb.back() == '\n') gdb.pop_back();
  // The handler starts its dumper with an empty environment, the request
  // on standard input: gdb must not read it. No word of the command holds
  // a character that double quotes leave special but "$PPID", the app.
  std::vector<std::string> argv = gdb_attach_command(
      "$PPID", {"-ex", "set backtrace past-main on", "-x", dir + "/view.py"});
  argv[0] = gdb;
  std::string command;
  for (const std::string& word : argv) command += "\"" + word + "\" ";
  std::string script = dir + "/dumper.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                        << command << "</dev/null >'" << dir << "/gdb.log' 2>&1\n"
                        << "exec '" << bin_dir() << "/zvcrash_dumper'\n";
  chmod(script.c_str(), 0755);
  return gdb.empty() ? "" : script;
}

struct report_frame {
  uint64_t rel;
  std::string location, function;
};

std::vector<report_frame> report_frames(const std::string& tombstone) {
  std::vector<report_frame> out;
  std::regex line("^    #\\d\\d+ pc (" + hex_word_pattern() +
                  ")  (\\S.*?)(?: \\(offset 0x[0-9a-f]+\\))?(?: \\(([^ ()+]+)(?:\\+\\d+)?\\))?$");
  for (const std::string& l : tombstone_section(tombstone, "backtrace:")) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) {
      ADD_FAILURE() << l;
      continue;
    }
    out.push_back({std::stoull(m[1], nullptr, 16), m[2], m[3]});
  }
  return out;
}

class SameStop : public ::testing::TestWithParam<const char*> {};

TEST_P(SameStop, RegistersFramesAndMemoryAreGdbs) {
  const std::string scenario = GetParam();
  std::string dir = make_temp_dir();
  std::string dumper = write_gdb_dumper(dir);
  if (dumper.empty()) GTEST_SKIP() << "no gdb here";
  crash_run run = run_crash_app(scenario, {"--dumper", dumper});
  ASSERT_EQ(run.dumper_status, "exit 0") << run.stderr_text << read_file(dir + "/gdb.log");
  gdb_view gdb = read_gdb_view(dir + "/view.txt");
  std::string gdb_log = read_file(dir + "/gdb.log");
  if (gdb.tid == 0 && gdb_log.find("ptrace: Operation not permitted") != std::string::npos) {
    // Without the right to trace, gdb may start before the handler names
    // its dumper the app's tracer.
    GTEST_SKIP() << "gdb may not attach to the app here: " << gdb_log;
  }
  ASSERT_NE(gdb.tid, 0) << gdb_log;
  const std::string& t = run.tombstone;
  const report_arch& arch = this_report_arch();

  // The crashed thread.
  EXPECT_NE(t.find(", tid: " + std::to_string(gdb.tid) + ", name: "), std::string::npos) << t;

  // Every register of the block.
  std::map<std::string, uint64_t> regs = crashed_registers(t);
  ASSERT_EQ(regs.size(), gdb.regs.size()) << t;
  for (const auto& r : gdb.regs) {
    EXPECT_EQ(regs[r.first], r.second) << r.first;
  }

  // Frame by frame from the interrupted one: the image-relative pc (a
  // return address less one above frame 0: the call it returns from), the
  // file and the name.
  std::vector<report_frame> ours = report_frames(t);
  ASSERT_GE(ours.size(), 3u) << t;
  ASSERT_GE(gdb.frames.size(), ours.size()) << read_file(dir + "/view.txt");
  for (size_t i = 0; i < ours.size(); i++) {
    const gdb_frame& g = gdb.frames[i];
    EXPECT_EQ(ours[i].rel, g.rel - (i == 0 ? 0 : 1)) << "#" << i << " " << ours[i].location;
    EXPECT_EQ(ours[i].location, g.mapping) << "#" << i;
    EXPECT_TRUE(frame_names_match(g.function, ours[i].function, g.mapping))
        << "#" << i << " gdb " << g.function << ", ours " << ours[i].function;
  }

  // The stack words and the memory near registers, word by word.
  auto word_at = [&](uint64_t address, const std::string& shown, const std::string& where) {
    auto it = gdb.memory.find(address);
    if (it == gdb.memory.end()) {
      ADD_FAILURE() << where << ": gdb copied nothing at " << std::hex << address;
      return;
    }
    EXPECT_EQ(shown, it->second == "-" ? word_dashes() : it->second)
        << where << " at " << std::hex << address;
  };
  const std::string dots(arch.word_digits, '.');
  std::regex stack_line("^(?:    #\\d\\d  |         )(" + hex_word_pattern() + ")  (" +
                        hex_word_pattern() + ")(?:  .*)?$");
  int stack_words = 0;
  for (const std::string& l : tombstone_section(t, "stack:")) {
    if (l == "         " + dots + "  " + dots) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, stack_line)) << l;
    word_at(std::stoull(m[1], nullptr, 16), m[2], "stack");
    stack_words++;
  }
  EXPECT_GE(stack_words, 16);
  int near_words = 0;
  for (const std::string& r : arch.near) {
    std::vector<std::string> lines = tombstone_section(t, "memory near " + r + ":");
    for (const std::string& l : lines) {
      std::istringstream fields(l);
      std::string address;
      fields >> address;
      uint64_t at = std::stoull(address, nullptr, 16);
      for (size_t w = 0; w < 16 / arch.word_bytes; w++) {
        std::string shown;
        fields >> shown;
        word_at(at + w * arch.word_bytes, shown, "memory near " + r);
        near_words++;
      }
    }
  }
  EXPECT_GT(near_words, 0);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SameStop,
                         ::testing::Values("null", "abort", "ill", "fpe", "thread", "edge",
                                           "dead"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
