#include "dumper/records/logcat_record.h"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "common/error.h"
#include "common/output.h"
#include "common/safe_format.h"
#include "common/text_escape.h"
#include "common/worker_pool.h"
#include "dumper/records/log_tool_run.h"

const char* logcat_tool_path = "/system/bin/logcat";

namespace {

// From this API level the tool filters by pid itself.
constexpr int32_t LOGCAT_PID_OPTION_API = 24;

// A block the request asks for, in the order the section writes them.
struct log_buffer_want {
  const char* name;
  uint32_t lines;
  char priority;
};

// The tool's output is read in pieces of at most this many bytes less one.
constexpr size_t kLogPiece = 1024;

// The heading must read as the command that ran, so the buffer name is a
// plain word.
bool is_lower_word(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  for (; *text != '\0'; ++text) {
    if (*text < 'a' || *text > 'z') return false;
  }
  return true;
}

// Older tools have no pid option and count lines of every process, so they
// are asked for a fifth more lines than will be kept: the count times 1.2,
// truncated. For every 32-bit count the double product rounds to the same
// integer as count * 6 / 5; the integer form is exact also on the x87,
// whose wider intermediate would make 10 * 1.2 truncate to 11.
uint32_t scaled_line_count(uint32_t line_count) {
  uint64_t scaled = static_cast<uint64_t>(line_count) * 6 / 5;
  // Beyond 32 bits the product has no count to stand for; saturate.
  return scaled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(scaled);
}

// The tool's output is split here as fgets split it: a piece ends after a
// newline or when kLogPiece - 1 bytes are collected, so a longer line
// arrives in pieces. Unlike fgets a NUL is a byte like any other and is
// written as "\x00".
struct log_copy {
  int fd;                  // the tombstone, or -1: kept in memory
  log_kept* kept;          // with fd -1
  const char* pid_filter;  // below API 24: " PID ", else empty
  size_t filter_length;
  char piece[kLogPiece - 1];
  size_t piece_length;
  size_t written;   // bytes of the tool's output written into the block
  bool line_open;   // the last piece written did not end its line
  bool over_budget;
};

// Most a collected block holds: its budget and the notes that end it.
constexpr size_t kKeptMax = LOG_TOOL_OUTPUT_BUDGET + 256;

// Keeps bytes of a collected block; memory is taken as the output grows,
// within kKeptMax. What memory cannot be had for is left out.
void keep_bytes(log_kept* kept, const char* bytes, size_t length) {
  if (length > kKeptMax - kept->length) length = kKeptMax - kept->length;
  if (kept->length + length > kept->capacity) {
    size_t capacity = kept->capacity != 0 ? kept->capacity : 16384;
    while (capacity < kept->length + length) capacity *= 2;
    if (capacity > kKeptMax) capacity = kKeptMax;
    char* grown = static_cast<char*>(realloc(kept->data, capacity));
    if (grown == nullptr) return;
    kept->data = grown;
    kept->capacity = capacity;
  }
  memcpy(kept->data + kept->length, bytes, length);
  kept->length += length;
}

int copy_out(log_copy* copy, const char* bytes, size_t length) {
  if (copy->fd >= 0) return write_fully(copy->fd, bytes, length);
  keep_bytes(copy->kept, bytes, length);
  return 0;
}

// A note line, formatted as write_format_safe would write it.
__attribute__((format(printf, 2, 3))) int copy_note(log_copy* copy, const char* format, ...) {
  char line[128];
  va_list args;
  va_start(args, format);
  int length = safe_vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (length <= 0) return 0;
  return copy_out(copy, line, static_cast<size_t>(length) < sizeof(line) ? static_cast<size_t>(length)
                                                                         : sizeof(line) - 1);
}

// One piece as it came, its closing newline kept; the log messages inside
// are other processes' and the crashed app's own text, so their control
// bytes (other than tabs) are escaped. Below API 24 a piece without the
// pid between two blanks is dropped. A piece that would take the block
// over its budget is not written and ends the copy.
int write_log_piece(log_copy* copy) {
  const char* piece = copy->piece;
  size_t length = copy->piece_length;
  copy->piece_length = 0;
  if (copy->filter_length != 0 && memmem(piece, length, copy->pid_filter, copy->filter_length) == nullptr) {
    return 0;
  }
  bool newline = length > 0 && piece[length - 1] == '\n';
  if (newline) --length;
  char escaped[(kLogPiece - 1) * TEXT_ESCAPE_MAX_UNIT + 2];
  size_t used = text_escape_n(escaped, sizeof(escaped) - 1, piece, length, TEXT_ESCAPE_KEEP_TAB);
  if (newline) escaped[used++] = '\n';
  if (used > LOG_TOOL_OUTPUT_BUDGET - copy->written) {
    copy->over_budget = true;
    return 0;
  }
  copy->written += used;
  copy->line_open = !newline;
  return copy_out(copy, escaped, used);
}

// Cuts what was read into pieces; stops early once over the budget.
int copy_log_bytes(log_copy* copy, const char* bytes, size_t count) {
  while (count > 0 && !copy->over_budget) {
    size_t room = sizeof(copy->piece) - copy->piece_length;
    size_t take = count < room ? count : room;
    const void* newline = memchr(bytes, '\n', take);
    if (newline != nullptr) take = static_cast<size_t>(static_cast<const char*>(newline) - bytes) + 1;
    memcpy(copy->piece + copy->piece_length, bytes, take);
    copy->piece_length += take;
    bytes += take;
    count -= take;
    if (newline != nullptr || copy->piece_length == sizeof(copy->piece)) {
      int result = write_log_piece(copy);
      if (result != 0) return result;
    }
  }
  return 0;
}

// The end of a block once its output ended (read), its deadline passed or
// it went over its budget; the last two are noted on a line of their own.
int end_log_copy(log_copy* copy, log_tool_read_result read, int result) {
  // A last line without its newline, as fgets would have handed it over;
  // also the start of a line the deadline cut.
  if (result == 0 && !copy->over_budget && copy->piece_length > 0) {
    result = write_log_piece(copy);
  }
  if (result != 0) return result;
  // Every copied line ends, so the next heading starts a line of its own.
  if (copy->line_open) {
    result = copy_out(copy, "\n", 1);
    if (result != 0) return result;
  }
  if (copy->over_budget) {
    return copy_note(copy, "--------- log tool stopped: output over %u bytes\n",
                     static_cast<unsigned>(LOG_TOOL_OUTPUT_BUDGET));
  }
  if (read == LOG_TOOL_READ_LATE) {
    return copy_note(copy, "--------- log tool stopped: no end after %d ms\n", LOG_TOOL_DEADLINE_MS);
  }
  return 0;
}

// Reads the tool until its output ends, its deadline passes or the block
// is over its budget.
int copy_log_output(log_tool_run* run, log_copy* copy) {
  char chunk[16384];
  int result = 0;
  log_tool_read_result read = LOG_TOOL_READ_DATA;
  while (result == 0 && !copy->over_budget) {
    size_t count = 0;
    read = log_tool_read(run, chunk, sizeof(chunk), &count);
    if (read != LOG_TOOL_READ_DATA) break;
    result = copy_log_bytes(copy, chunk, count);
  }
  return end_log_copy(copy, read, result);
}

void init_copy(log_copy* copy, int fd, log_kept* kept, const char* pid_filter) {
  copy->fd = fd;
  copy->kept = kept;
  copy->pid_filter = pid_filter;
  copy->filter_length = strlen(pid_filter);
  copy->piece_length = 0;
  copy->written = 0;
  copy->line_open = false;
  copy->over_budget = false;
}

// Composes what one block runs and shows. Returns false for a buffer name
// or priority that could not be a command's words.
bool prepare_log_tail(log_tail* tail, int pid, int32_t api_level, const char* buffer_name,
                      uint32_t line_count, char priority) {
  *tail = log_tail{};
  tail->run.pid = 0;
  tail->run.output = -1;
  tail->run.slot = -1;
  if (!is_lower_word(buffer_name) || priority < 'A' || priority > 'Z') return false;
  tail->buffer_name = buffer_name;
  if (api_level < LOGCAT_PID_OPTION_API) {
    line_count = scaled_line_count(line_count);
    safe_snprintf(tail->pid_filter, sizeof(tail->pid_filter), " %d ", pid);
  } else {
    safe_snprintf(tail->pid_text, sizeof(tail->pid_text), "%d", pid);
  }
  safe_snprintf(tail->count_text, sizeof(tail->count_text), "%u", line_count);
  tail->filter[0] = '*';
  tail->filter[1] = ':';
  tail->filter[2] = priority;
  tail->filter[3] = '\0';

  // The heading shows the command word for word as the tool is given it.
  const bool has_pid = tail->pid_text[0] != '\0';
  int length = safe_snprintf(tail->command, sizeof(tail->command),
                             "%s -b %s -d -v threadtime -t %s %s%s%s%s", logcat_tool_path,
                             buffer_name, tail->count_text, has_pid ? "--pid " : "",
                             tail->pid_text, has_pid ? " " : "", tail->filter);
  // A heading that had to be cut would not show what runs: do not run it.
  tail->runnable = length >= 0 && static_cast<unsigned>(length) < sizeof(tail->command);

  char** argv = tail->argv;
  argv[0] = const_cast<char*>(logcat_tool_path);
  argv[1] = const_cast<char*>("-b");
  argv[2] = const_cast<char*>(buffer_name);
  argv[3] = const_cast<char*>("-d");
  argv[4] = const_cast<char*>("-v");
  argv[5] = const_cast<char*>("threadtime");
  argv[6] = const_cast<char*>("-t");
  argv[7] = tail->count_text;
  if (has_pid) {
    argv[8] = const_cast<char*>("--pid");
    argv[9] = tail->pid_text;
    argv[10] = tail->filter;
    argv[11] = nullptr;
  } else {
    argv[8] = tail->filter;
    argv[9] = nullptr;
  }
  return true;
}

int write_log_heading(int fd, const log_tail* tail) {
  return write_format_safe(fd, "--------- tail end of log %s (%s)\n", tail->buffer_name,
                           tail->command);
}

}  // namespace

int write_log_tail(int pid, int fd, int32_t api_level, const char* buffer_name, uint32_t line_count,
                   char priority) {
  log_tail tail;
  if (!prepare_log_tail(&tail, pid, api_level, buffer_name, line_count, priority)) {
    return ZV_ERR_INVALID;
  }
  int result = write_log_heading(fd, &tail);
  if (result != 0 || !tail.runnable) return result;
  if (log_tool_start(&tail.run, logcat_tool_path, tail.argv) != 0) return 0;
  log_copy copy;
  init_copy(&copy, fd, nullptr, tail.pid_filter);
  result = copy_log_output(&tail.run, &copy);
  log_tool_stop(&tail.run);
  return result;
}

int write_logcat(int fd, int pid, int32_t api_level, uint32_t logcat_system_lines,
                 uint32_t logcat_events_lines, uint32_t logcat_main_lines) {
  if (logcat_system_lines == 0 && logcat_events_lines == 0 && logcat_main_lines == 0) return 0;

  const log_buffer_want buffers[] = {
      {"main", logcat_main_lines, 'D'},
      {"system", logcat_system_lines, 'W'},
      {"events", logcat_events_lines, 'I'},
  };

  int result = write_string(fd, "logcat:\n");
  if (result != 0) return result;
  for (const log_buffer_want& buffer : buffers) {
    if (buffer.lines == 0) continue;
    result = write_log_tail(pid, fd, api_level, buffer.name, buffer.lines, buffer.priority);
    if (result != 0) return result;
  }
  return write_string(fd, "\n");
}

namespace {

int64_t now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// On a worker: the runs' outputs side by side, each until its own end,
// deadline or budget, as copy_log_output reads one.
void collect_log_tails(void* arg, char*) {
  log_tails* tails = static_cast<log_tails*>(arg);
  log_copy copies[LOG_TOOL_RUNS_MAX];
  bool active[LOG_TOOL_RUNS_MAX] = {};
  for (uint32_t i = 0; i < tails->count; ++i) {
    log_tail& tail = tails->tails[i];
    init_copy(&copies[i], -1, &tail.kept, tail.pid_filter);
    active[i] = tail.run.pid > 0;
  }
  char chunk[16384];
  for (;;) {
    pollfd waits[LOG_TOOL_RUNS_MAX];
    uint32_t owners[LOG_TOOL_RUNS_MAX];
    nfds_t count = 0;
    int64_t soonest = -1;
    for (uint32_t i = 0; i < tails->count; ++i) {
      if (!active[i]) continue;
      log_tool_run& run = tails->tails[i].run;
      int64_t left = run.deadline_ns - now_ns();
      if (left <= 0) {
        end_log_copy(&copies[i], LOG_TOOL_READ_LATE, 0);
        log_tool_stop(&run);
        active[i] = false;
        continue;
      }
      if (soonest < 0 || left < soonest) soonest = left;
      waits[count] = pollfd{run.output, POLLIN, 0};
      owners[count++] = i;
    }
    if (count == 0) break;
    // Rounded up: a poll that wakes a little early only loops once more.
    int ready = poll(waits, count, static_cast<int>((soonest + 999999) / 1000000));
    if (ready < 0 && errno != EINTR) {
      // Outputs that cannot be waited for end as unreadable ones do.
      for (nfds_t k = 0; k < count; ++k) {
        end_log_copy(&copies[owners[k]], LOG_TOOL_READ_END, 0);
        log_tool_stop(&tails->tails[owners[k]].run);
        active[owners[k]] = false;
      }
      break;
    }
    if (ready <= 0) continue;  // EINTR, or a deadline: checked above
    for (nfds_t k = 0; k < count; ++k) {
      if (waits[k].revents == 0) continue;
      uint32_t i = owners[k];
      log_tool_run& run = tails->tails[i].run;
      size_t got = 0;
      log_tool_read_result read = log_tool_read(&run, chunk, sizeof(chunk), &got);
      if (read == LOG_TOOL_READ_DATA) {
        copy_log_bytes(&copies[i], chunk, got);
        if (!copies[i].over_budget) continue;
      }
      end_log_copy(&copies[i], read, 0);
      log_tool_stop(&run);
      active[i] = false;
    }
  }
}

}  // namespace

void start_log_tails(log_tails* tails, int pid, int32_t api_level, uint32_t logcat_system_lines,
                     uint32_t logcat_events_lines, uint32_t logcat_main_lines) {
  tails->count = 0;
  tails->job = worker_job{collect_log_tails, tails, WORKER_JOB_IDLE};
  const log_buffer_want wants[] = {
      {"main", logcat_main_lines, 'D'},
      {"system", logcat_system_lines, 'W'},
      {"events", logcat_events_lines, 'I'},
  };
  for (const log_buffer_want& want : wants) {
    if (want.lines == 0) continue;
    log_tail& tail = tails->tails[tails->count];
    if (!prepare_log_tail(&tail, pid, api_level, want.name, want.lines, want.priority)) continue;
    ++tails->count;
    // A tool that cannot be started leaves its block's heading alone.
    if (tail.runnable) log_tool_start(&tail.run, logcat_tool_path, tail.argv);
  }
  tails->started = 1;
  worker_job_submit(&tails->job);
}

int write_logcat_collected(int fd, log_tails* tails) {
  if (tails->count == 0) return 0;
  worker_job_wait(&tails->job);
  int result = write_string(fd, "logcat:\n");
  for (uint32_t i = 0; i < tails->count && result == 0; ++i) {
    const log_tail& tail = tails->tails[i];
    result = write_log_heading(fd, &tail);
    if (result == 0 && tail.kept.length != 0) result = write_fully(fd, tail.kept.data, tail.kept.length);
  }
  return result != 0 ? result : write_string(fd, "\n");
}

void release_log_tails(log_tails* tails) {
  if (!tails->started) return;
  worker_job_wait(&tails->job);
  for (uint32_t i = 0; i < tails->count; ++i) {
    free(tails->tails[i].kept.data);
    tails->tails[i].kept = log_kept{};
  }
  tails->started = 0;
}
