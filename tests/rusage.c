/* Runs a program and prints the kernel's accounting of it: "<minor faults> <peak RSS in KiB>".
   The kernel counts into a child's peak RSS the memory it had before exec, that is its parent's
   copy: so this launcher has no C library and almost no memory of its own.
     rusage PROGRAM [ARG...]    (the environment and standard input are passed on; standard
   output goes to null) */
#include <stddef.h>

struct timeval_ {
  long sec, usec;
};
struct rusage_ {
  struct timeval_ utime, stime;
  long maxrss, ixrss, idrss, isrss, minflt, majflt, nswap, inblock, oublock, msgsnd, msgrcv,
      nsignals, nvcsw, nivcsw;
};

static long system_call(long number, long a, long b, long c, long d) {
  long result;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
}

enum { kWrite = 1, kOpen = 2, kDup2 = 33, kFork = 57, kExecve = 59, kExit = 60, kWait4 = 61 };

static size_t put_number(char* out, long n) {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = (char)('0' + n % 10);
    n /= 10;
  } while (n > 0);
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

void rusage_main(long* stack) {
  const long argc = stack[0];
  char** argv = (char**)(stack + 1);
  char** envp = argv + argc + 1;
  if (argc < 2) system_call(kExit, 2, 0, 0, 0);
  const long pid = system_call(kFork, 0, 0, 0, 0);
  if (pid == 0) {
    const long null = system_call(kOpen, (long)"/dev/null", 1 /* O_WRONLY */, 0, 0);
    system_call(kDup2, null, 1, 0, 0);
    system_call(kExecve, (long)argv[1], (long)(argv + 1), (long)envp, 0);
    system_call(kExit, 127, 0, 0, 0);
  }
  struct rusage_ usage;
  int status = 0;
  system_call(kWait4, pid, (long)&status, 0, (long)&usage);
  char line[64];
  size_t at = put_number(line, usage.minflt);
  line[at++] = ' ';
  at += put_number(line + at, usage.maxrss);
  line[at++] = '\n';
  system_call(kWrite, 1, (long)line, (long)at, 0);
  system_call(kExit, status == 0 ? 0 : 1, 0, 0, 0);
}

__asm__(
    ".globl _start\n"
    "_start:\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call rusage_main\n"
    "  hlt\n");
