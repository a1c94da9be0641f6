/*
 * Turns a fatal signal into a request on a dumper's standard input. Installation copies the
 * configuration and prepares the strings in globals; at the crash, handler passes the one-crash
 * gate, run_dumper fills a fixed-size record, and send streams it, followed by the strings in
 * index order. The lengths inside the record announce the strings, and some test knobs make the
 * two disagree on purpose. Only after the child has been waited for does the process go on to die
 * of its signal.
 */
#include "crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "crash_request.h"

namespace {

// A shallow copy of the caller's struct: the three paths are read through its pointers at crash
// time, so their text must stay alive until then.
crash_handler_config g_config;
// The strings are prepared at install time, so that the handler only fills
// in the record and writes.
const char* g_strings[DUMP_REQUEST_STRING_COUNT];
uint32_t g_string_len[DUMP_REQUEST_STRING_COUNT];
char g_text_storage[4096];

// Bump allocator over g_text_storage for the prepared strings.
char* keep(const char* text) {
  static size_t used = 0;
  size_t n = strlen(text) + 1;
  // A string that does not fit becomes "", whose length 0 makes run_dumper skip it. With 4000
  // bytes used, 95 characters plus the NUL still fit exactly.
  if (used + n > sizeof(g_text_storage)) return const_cast<char*>("");
  char* out = g_text_storage + used;
  memcpy(out, text, n);
  used += n;
  return out;
}

const char* os_version() {
  // Static, so the returned pointer stays valid; "Linux" remains when the file cannot be opened or
  // has no matching line.
  static char line[256] = "Linux";
  FILE* f = fopen("/etc/os-release", "r");
  if (f == nullptr) return line;
  char buf[256];
  while (fgets(buf, sizeof(buf), f) != nullptr) {
    if (strncmp(buf, "PRETTY_NAME=", 12) == 0) {
      char* v = buf + 12;
      v[strcspn(v, "\n")] = 0;
      if (*v == '"') v++;
      size_t n = strlen(v);
      if (n > 0 && v[n - 1] == '"') v[n - 1] = 0;
      snprintf(line, sizeof(line), "%s", v);
    }
  }
  fclose(f);
  return line;
}

// Sends data, honouring the cut and the slow-pieces knobs; returns false
// once the cut was reached.
bool send(int fd, const void* data, size_t len, long* sent) {
  const char* p = static_cast<const char*>(data);
  if (g_config.cut_at >= 0) {
    long room = g_config.cut_at - *sent;
    if (room <= 0) return false;
    // The count in sent runs across calls. With cut_at 100 and 90 bytes sent, a 30-byte piece is
    // trimmed to 10 and ends the request; a piece that fits exactly returns true, and the next
    // call finds no room.
    if (static_cast<long>(len) > room) {
      crash_request_write_all(fd, p, static_cast<size_t>(room));
      *sent += room;
      return false;
    }
  }
  if (g_config.slow_pieces) {
    // Twenty bytes go out as 7, 7 and 6, with 200 microseconds between them, so the reader can
    // meet fields split over several reads.
    for (size_t off = 0; off < len; off += 7) {
      crash_request_write_all(fd, p + off, len - off < 7 ? len - off : 7);
      struct timespec pause = {0, 200000};
      nanosleep(&pause, nullptr);
    }
  } else {
    crash_request_write_all(fd, p, len);
  }
  *sent += static_cast<long>(len);
  return true;
}

void report_status(int status) {
  if (g_config.status_path == nullptr) return;
  int fd = open(g_config.status_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int n;
  // A dumper that could not be executed also lands here, as "exit 127" from the forked child.
  if (WIFEXITED(status)) {
    n = snprintf(text, sizeof(text), "exit %d\n", WEXITSTATUS(status));
  } else {
    n = snprintf(text, sizeof(text), "signal %d\n", WTERMSIG(status));
  }
  crash_request_write_all(fd, text, static_cast<size_t>(n));
  close(fd);
}

void run_dumper(int signo, siginfo_t* info, void* context) {
  dump_request_record record;
  // Must come before the assignments below, because it zeroes the whole record.
  crash_request_fill(&record, info, context);
  if (g_config.bad_tid) record.crashed_tid = 0x7ffffff0;
  record.crash_time_us =
      g_config.crash_time_us != 0 ? g_config.crash_time_us : crash_request_now_us();
  record.api_level = g_config.api_level;
  record.start_time_us = g_config.start_time_us;
  record.utc_offset_sec = g_config.utc_offset_sec;
  record.logcat_system_lines = g_config.logcat_system_lines;
  record.logcat_events_lines = g_config.logcat_events_lines;
  record.logcat_main_lines = g_config.logcat_main_lines;
  record.build_id_md5 = g_config.build_id_md5;
  record.dump_memory_map = g_config.dump_memory_map;
  record.dump_open_files = g_config.dump_open_files;
  record.dump_network_info = g_config.dump_network_info;
  record.dump_other_threads = g_config.dump_other_threads;
  record.other_threads_max = g_config.other_threads_max;
  for (int i = 0; i < DUMP_REQUEST_STRING_COUNT; i++) record.string_len[i] = g_string_len[i];
  // The knobs count strings from 1, so zero_string 3 clears string_len[2].
  if (g_config.zero_string >= 1 && g_config.zero_string <= 10) {
    record.string_len[g_config.zero_string - 1] = 0;
  }
  if (g_config.huge_string >= 1 && g_config.huge_string <= DUMP_REQUEST_STRING_COUNT) {
    record.string_len[g_config.huge_string - 1] = 0xFFFFFFFFu;
  }
  (void)signo;

  if (!g_config.no_create) {
    // Without O_TRUNC an existing file keeps its contents. A failed open is ignored and the dump
    // goes ahead.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (g_config.keep_existing ? 0 : O_TRUNC);
    int fd = open(g_config.tombstone_path, flags, 0644);
    if (fd >= 0) close(fd);
  }

  int request_fd = -1;
  pid_t child = crash_request_start_dumper(g_config.dumper_path, &request_fd);
  if (child < 0) return;

  long sent = 0;
  bool go = send(request_fd, &record, sizeof(record), &sent);
  for (int i = 0; go && i < DUMP_REQUEST_STRING_COUNT; i++) {
    if (record.string_len[i] == 0) continue;
    // Matters when zero_string and huge_string name the same string: its length is then
    // 0xFFFFFFFF, so the test above lets it through.
    if (g_config.zero_string == i + 1) continue;
    // Uses the prepared length, not the record's, so a huge announced length never makes send read
    // past the string.
    go = send(request_fd, g_strings[i], g_string_len[i], &sent);
    if (g_config.huge_string == i + 1) go = false;
  }
  if (go && g_config.trailing_bytes) {
    static const char junk[] = "trailing bytes that the dumper must not read";
    send(request_fd, junk, sizeof(junk), &sent);
  }
  // Closing before the wait gives the dumper its end of input; if it were still reading for more,
  // both processes would wait on each other.
  close(request_fd);

  int status = crash_request_wait(child);
  if (status != -1) report_status(status);
}

void handler(int signo, siginfo_t* info, void* context) {
  if (!crash_request_enter(signo)) return;
  run_dumper(signo, info, context);
  crash_request_die(signo, info);
}

}  // namespace

void crash_handler_defaults(crash_handler_config* c) {
  memset(c, 0, sizeof(*c));
  c->tombstone_path = "/tmp/zv_tombstone.txt";
  c->app_id = "com.zorvat.example";
  c->api_level = 28;
  // Zero would mean a cut before the first byte, so "no cut" needs a negative value. dumper_path
  // stays null here and is left to the caller.
  c->cut_at = -1;
}

int crash_handler_install(const crash_handler_config* config) {
  g_config = *config;
  if (g_config.start_time_us == 0) g_config.start_time_us = crash_request_now_us();
  if (!g_config.utc_offset_set) {
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    g_config.utc_offset_sec = static_cast<int32_t>(tm.tm_gmtoff);
  }
  struct utsname u;
  // Leaves every field an empty string, so the model below falls back to "pc".
  if (uname(&u) != 0) memset(&u, 0, sizeof(u));
  char fingerprint[512];
  snprintf(fingerprint, sizeof(fingerprint), "linux/%s/%s:%s/%s", u.sysname, u.machine,
           u.release, u.version);

  g_strings[REQ_TOMBSTONE_PATH] = keep(g_config.tombstone_path);
  g_strings[REQ_OS_VERSION] = keep(os_version());
  g_strings[REQ_KERNEL_VERSION] = keep(u.release);
  g_strings[REQ_ABI_LIST] = keep(CRASH_HANDLER_ABI_LIST);
  g_strings[REQ_MANUFACTURER] = keep("zorvat");
  g_strings[REQ_BRAND] = keep("linux");
  g_strings[REQ_MODEL] = keep(u.nodename[0] ? u.nodename : "pc");
  g_strings[REQ_BUILD_FINGERPRINT] = keep(g_config.build_fingerprint != nullptr ? g_config.build_fingerprint
                                                            : fingerprint);
  g_strings[REQ_APP_VERSION] = keep("1.0");
  // A long OS version is not copied into the small string store.
  if (g_config.os_version != nullptr) g_strings[REQ_OS_VERSION] = g_config.os_version;
  // Entries still null, such as an absent thread whitelist, get length 0 and are not sent. The
  // configured OS version and the app id are kept by pointer, so the caller must leave both in
  // place.
  for (int i = 0; i < DUMP_REQUEST_STRING_COUNT; i++) g_string_len[i] = g_strings[i] ? strlen(g_strings[i]) : 0;
  // The app id may hold NUL bytes on purpose; it is sent by its length.
  g_strings[REQ_APP_ID] = g_config.app_id;
  g_string_len[REQ_APP_ID] = g_config.app_id_len != 0 ? g_config.app_id_len : strlen(g_config.app_id);
  if (g_config.thread_whitelist != nullptr) {
    g_strings[REQ_THREAD_WHITELIST] = keep(g_config.thread_whitelist);
    g_string_len[REQ_THREAD_WHITELIST] = strlen(g_strings[REQ_THREAD_WHITELIST]);
  }

  // Comes last, so that a signal cannot reach the handler before the strings are ready.
  return crash_request_install(handler);
}
