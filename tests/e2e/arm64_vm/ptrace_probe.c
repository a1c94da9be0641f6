/* Stands in for the dumper to show what the guest kernel gives a dumper:
 * seizes every thread of the crash app (its parent's parent), interrupts
 * it, reads its registers with PTRACE_GETREGSET NT_PRSTATUS, the pointer
 * authentication masks (NT_ARM_PAC_MASK), the word at sp with
 * process_vm_readv and PTRACE_PEEKDATA, and detaches. Prints one
 * "ZV probe ..." line per fact; exits 0 when all worked. */
#define _GNU_SOURCE
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <asm/ptrace.h>

#ifndef NT_ARM_PAC_MASK
#define NT_ARM_PAC_MASK 0x406
#endif

static pid_t parent_of(pid_t pid) {
  char path[64], text[512];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  size_t n = fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  text[n] = 0;
  char* close_paren = strrchr(text, ')');
  int ppid = -1;
  if (close_paren == NULL || sscanf(close_paren + 2, "%*c %d", &ppid) != 1) return -1;
  return ppid;
}

int main(void) {
  char request[128] = {0};
  if (fgets(request, sizeof(request), stdin) == NULL) return 1;
  printf("ZV probe crash %s", request);
  pid_t app = parent_of(getppid());
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/task", app);
  DIR* dir = opendir(path);
  if (dir == NULL) return 1;
  int failures = 0;
  struct dirent* e;
  while ((e = readdir(dir)) != NULL) {
    if (e->d_name[0] == '.') continue;
    pid_t tid = atoi(e->d_name);
    if (ptrace(PTRACE_SEIZE, tid, 0, 0) != 0 || ptrace(PTRACE_INTERRUPT, tid, 0, 0) != 0) {
      printf("ZV probe seize %d failed %d\n", tid, errno);
      failures++;
      continue;
    }
    int status;
    waitpid(tid, &status, __WALL);
    struct user_pt_regs regs;
    struct iovec iov = {&regs, sizeof(regs)};
    long r = ptrace(PTRACE_GETREGSET, tid, (void*)NT_PRSTATUS, &iov);
    uint64_t masks[2] = {0, 0};
    struct iovec pac = {masks, sizeof(masks)};
    long p = ptrace(PTRACE_GETREGSET, tid, (void*)NT_ARM_PAC_MASK, &pac);
    uint64_t word = 0;
    struct iovec local = {&word, sizeof(word)}, remote = {(void*)regs.sp, sizeof(word)};
    ssize_t v = process_vm_readv(tid, &local, 1, &remote, 1, 0);
    errno = 0;
    long peek = ptrace(PTRACE_PEEKDATA, tid, (void*)regs.sp, 0);
    int peek_ok = errno == 0 && (uint64_t)peek == word;
    printf("ZV probe thread %d regs %ld/%zu pc %llx pac %s %llx %llx readv %zd peek %s\n", tid,
           r == 0 ? (long)iov.iov_len : -1L, sizeof(regs), (unsigned long long)regs.pc,
           p == 0 ? "yes" : "no", (unsigned long long)masks[0], (unsigned long long)masks[1], v,
           peek_ok ? "same" : "differs");
    if (r != 0 || iov.iov_len != sizeof(regs) || v != (ssize_t)sizeof(word) || !peek_ok) failures++;
    if (ptrace(PTRACE_DETACH, tid, 0, 0) != 0) failures++;
  }
  closedir(dir);
  fflush(stdout);
  return failures == 0 ? 0 : 1;
}
