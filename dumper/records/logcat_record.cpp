#include "dumper/records/logcat_record.h"

#include <string.h>

#include "common/error.h"
#include "common/output.h"
#include "common/safe_format.h"
#include "common/text_escape.h"
#include "dumper/records/log_tool_run.h"

const char* logcat_tool_path = "/system/bin/logcat";

namespace {

// From this API level the tool filters by pid itself.
constexpr int32_t LOGCAT_PID_OPTION_API = 24;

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
  int fd;
  const char* pid_filter;  // below API 24: " PID ", else empty
  size_t filter_length;
  char piece[kLogPiece - 1];
  size_t piece_length;
  size_t written;   // bytes of the tool's output written into the block
  bool line_open;   // the last piece written did not end its line
  bool over_budget;
};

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
  return write_fully(copy->fd, escaped, used);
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

// Reads the tool until its output ends, its deadline passes or the block
// is over its budget; the last two are noted on a line of their own.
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
  // A last line without its newline, as fgets would have handed it over;
  // also the start of a line the deadline cut.
  if (result == 0 && !copy->over_budget && copy->piece_length > 0) {
    result = write_log_piece(copy);
  }
  if (result != 0) return result;
  // Every copied line ends, so the next heading starts a line of its own.
  if (copy->line_open) {
    result = write_string(copy->fd, "\n");
    if (result != 0) return result;
  }
  if (copy->over_budget) {
    return write_format_safe(copy->fd, "--------- log tool stopped: output over %u bytes\n",
                             static_cast<unsigned>(LOG_TOOL_OUTPUT_BUDGET));
  }
  if (read == LOG_TOOL_READ_LATE) {
    return write_format_safe(copy->fd, "--------- log tool stopped: no end after %d ms\n",
                             LOG_TOOL_DEADLINE_MS);
  }
  return 0;
}

}  // namespace

int write_log_tail(int pid, int fd, int32_t api_level, const char* buffer_name, uint32_t line_count,
                   char priority) {
  if (!is_lower_word(buffer_name) || priority < 'A' || priority > 'Z') return ZV_ERR_INVALID;

  char pid_filter[32] = "";
  char pid_text[16] = "";
  if (api_level < LOGCAT_PID_OPTION_API) {
    line_count = scaled_line_count(line_count);
    safe_snprintf(pid_filter, sizeof(pid_filter), " %d ", pid);
  } else {
    safe_snprintf(pid_text, sizeof(pid_text), "%d", pid);
  }
  char count_text[16];
  safe_snprintf(count_text, sizeof(count_text), "%u", line_count);
  char filter[4] = {'*', ':', priority, '\0'};

  // The heading shows the command word for word as the tool is given it.
  char command[128];
  int length = safe_snprintf(command, sizeof(command), "%s -b %s -d -v threadtime -t %s %s%s%s%s",
                             logcat_tool_path, buffer_name, count_text,
                             pid_text[0] != '\0' ? "--pid " : "", pid_text,
                             pid_text[0] != '\0' ? " " : "", filter);
  int result = write_format_safe(fd, "--------- tail end of log %s (%s)\n", buffer_name, command);
  if (result != 0) return result;
  // A heading that had to be cut would not show what runs: do not run it.
  if (length < 0 || static_cast<unsigned>(length) >= sizeof(command)) return 0;

  char* argv[] = {const_cast<char*>(logcat_tool_path),
                  const_cast<char*>("-b"),
                  const_cast<char*>(buffer_name),
                  const_cast<char*>("-d"),
                  const_cast<char*>("-v"),
                  const_cast<char*>("threadtime"),
                  const_cast<char*>("-t"),
                  count_text,
                  const_cast<char*>("--pid"),
                  pid_text,
                  filter,
                  nullptr};
  if (pid_text[0] == '\0') {
    argv[8] = filter;
    argv[9] = nullptr;
  }

  log_tool_run run;
  if (log_tool_start(&run, logcat_tool_path, argv) != 0) return 0;
  log_copy copy;
  copy.fd = fd;
  copy.pid_filter = pid_filter;
  copy.filter_length = strlen(pid_filter);
  copy.piece_length = 0;
  copy.written = 0;
  copy.line_open = false;
  copy.over_budget = false;
  result = copy_log_output(&run, &copy);
  log_tool_stop(&run);
  return result;
}

int write_logcat(int fd, int pid, int32_t api_level, uint32_t logcat_system_lines,
                 uint32_t logcat_events_lines, uint32_t logcat_main_lines) {
  if (logcat_system_lines == 0 && logcat_events_lines == 0 && logcat_main_lines == 0) return 0;

  struct log_buffer {
    const char* name;
    uint32_t lines;
    char priority;
  };
  const log_buffer buffers[] = {
      {"main", logcat_main_lines, 'D'},
      {"system", logcat_system_lines, 'W'},
      {"events", logcat_events_lines, 'I'},
  };

  int result = write_string(fd, "logcat:\n");
  if (result != 0) return result;
  for (const log_buffer& buffer : buffers) {
    if (buffer.lines == 0) continue;
    result = write_log_tail(pid, fd, api_level, buffer.name, buffer.lines, buffer.priority);
    if (result != 0) return result;
  }
  return write_string(fd, "\n");
}
