// The real dumper on a live process parked in a library whose maps
// name lies about its file: loaded from a path of 4000 bytes, and from one
// deeper than PATH_MAX; deleted and replaced by another library, with a
// copy at "NAME (deleted)" too; a file name that ends in spaces, with
// another library at the name without them; a directory mounted over.
// Each run: exit 0 and nothing of the target left stopped; the library's
// frames named as gdb names them on the same stop, never from the
// stranger; the memory map line for line as /proc/PID/maps (same count,
// whole names); the build-id line of the library not the stranger's (its
// size and md5sum).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crash_run.h"
#include "dumper_launch.h"
#include "gdb_oracle.h"
#include "park_target.h"
#include "report_arch.h"
#include "tests/support/maps_oracle.h"
#include "test_files.h"

namespace {

// What the test does to the library's name around the run.
enum lie {
  LIE_NONE,          // the name is true: the file is the mapped one
  LIE_REPLACED,      // deleted after loading; the stranger at the name and
                     // at "NAME (deleted)"
  LIE_TRIMMED,       // the stranger at the name without its final spaces
  LIE_MOUNTED_OVER,  // a tmpfs with the stranger mounted over the directory
};

struct names_case {
  const char* what;
  int depth;         // directories of kComponent bytes between temp and file
  const char* file;  // the library's file name
  lie how;
};

const size_t kComponent = 200;

bool copy_file_at(int dir_fd, const char* from, const std::string& to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  int out = openat(dir_fd, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = in >= 0 && out >= 0;
  char buf[65536];
  ssize_t n;
  while (ok && (n = read(in, buf, sizeof(buf))) > 0) ok = write(out, buf, static_cast<size_t>(n)) == n;
  if (in >= 0) close(in);
  if (out >= 0 && close(out) != 0) ok = false;
  return ok;
}

// Makes `depth` nested directories under base one at a time (the whole
// path may be longer than PATH_MAX); the descriptor of the last, and its
// path in *path.
int make_deep_dir(const std::string& base, int depth, std::string* path) {
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *path = base;
  for (int i = 0; i < depth && fd >= 0; i++) {
    std::string part = std::to_string(i) + std::string(kComponent - 3, 'd');
    if (mkdirat(fd, part.c_str(), 0755) != 0) {
      close(fd);
      return -1;
    }
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    *path += "/" + part;
  }
  return fd;
}

std::string md5_at(int dir_fd, const std::string& file) {
  // md5sum reads the file through its descriptor: the path may be too long.
  int fd = openat(dir_fd, file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string proc = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  std::string out = run_command({"sh", "-c", "md5sum < " + proc}, 30);
  close(fd);
  return out.substr(0, 32);
}

std::string section(const std::string& tombstone, const std::string& heading) {
  size_t at = tombstone.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  size_t end = tombstone.find("\n\n", at + 1);
  return tombstone.substr(at + 1, end == std::string::npos ? std::string::npos : end + 2 - at - 1);
}

// The function names of the backtrace section, innermost first.
std::vector<oracle_frame> backtrace_names(const std::string& tombstone) {
  std::vector<oracle_frame> out;
  std::istringstream in(section(tombstone, "backtrace:"));
  std::string line;
  static const std::regex frame("    #\\d\\d pc " + hex_word_pattern() +
                                "  .*? \\((\\S+?)(?:\\+\\d+)?\\)");
  std::smatch m;
  while (std::getline(in, line)) {
    oracle_frame f;
    if (std::regex_match(line, m, frame)) f.name = m[1];
    if (line.compare(0, 5, "    #") == 0) out.push_back(f);
  }
  return out;
}

// The library's line of the build-id section ("    PATH (BuildId: ...").
std::string identity_line(const std::string& tombstone, const std::string& path) {
  std::string build_ids = section(tombstone, "build id:");
  size_t at = build_ids.find("\n    " + path + " (BuildId: ");
  if (at == std::string::npos) return "";
  return build_ids.substr(at + 1, build_ids.find('\n', at + 1) - at - 1);
}

std::string readelf_build_id(const char* path) {
  std::string out = run_command({"sh", "-c", std::string("readelf -n '") + path +
                                                 "' | sed -n 's/.*Build ID: //p'"},
                                30);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Where the mapping of `path` at file offset 0 starts in a maps text; 0
// when there is none.
unsigned long long image_base(const std::string& maps_text, const std::string& path) {
  std::istringstream in(maps_text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < path.size() + 1 ||
        line.compare(line.size() - path.size() - 1, std::string::npos, " " + path) != 0) {
      continue;
    }
    unsigned long long start = 0, end = 0, offset = 0;
    char perms[8];
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx", &start, &end, perms, &offset) == 4 &&
        offset == 0) {
      return start;
    }
  }
  return 0;
}

// gdb's backtraces of the stop, with the library's symbols and call-frame
// information handed to it at the library's load address: gdb looks for
// the library by its link-map name "./FILE", relative to a directory it
// does not know, and without the library's call-frame information its
// x86_64 unwinder loses the frames above it.
bool gdb_backtraces_with(pid_t pid, const char* library, unsigned long long base,
                         oracle_backtraces* out, std::string* raw) {
  char offset[32];
  snprintf(offset, sizeof(offset), "%#llx", base);
  *raw = run_command({"gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex",
                      "set pagination off", "-ex",
                      std::string("add-symbol-file ") + library + " -o " + offset, "-ex",
                      "thread apply all bt"},
                     120);
  *out = parse_gdb_backtraces(*raw);
  return !out->empty();
}

class MapNames : public ::testing::TestWithParam<names_case> {};

TEST_P(MapNames, FramesMapAndIdentityAreTheMappedFiles) {
  const names_case& c = GetParam();
  if (c.how == LIE_MOUNTED_OVER && geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  std::string dir;
  int dir_fd = make_deep_dir(make_temp_dir(), c.depth, &dir);
  ASSERT_GE(dir_fd, 0);
  const std::string file = c.file;
  ASSERT_TRUE(copy_file_at(dir_fd, ZV_NAMES_LIB_A, file));
  if (c.how == LIE_TRIMMED) {
    ASSERT_TRUE(copy_file_at(dir_fd, ZV_NAMES_LIB_B, file.substr(0, file.find_last_not_of(' ') + 1)));
  }
  const std::string path = dir + "/" + file;
  ASSERT_EQ(path.size() > PATH_MAX, c.depth > 20) << path.size();

  park_target target;
  std::string error;
  ASSERT_TRUE(start_park_program({bin_dir() + "/zv_map_names_target", dir, file, "names_a_park"},
                                 &target, &error))
      << error;
  const pid_t pid = target.pid;
  ASSERT_TRUE(wait_all_in_state(pid, 'S', 20000));

  // gdb on the same stop, while the name still tells the truth.
  unsigned long long base =
      image_base(read_file("/proc/" + std::to_string(pid) + "/maps"), path);
  ASSERT_NE(base, 0u);
  oracle_backtraces gdb_all;
  std::string gdb_raw;
  ASSERT_TRUE(gdb_backtraces_with(pid, ZV_NAMES_LIB_A, base, &gdb_all, &gdb_raw)) << gdb_raw;
  // From the frame the signal interrupted on: what the dumper walks from
  // the crash's context.
  std::vector<oracle_frame> gdb = gdb_all[pid];
  auto trampoline = std::find_if(gdb.begin(), gdb.end(), [](const oracle_frame& f) {
    return f.name == PARK_SIGNAL_FRAME;
  });
  ASSERT_NE(trampoline, gdb.end()) << gdb_raw;
  gdb.erase(gdb.begin(), trampoline + 1);
  ASSERT_FALSE(gdb.empty()) << gdb_raw;
  EXPECT_EQ(gdb[0].name, "names_a_wait") << gdb_raw;

  std::string maps_name = path;
  std::string stranger_name = file;
  if (c.how == LIE_REPLACED) {
    ASSERT_EQ(unlinkat(dir_fd, file.c_str(), 0), 0);
    ASSERT_TRUE(copy_file_at(dir_fd, ZV_NAMES_LIB_B, file));
    ASSERT_TRUE(copy_file_at(dir_fd, ZV_NAMES_LIB_B, file + " (deleted)"));
    maps_name += " (deleted)";
    stranger_name += " (deleted)";
  } else if (c.how == LIE_TRIMMED) {
    stranger_name = file.substr(0, file.find_last_not_of(' ') + 1);
  }
  bool mounted = false;
  if (c.how == LIE_MOUNTED_OVER) {
    // In a mount namespace of this test's own, which the dumper inherits;
    // the target keeps the file it loaded, and its name now leads to the
    // stranger.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "no mount namespace here";
    }
    ASSERT_EQ(mount("zv_map_names", dir.c_str(), "tmpfs", 0, "size=1m"), 0);
    mounted = true;
    close(dir_fd);
    dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    ASSERT_TRUE(copy_file_at(dir_fd, ZV_NAMES_LIB_B, file));
  }
  const bool lies = c.how != LIE_NONE;
  struct stat stranger_st;
  std::string stranger_md5;
  if (lies) {
    ASSERT_EQ(fstatat(dir_fd, stranger_name.c_str(), &stranger_st, 0), 0);
    stranger_md5 = md5_at(dir_fd, stranger_name);
    ASSERT_EQ(stranger_md5.size(), 32u);
  }
  std::string maps_text = read_file("/proc/" + std::to_string(pid) + "/maps");
  ASSERT_NE(maps_text.find(" " + maps_name + "\n"), std::string::npos) << maps_text;

  dumper_options options;
  options.build_id_md5 = true;
  options.ucontext = target.ucontexts["main"];
  ASSERT_FALSE(options.ucontext.empty());
  dumper_result run = run_dumper_on(pid, options);
  if (mounted) umount2(dir.c_str(), MNT_DETACH);
  ASSERT_TRUE(run.started);
  EXPECT_EQ(describe_status(run.status), "exit 0") << run.log;
  EXPECT_TRUE(released(pid));

  // From the fault: the library's three frames, then the program's main,
  // named as gdb names them; nothing from the stranger.
  std::vector<oracle_frame> ours = backtrace_names(run.tombstone);
  std::vector<std::string> names;
  for (const oracle_frame& f : ours) names.push_back(f.name);
  auto wait_at = std::find(names.begin(), names.end(), "names_a_wait");
  ASSERT_EQ(wait_at, names.begin()) << section(run.tombstone, "backtrace:");
  ASSERT_GE(names.end() - wait_at, 4) << section(run.tombstone, "backtrace:");
  EXPECT_EQ(wait_at[1], "names_a_middle");
  EXPECT_EQ(wait_at[2], "names_a_park");
  EXPECT_EQ(wait_at[3], "main");
  EXPECT_EQ(run.tombstone.find("names_b_"), std::string::npos) << run.tombstone;
  std::vector<std::string> mismatches = compare_frame_names(gdb, ours, ours.size(), pid);
  EXPECT_TRUE(mismatches.empty()) << ::testing::PrintToString(mismatches) << "\n" << gdb_raw
                                  << section(run.tombstone, "backtrace:");

  std::string memory_map = section(run.tombstone, "memory map:");
  ASSERT_FALSE(memory_map.empty()) << run.tombstone;
  expect_memory_map_matches(memory_map, maps_text);

  // The build id is the mapped image's, read from the file or from memory;
  // size, time and digest only of the mapped file.
  std::string id = identity_line(run.tombstone, maps_name);
  ASSERT_FALSE(id.empty()) << section(run.tombstone, "build id:");
  EXPECT_EQ(id.find(" (BuildId: " + readelf_build_id(ZV_NAMES_LIB_A) + ". "), maps_name.size() + 4)
      << id;
  if (lies) {
    EXPECT_EQ(id.find(stranger_md5), std::string::npos) << id;
    EXPECT_EQ(id.find("FileSize: " + std::to_string(stranger_st.st_size) + "."), std::string::npos)
        << id;
  }
  std::string tail;
  if (c.how == LIE_NONE && path.size() < PATH_MAX) {
    tail = ". MD5: " + md5_at(dir_fd, file) + ")";
  } else if (c.how == LIE_NONE) {
    tail = ". OPEN error: errno = " + std::to_string(ENAMETOOLONG) + ", errmsg = " +
           strerror(ENAMETOOLONG) + ")";
  } else if (c.how != LIE_TRIMMED) {
    tail = std::string(". OPEN error: errno = 2, errmsg = ") + strerror(ENOENT) + ")";
  }
  if (!tail.empty()) {
    ASSERT_GE(id.size(), tail.size()) << id;
    EXPECT_EQ(id.substr(id.size() - tail.size()), tail);
  } else {
    // Its own file, which is no library by its name: not hashed.
    EXPECT_NE(id.find(". LastModified: "), std::string::npos) << id;
    EXPECT_EQ(id.find(" error: "), std::string::npos) << id;
  }
  close(dir_fd);
  EXPECT_EQ(stop_park_target(&target), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lies, MapNames,
    ::testing::Values(names_case{"path_of_4000_bytes", 19, "libnames.so", LIE_NONE},
                      names_case{"path_deeper_than_PATH_MAX", 30, "libnames.so", LIE_NONE},
                      names_case{"deleted_and_replaced", 0, "libnames.so", LIE_REPLACED},
                      names_case{"trailing_spaces", 0, "libnames.so  ", LIE_TRIMMED},
                      names_case{"mounted_over", 0, "libnames.so", LIE_MOUNTED_OVER}),
    [](const ::testing::TestParamInfo<names_case>& info) { return std::string(info.param.what); });

}  // namespace
