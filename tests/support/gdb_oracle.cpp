/*
 * Gets backtraces of a live process from gdb and eu-stack and compares them frame by frame with
 * others. The two fetch functions run the tool and hand its text to the matching parser, which
 * files frames under the thread id of the last header line. compare_frame_names then works through
 * frame_names_match, which accepts different spellings of one function and, as a last resort, asks
 * nm whether two names share an address. match_expected_chain instead checks a backtrace against a
 * list of known names.
 */
#include "gdb_oracle.h"

#include <cxxabi.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "park_target.h"

namespace {

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// "#12  rest": the frame number's digits, then the text after the spaces.
bool frame_line(const std::string& line, std::string* rest) {
  // Lines without "#" and a digit at the start, such as gdb's messages between the frames, are
  // refused, and rest keeps its old text.
  if (line.size() < 2 || line[0] != '#' || line[1] < '0' || line[1] > '9') return false;
  size_t i = 1;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++;
  while (i < line.size() && line[i] == ' ') i++;
  *rest = line.substr(i);
  return true;
}

// Parses "0x1234" at the start of text; returns the characters used.
size_t take_hex(const std::string& text, target_addr* value) {
  // Without the prefix the result is 0 and value stays untouched; the gdb parser relies on that
  // for frames printed without an address.
  if (text.compare(0, 2, "0x") != 0) return 0;
  size_t i = 2;
  uint64_t v = 0;
  while (i < text.size() && isxdigit(static_cast<unsigned char>(text[i]))) {
    char c = static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    i++;
  }
  // eu-stack sometimes prints 64-bit junk for a 32-bit pc: keep the low
  // half there.
  *value = static_cast<target_addr>(v);
  return i;
}

// atoi stops at the first character that is no digit, so "(LWP 18144)" with the marker "(LWP "
// gives 18144; a missing marker gives -1.
int number_after(const std::string& line, const char* marker) {
  size_t at = line.find(marker);
  if (at == std::string::npos) return -1;
  return atoi(line.c_str() + at + strlen(marker));
}

// Without an '@' find returns npos and the whole name stays; "memcpy@@GLIBC_2.14" becomes
// "memcpy".
std::string strip_version(const std::string& name) { return name.substr(0, name.find('@')); }

// name -> address from nm (dynamic and static symbol tables), per library.
const std::map<std::string, uint64_t>& symbol_addresses(const std::string& library) {
  static std::map<std::string, std::map<std::string, uint64_t>> cache;
  auto found = cache.find(library);
  if (found != cache.end()) return found->second;
  // The entry exists before nm runs, so a library for which nm prints nothing keeps an empty table
  // and is not tried again.
  std::map<std::string, uint64_t>& table = cache[library];
  for (const char* table_flag : {"-D", "-a"}) {
    std::istringstream in(run_command(
        {"nm", table_flag, "--defined-only", "--format=posix", library}, 30));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string name, type, value;
      if (!(fields >> name >> type >> value)) continue;
      // emplace keeps the first address seen for a name, so the dynamic table, read first, wins
      // over the static one, and the first listed version of a symbol over later ones.
      table.emplace(strip_version(name), strtoull(value.c_str(), nullptr, 16));
    }
  }
  return table;
}

std::string demangled_without_params(const std::string& name) {
  if (name.compare(0, 2, "_Z") != 0) return name;
  int status = 0;
  char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (text == nullptr) return name;
  std::string out = text;
  free(text);
  // Cuts the parameter list, so "_Z3fooi", demangled to "foo(int)", comes out as "foo".
  return out.substr(0, out.find('('));
}

}  // namespace


oracle_backtraces parse_gdb_backtraces(const std::string& text) {
  oracle_backtraces result;
  std::vector<oracle_frame>* current = nullptr;
  std::istringstream in(text);
  std::string line, rest;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "Thread ") == 0) {
      // "Thread 3 (Thread 0xf752fb40 (LWP 18144) "name"):", or
      // "Thread 1 (process 123):" for a program without threads.
      int tid = number_after(line, "(LWP ");
      if (tid < 0) tid = number_after(line, "(process ");
      // A header without a usable id clears current, so the frames after it are dropped and not
      // added to the previous thread.
      current = tid > 0 ? &result[tid] : nullptr;
      continue;
    }
    if (current == nullptr || !frame_line(line, &rest)) continue;
    oracle_frame frame;
    // For "0xf7001234 in read () from /lib/libc.so.6" this takes the pc, the next step removes "
    // in ", the library is what follows the last " from ", and the name ends before " (", leaving
    // "read".
    size_t used = take_hex(rest, &frame.pc);
    if (used > 0) {
      rest.erase(0, used);
      if (rest.compare(0, 4, " in ") == 0) rest.erase(0, 4);
    }
    size_t from = rest.rfind(" from ");
    if (from != std::string::npos) frame.library = rest.substr(from + 6);
    if (rest.compare(0, strlen(PARK_SIGNAL_FRAME), PARK_SIGNAL_FRAME) == 0) {
      frame.name = PARK_SIGNAL_FRAME;
    } else {
      frame.name = rest.substr(0, rest.find(" ("));
      // An unknown function becomes an empty name, which frame_names_match accepts against any
      // other.
      if (frame.name == "??") frame.name.clear();
    }
    current->push_back(frame);
  }
  return result;
}

oracle_backtraces parse_eu_stack(const std::string& text) {
  oracle_backtraces result;
  std::vector<oracle_frame>* current = nullptr;
  std::istringstream in(text);
  std::string line, rest;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "TID ") == 0) {
      int tid = atoi(line.c_str() + 4);
      current = tid > 0 ? &result[tid] : nullptr;
      continue;
    }
    if (current == nullptr || !frame_line(line, &rest)) continue;
    oracle_frame frame;
    size_t used = take_hex(rest, &frame.pc);
    rest.erase(0, used);
    size_t start = rest.find_first_not_of(' ');
    if (start != std::string::npos) {
      std::string name = rest.substr(start);
      // When " - " is absent, find returns npos and the whole remainder is the name.
      frame.name = name.substr(0, name.find(" - "));  // " - module" with -m
      if (frame.name == "??") frame.name.clear();
    }
    current->push_back(frame);
  }
  return result;
}

std::vector<std::string> gdb_attach_command(const std::string& pid,
                                            const std::vector<std::string>& more) {
  // What the dumper has, and no more: the files as they are loaded, without
  // the detached debug files of a -dbg package (from which gdb would add
  // inlined and tail-call frames, and names of local symbols, that no
  // stack and no table of the process holds). And every frame's address,
  // also where gdb would leave it out (a pc at the start of a line).
  std::vector<std::string> argv = {"gdb", "-batch", "-nx", "-iex", "set debug-file-directory",
                                   "-p", pid, "-ex", "set pagination off", "-ex",
                                   "set print frame-info location-and-address"};
  // The caller's commands come last, so they run with the settings above in force. The debug
  // directory goes through -iex because that is carried out before gdb attaches and loads symbols,
  // whereas -ex comes after.
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}

// The generator walks outward from f and leaves out inlined and tail-call frames, which have no
// frame of their own on the stack. An error from older() ends the walk, keeping the frames already
// yielded.
const char kGdbStackFramesPython[] = R"PY(
import gdb
def stack_frames(f):
    while f is not None:
        if f.type() not in (gdb.INLINE_FRAME, gdb.TAILCALL_FRAME):
            yield f
        try:
            f = f.older()
        except gdb.error:
            return
)PY";

bool gdb_backtraces(pid_t pid, oracle_backtraces* out, std::string* raw) {
  std::string text =
      run_command(gdb_attach_command(std::to_string(pid), {"-ex", "thread apply all bt"}), 120);
  *out = parse_gdb_backtraces(text);
  if (raw != nullptr) *raw = text;
  // Success means that at least one thread header was recognised, not that the backtraces are
  // complete; raw receives the tool's text either way.
  return !out->empty();
}

bool eu_stack_backtraces(pid_t pid, oracle_backtraces* out, std::string* raw) {
  // With -n 0 eu-stack puts no limit on the number of frames per thread.
  std::string text = run_command({"eu-stack", "-n", "0", "-p", std::to_string(pid)}, 120);
  *out = parse_eu_stack(text);
  if (raw != nullptr) *raw = text;
  return !out->empty();
}

// Goes from cheap to costly: equal or unknown names, the signal frame, demangled names without
// parameters, and last the symbol addresses, which let aliases of one function match. That last
// step needs an absolute path for nm, so a name like "[vdso]" ends in a mismatch.
bool frame_names_match(const std::string& a, const std::string& b, const std::string& library) {
  if (a == b || a.empty() || b.empty()) return true;
  if (a == PARK_SIGNAL_FRAME || b == PARK_SIGNAL_FRAME) return true;
  if (demangled_without_params(a) == demangled_without_params(b)) return true;
  if (library.empty() || library[0] != '/') return false;
  const std::map<std::string, uint64_t>& symbols = symbol_addresses(library);
  auto sa = symbols.find(strip_version(a)), sb = symbols.find(strip_version(b));
  return sa != symbols.end() && sb != symbols.end() && sa->second == sb->second;
}

std::vector<std::string> compare_frame_names(const std::vector<oracle_frame>& expected,
                                             const std::vector<oracle_frame>& actual,
                                             size_t limit, pid_t pid) {
  std::vector<std::string> mismatches;
  // Only the frames both sides have are compared: with a limit of 5, 8 expected and 3 actual
  // frames, three pairs are checked and the differing length is not reported.
  size_t n = std::min(limit, std::min(expected.size(), actual.size()));
  for (size_t i = 0; i < n; i++) {
    const oracle_frame& e = expected[i];
    const oracle_frame& a = actual[i];
    std::string library = !e.library.empty() ? e.library : a.library;
    // Reads the maps of pid, so the process must still be alive with the same libraries loaded.
    if (library.empty() && pid > 0) library = library_of(pid, e.pc != 0 ? e.pc : a.pc);
    if (frame_names_match(e.name, a.name, library)) continue;
    std::ostringstream text;
    text << "frame " << i << ": expected '" << e.name << "', got '" << a.name << "'";
    if (!library.empty()) text << " (" << library << ")";
    mismatches.push_back(text.str());
  }
  return mismatches;
}

bool match_expected_chain(const std::vector<oracle_frame>& frames,
                          const std::vector<std::string>& chain, std::string* why) {
  if (chain.empty()) {
    *why = "empty chain";
    return false;
  }
  size_t first = 0;
  // The chain may start at any of frames 0 to 7, which leaves room for inner frames the caller did
  // not list. An empty first entry skips the search and requires frame 0 to be nameless.
  if (!chain[0].empty()) {
    while (first < frames.size() && first < 8 && frames[first].name != chain[0]) first++;
    if (first == frames.size() || first == 8) {
      *why = "'" + chain[0] + "' not among the first frames";
      return false;
    }
  }
  // From the start found, entries must follow without gaps: chain {b, c} on frames a, b, c, d
  // starts at 1 and checks frames 1 and 2.
  for (size_t k = 0; k < chain.size(); k++) {
    size_t i = first + k;
    if (i >= frames.size()) {
      *why = "backtrace ends at frame " + std::to_string(i) + ", expected '" + chain[k] + "'";
      return false;
    }
    const std::string& got = frames[i].name;
    bool ok = chain[k] == PARK_SIGNAL_FRAME ? true : got == chain[k];
    if (!ok) {
      *why = "frame " + std::to_string(i) + ": expected '" + chain[k] + "', got '" + got + "'";
      return false;
    }
  }
  return true;
}

std::string library_of(pid_t pid, target_addr pc) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    int name_at = 0;
    // The suppressed fields do not count towards the result, so 2 means that both addresses were
    // read; %n then records where the path begins. An anonymous mapping yields an empty string.
    if (sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &name_at) < 2) continue;
    // The end address is exclusive: a pc equal to it belongs to the next mapping, if any.
    if (pc < start || pc >= end) continue;
    return name_at > 0 ? line.substr(static_cast<size_t>(name_at)) : "";
  }
  return "";
}

double command_seconds(const std::vector<std::string>& argv) {
  int status = 0;
  double start = now_s();
  run_command(argv, 120, &status);
  double seconds = now_s() - start;
  // An exit code of 127 is how a command that could not be started conventionally shows; other
  // nonzero codes still return the elapsed time, while death by a signal gives -1.
  return WIFEXITED(status) && WEXITSTATUS(status) != 127 ? seconds : -1.0;
}
