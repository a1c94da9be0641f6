// zv_bench_floor PID: only the system work that any dump of the process
// must do, as the floor the app-like benchmark measures the dumper against:
// seize and interrupt every thread, read its registers, read the /proc
// files the tombstone copies or sums (maps, smaps, status, limits,
// cmdline, each thread's comm, the descriptor list with a readlink per
// descriptor, the network tables, meminfo), read each thread's stack once
// from its stack pointer, and detach. It writes nothing; exit 0 when every
// thread was seized and its registers read.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Bytes of one thread's stack read from its stack pointer.
constexpr size_t kStackBytes = 16384;

size_t read_all(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static char buf[65536];
  size_t total = 0;
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) total += static_cast<size_t>(n);
  close(fd);
  return total;
}

std::vector<int> list_numbers(const std::string& dir) {
  std::vector<int> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') out.push_back(atoi(e->d_name));
  }
  closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: zv_bench_floor PID\n");
    return 2;
  }
  const std::string proc = std::string("/proc/") + argv[1];
  std::vector<int> tids = list_numbers(proc + "/task");
  if (tids.empty()) return 1;
  int bad = 0;
  for (int tid : tids) {
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 ||
        ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
      bad++;
    }
  }
  std::vector<unsigned long> sps;
  for (int tid : tids) {
    int status;
    while (waitpid(tid, &status, __WALL) < 0 && errno == EINTR) {
    }
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
      bad++;
      sps.push_back(0);
      continue;
    }
#if defined(__x86_64__)
    sps.push_back(regs.rsp);
#else
    sps.push_back(static_cast<unsigned long>(regs.esp));
#endif
  }
  const char* files[] = {"/cmdline", "/maps", "/smaps", "/status", "/limits", "/net/tcp",
                         "/net/tcp6", "/net/udp", "/net/udp6", "/net/icmp", "/net/icmp6",
                         "/net/unix"};
  for (const char* f : files) read_all(proc + f);
  read_all("/proc/meminfo");
  for (int tid : tids) read_all(proc + "/task/" + std::to_string(tid) + "/comm");
  for (int fd : list_numbers(proc + "/fd")) {
    char target[4096];
    std::string link = proc + "/fd/" + std::to_string(fd);
    (void)readlink(link.c_str(), target, sizeof(target));
  }
  static char stack[kStackBytes];
  pid_t pid = atoi(argv[1]);
  for (unsigned long sp : sps) {
    iovec local = {stack, sizeof(stack)};
    iovec remote = {reinterpret_cast<void*>(sp), sizeof(stack)};
    if (sp != 0) process_vm_readv(pid, &local, 1, &remote, 1, 0);
  }
  for (int tid : tids) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return bad == 0 ? 0 : 1;
}
