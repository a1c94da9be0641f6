// Backtraces of a live process from tools nobody here wrote (gdb, and
// eu-stack as a second opinion), parsed into plain frames, and the name
// comparison that tolerates the ways two unwinders legitimately name the
// same frame differently.
//
// Both tools must run while no one else traces the process; both detach
// when they finish and leave the threads where they were.
#ifndef ZV_TESTS_SUPPORT_GDB_ORACLE_H
#define ZV_TESTS_SUPPORT_GDB_ORACLE_H

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "dumper/memory/target_address.h"
#include "run_command.h"

struct oracle_frame {
  std::string name;     // function name; "" when the tool printed "??" or none
  target_addr pc = 0;   // the address printed (a return address above frame 0); 0 if none
  std::string library;  // gdb's "from LIB", or the walker's mapping name; may be ""
};

using oracle_backtraces = std::map<int, std::vector<oracle_frame>>;  // tid -> frames, innermost first

// gdb attached to the process `pid` names (its decimal id, or a shell word
// that expands to it, such as "$PPID", for a script), seeing what the
// dumper sees: `gdb -batch -nx -iex "set debug-file-directory" -p PID -ex
// "set pagination off" -ex "set print frame-info location-and-address"`,
// then `more` (further -ex and -x arguments). No detached debug files (the
// dumper reads none), every frame's address.
std::vector<std::string> gdb_attach_command(const std::string& pid,
                                            const std::vector<std::string>& more = {});

// The head of a gdb Python script (-x) that walks gdb's frames: it imports
// gdb and defines `stack_frames(f)`, which yields f and the frames older
// than it that stand on the stack, as the dumper's walk finds them.
// Inlined and tail-call frames, which gdb infers from debug information
// and no stack holds, are left out (the function an inlined one sits in
// stays, at the same pc); the walk ends where gdb cannot go on.
extern const char kGdbStackFramesPython[];

// gdb_attach_command(pid, {"-ex", "thread apply all bt"}), parsed.
// Returns true when gdb ran and printed at least one thread; *raw (optional)
// gets gdb's whole output either way.
bool gdb_backtraces(pid_t pid, oracle_backtraces* out, std::string* raw = nullptr);

// `eu-stack -n 0 -p PID` (all frames). Same contract as gdb_backtraces.
bool eu_stack_backtraces(pid_t pid, oracle_backtraces* out, std::string* raw = nullptr);

// The parsers behind the two calls. gdb: "Thread N (... (LWP TID) ...):"
// headers and "#K  [0xADDR in ]NAME (ARGS)[ at FILE:LINE| from LIB]"
// lines, "<signal handler called>" kept as the name. eu-stack: "TID N:" and
// "#K  0xADDR [NAME]". Other lines are ignored.
oracle_backtraces parse_gdb_backtraces(const std::string& text);
oracle_backtraces parse_eu_stack(const std::string& text);

// True when two names denote the same frame: equal; or one is "" (an
// unnamed frame matches anything); or one is "<signal handler called>"
// (gdb's name for whatever symbol the trampoline has, e.g. the vdso's
// __kernel_rt_sigreturn); or a mangled C++ name demangles to the other
// without its parameter list; or `library` (when given) defines both names,
// in .dynsym or .symtab, at the same address (aliases such as nanosleep and
// __nanosleep, symbol versions ignored).
bool frame_names_match(const std::string& a, const std::string& b, const std::string& library);

// Compares the first `limit` frames (and at most the shorter list) pairwise
// with frame_names_match, the library taken from either side, or from
// /proc/PID/maps by the pc when pid > 0. Returns one text per mismatch,
// empty when all match.
std::vector<std::string> compare_frame_names(const std::vector<oracle_frame>& expected,
                                             const std::vector<oracle_frame>& actual,
                                             size_t limit, pid_t pid = -1);

// True when `chain` (park_expected_chain) appears in `frames`: its first
// named entry found within the first 8 frames (or frame 0 when the chain
// starts with ""), then each entry matched exactly in the following frames
// ("" matches an unnamed frame only, PARK_SIGNAL_FRAME any name). *why
// tells what failed.
bool match_expected_chain(const std::vector<oracle_frame>& frames,
                          const std::vector<std::string>& chain, std::string* why);

// Path of the mapping of /proc/PID/maps that holds pc; "" when none does.
std::string library_of(pid_t pid, target_addr pc);

// Wall-clock seconds of one run of the command (argv[0] searched in PATH),
// output discarded; negative when it could not run. For benchmarks of the
// oracles against our own walker.
double command_seconds(const std::vector<std::string>& argv);


#endif
