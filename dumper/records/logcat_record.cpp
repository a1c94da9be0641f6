#include "dumper/records/logcat_record.h"

#include <stdio.h>
#include <string.h>

#include "common/error.h"
#include "common/output.h"
#include "common/safe_format.h"
#include "common/text_escape.h"

const char* logcat_tool_path = "/system/bin/logcat";

namespace {

// From this API level the tool filters by pid itself.
constexpr int32_t LOGCAT_PID_OPTION_API = 24;

// The tool's output is read in pieces of at most this many bytes less one.
constexpr size_t kLogPiece = 1024;

// The command goes through the shell, so only these constrained words and
// numbers formatted here may reach it.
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

// One piece of the tool's output as it came, its closing newline kept; the
// log messages inside are other processes' and the crashed app's own text,
// so their control bytes (other than tabs) are escaped. The piece comes
// from a 1024-byte buffer, so its escaped form always fits.
int write_log_piece(int fd, const char* piece) {
  size_t length = strlen(piece);
  bool newline = length > 0 && piece[length - 1] == '\n';
  if (newline) --length;
  char escaped[(kLogPiece - 1) * TEXT_ESCAPE_MAX_UNIT + 2];
  size_t used = text_escape_n(escaped, sizeof(escaped) - 1, piece, length, TEXT_ESCAPE_KEEP_TAB);
  if (newline) escaped[used++] = '\n';
  return write_fully(fd, escaped, used);
}

}  // namespace

int write_log_tail(int pid, int fd, int32_t api_level, const char* buffer_name, uint32_t line_count,
                   char priority) {
  if (!is_lower_word(buffer_name) || priority < 'A' || priority > 'Z') return ZV_ERR_INVALID;

  char pid_filter[32] = "";
  char pid_option[64] = "";
  if (api_level < LOGCAT_PID_OPTION_API) {
    line_count = scaled_line_count(line_count);
    safe_snprintf(pid_filter, sizeof(pid_filter), " %d ", pid);
  } else {
    safe_snprintf(pid_option, sizeof(pid_option), "--pid %d ", pid);
  }

  char command[128];
  int length = safe_snprintf(command, sizeof(command), "%s -b %s -d -v threadtime -t %u %s*:%c",
                             logcat_tool_path, buffer_name, line_count, pid_option, priority);
  int result = write_format_safe(fd, "--------- tail end of log %s (%s)\n", buffer_name, command);
  if (result != 0) return result;
  // A cut command could run something else than intended: do not run it.
  if (length < 0 || static_cast<unsigned>(length) >= sizeof(command)) return 0;

  FILE* stream = popen(command, "r");
  if (stream == nullptr) return 0;
  char line[kLogPiece];
  // fgets hands over long lines in pieces; each piece is judged on its own.
  while (fgets(line, sizeof(line), stream) != nullptr) {
    if (pid_filter[0] != '\0' && strstr(line, pid_filter) == nullptr) continue;
    result = write_log_piece(fd, line);
    if (result != 0) break;
  }
  pclose(stream);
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
