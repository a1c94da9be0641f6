// The Android log on Linux: one line per message on standard error, in the
// form "E/zvcrash_dumper: text". Standard output is never touched, because
// the dumper's callers may use it for their own purposes.
//
// Standard error is whatever the starting process left there: a pipe whose
// reader is gone, a full pipe nobody reads, a socket, a file under a size
// limit. A line that cannot be written at once is dropped: logging never
// blocks, never raises a signal and never changes a setting the descriptor
// shares with other processes (O_NONBLOCK lives in the open file
// description, which a parent or a shell holds too, and a process that dies
// with it set leaves it set for them). Whether the process ignores SIGPIPE
// is its own choice and is not relied on.
#include <android/log.h>
#include <platform/log_capture.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

platform_log_hook_fn g_hook = nullptr;
int g_quiet = 0;

char priority_letter(int prio) {
  static const char kLetters[] = "??VDIWEFS";
  if (prio < 0 || prio > ANDROID_LOG_SILENT) return '?';
  return kLetters[prio];
}

// The write with SIGPIPE and SIGXFSZ blocked in this thread; the one the
// write itself raised (EPIPE, EFBIG past RLIMIT_FSIZE) is taken back, one
// that was pending before is left for its owner.
ssize_t write_without_signals(int fd, const char* data, size_t length) {
  sigset_t quiet, saved, pending;
  sigemptyset(&quiet);
  sigaddset(&quiet, SIGPIPE);
  sigaddset(&quiet, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &quiet, &saved);
  sigemptyset(&pending);
  sigpending(&pending);
  ssize_t written;
  do {
    written = write(fd, data, length);
  } while (written < 0 && errno == EINTR);
  if (written < 0 && (errno == EPIPE || errno == EFBIG)) {
    int raised = errno == EPIPE ? SIGPIPE : SIGXFSZ;
    if (!sigismember(&pending, raised)) {
      int saved_errno = errno;
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, raised);
      const struct timespec now = {0, 0};
      while (sigtimedwait(&one, nullptr, &now) < 0 && errno == EINTR) {
      }
      errno = saved_errno;
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return written;
}

// Writes the line whole at once, or nothing; -1 when it was dropped.
ssize_t write_line_now(int fd, const char* line, size_t length) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (S_ISSOCK(st.st_mode)) {
    // Per-call flags: nothing shared is touched.
    ssize_t sent;
    do {
      sent = send(fd, line, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
  }
  int own = -1;
  if (S_ISFIFO(st.st_mode)) {
    // A pipe opened again through /proc is a description of our own, so
    // O_NONBLOCK can be set on it alone. With no reader left the open fails
    // with ENXIO: nobody would read the line.
    char path[40];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    do {
      own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    } while (own < 0 && errno == EINTR);
    if (own < 0 && errno == ENXIO) return -1;
  }
  if (own < 0) {
    // No description of our own (not a pipe, or no /proc, or no descriptor
    // left): the line goes only where it fits now. Another writer could
    // fill a pipe between the poll and the write; a terminal can take less
    // than a line. Both are rarer than the cases this rules out.
    struct pollfd ready = {fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&ready, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n != 1 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
        (ready.revents & POLLOUT) == 0) {
      return -1;
    }
  }
  ssize_t written = write_without_signals(own >= 0 ? own : fd, line, length);
  if (own >= 0) close(own);
  return written;
}

}  // namespace

extern "C" void platform_log_set_hook(platform_log_hook_fn hook) { g_hook = hook; }

extern "C" void platform_log_set_quiet(int quiet) { g_quiet = quiet; }

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (tag == nullptr) tag = "";
  if (text == nullptr) text = "";
  if (g_hook != nullptr) g_hook(prio, tag, text);
  if (g_quiet) return 0;
  // One write per line, so that lines of concurrent writers do not mix.
  char line[1100];
  int n = snprintf(line, sizeof(line), "%c/%s: %s\n", priority_letter(prio), tag, text);
  if (n < 0) return n;
  size_t len = (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1;
  if (len > 0 && line[len - 1] != '\n') line[len - 1] = '\n';
  int saved = errno;
  ssize_t w = write_line_now(STDERR_FILENO, line, len);
  errno = saved;
  return (int)w;
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char text[1024];
  vsnprintf(text, sizeof(text), fmt, ap);
  return __android_log_write(prio, tag, text);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return r;
}
