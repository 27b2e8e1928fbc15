/* The filter is a classic BPF program that the kernel runs at every system call:

     check the architecture   any other ABI (the int 0x80 entry) ends the process
     load the call number
     binary search over the   one comparison per level; x32 numbers (bit 30 set) and every
     table's numbers          number not in the table fall out at a leaf
     the leaf's test          then one of the shared returns, kill or allow, or its errno

   Attaching costs a fixed part (the kernel translates and compiles the program) and a part that
   grows with the steps its emulation takes for every call number, to learn which ones it may
   let through without running the program: a binary search leaves every number after a handful
   of steps where a chain of comparisons walks the whole table for each number it kills (here
   the search attaches some 15% faster than the chain). The calls allowed whatever their
   arguments (poll, munmap, brk, exit_group) never run the filter at all after that. */
#include "gateway/process/sandbox.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

/* In ascending order of number, as the search needs. */
const struct sandbox_rule sandbox_cgi_rules[] = {
    {SYS_read, SANDBOX_ALLOW_ON, 1U << STDIN_FILENO, 0},
    {SYS_write, SANDBOX_ALLOW_ON, 1U << STDOUT_FILENO | 1U << STDERR_FILENO, 0},
    /* Waiting for a non-blocking input or output. Its descriptors sit in memory, out of the
       filter's sight; waiting on another one gains nothing without read or write on it. */
    {SYS_poll, SANDBOX_ALLOW, 0, 0},
    /* The allocator's memory; code stays what was mapped before the filter. */
    {SYS_mmap, SANDBOX_ALLOW_NO_EXEC, 0, 0},
    {SYS_mprotect, SANDBOX_ALLOW_NO_EXEC, 0, 0},
    {SYS_munmap, SANDBOX_ALLOW, 0, 0},
    {SYS_brk, SANDBOX_ALLOW, 0, 0},
    /* The C library's fatal-error message (a failed fortify or stack check) before it aborts. */
    {SYS_writev, SANDBOX_ALLOW_ON, 1U << STDERR_FILENO, 0},
    /* Linked dynamically, the unwinder's one-time set-up at the first failure wakes the waiters
       of its once-flag, which a single thread never has. The C library takes EINVAL from a wake
       as nothing to do; nothing else here waits. */
    {SYS_futex, SANDBOX_REFUSE, 0, EINVAL},
    {SYS_exit_group, SANDBOX_ALLOW, 0, 0},
    /* stdio asks what standard output is before its first buffered write, the failure line's:
       refused, it takes a plain full buffer, flushed at exit, and asks nothing more. */
    {SYS_newfstatat, SANDBOX_REFUSE, 0, EPERM},
};
const size_t sandbox_cgi_rule_count = sizeof sandbox_cgi_rules / sizeof sandbox_cgi_rules[0];

/* In ascending order of number, as the search needs. */
const struct sandbox_rule sandbox_responder_rules[] = {
    /* Connections and the signal descriptor come and go under any number: reads are on any
       descriptor, writes on the log alone, and sends (which only sockets take) on any. */
    {SYS_read, SANDBOX_ALLOW, 0, 0},
    {SYS_write, SANDBOX_ALLOW_ON, 1U << STDERR_FILENO, 0},
    {SYS_close, SANDBOX_ALLOW, 0, 0},
    /* A log line waits a bounded time for a log reader that has stalled. */
    {SYS_poll, SANDBOX_ALLOW, 0, 0},
    {SYS_mmap, SANDBOX_ALLOW_NO_EXEC, 0, 0},
    {SYS_mprotect, SANDBOX_ALLOW_NO_EXEC, 0, 0},
    {SYS_munmap, SANDBOX_ALLOW, 0, 0},
    {SYS_brk, SANDBOX_ALLOW, 0, 0},
    {SYS_writev, SANDBOX_ALLOW_ON, 1U << STDERR_FILENO, 0},
    {SYS_sendto, SANDBOX_ALLOW, 0, 0},
    {SYS_futex, SANDBOX_REFUSE, 0, EINVAL},
    {SYS_exit_group, SANDBOX_ALLOW, 0, 0},
    {SYS_epoll_wait, SANDBOX_ALLOW, 0, 0},
    {SYS_epoll_ctl, SANDBOX_ALLOW, 0, 0},
    {SYS_epoll_pwait, SANDBOX_ALLOW, 0, 0},
    /* The listening socket is descriptor 0 (a web server's or spawn-fcgi's) or 3 (systemd's); a
       process narrows the rule to the one it was handed. */
    {SYS_accept4, SANDBOX_ALLOW_ON, 1U << 0 | 1U << 3, 0},
};
const size_t sandbox_responder_rule_count =
    sizeof sandbox_responder_rules / sizeof sandbox_responder_rules[0];

/* Jump offsets are one byte: the shared returns at the end must stay within reach. */
enum { kMaxLength = 256, kReturns = 2 };

struct program {
  struct sock_filter code[kMaxLength];
  unsigned short length;
  unsigned short total;
};

static unsigned leaf_length(const struct sandbox_rule* rule) {
  switch (rule->test) {
    case SANDBOX_ALLOW_ON:
      return 2 + (unsigned)__builtin_popcount(rule->descriptors);
    case SANDBOX_ALLOW_NO_EXEC:
      return 3;
    case SANDBOX_REFUSE:
      return 2;
    default:
      return 1;
  }
}

static unsigned tree_length(const struct sandbox_rule* rules, size_t count) {
  if (count == 1) return leaf_length(rules);
  const size_t half = count / 2;
  return 1 + tree_length(rules, half) + tree_length(rules + half, count - half);
}

static void emit(struct program* p, unsigned short code, unsigned k, unsigned char jt,
                 unsigned char jf) {
  p->code[p->length] = (struct sock_filter){code, jt, jf, k};
  ++p->length;
}

/* The offset from the next instruction to one of the shared returns. */
enum target { kKill, kAllow };
static unsigned char to(const struct program* p, enum target target) {
  return (unsigned char)(p->total - kReturns + target - (p->length + 1));
}

static void load(struct program* p, unsigned offset) {
  emit(p, BPF_LD | BPF_W | BPF_ABS, offset, 0, 0);
}

/* Descriptors and protection bits are 32-bit values: the low half of the argument is what the
   kernel looks at (little-endian). */
#define ARGUMENT(n) ((unsigned)offsetof(struct seccomp_data, args[n]))

static void emit_leaf(struct program* p, const struct sandbox_rule* rule) {
  const unsigned short equal = BPF_JMP | BPF_JEQ | BPF_K;
  switch (rule->test) {
    case SANDBOX_ALLOW:
      emit(p, equal, (unsigned)rule->number, to(p, kAllow), to(p, kKill));
      return;
    case SANDBOX_REFUSE:
      emit(p, equal, (unsigned)rule->number, 0, to(p, kKill));
      emit(p, BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)rule->error & SECCOMP_RET_DATA), 0,
           0);
      return;
    case SANDBOX_ALLOW_NO_EXEC:
      emit(p, equal, (unsigned)rule->number, 0, to(p, kKill));
      load(p, ARGUMENT(2));
      emit(p, BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, to(p, kKill), to(p, kAllow));
      return;
    case SANDBOX_ALLOW_ON:
      emit(p, equal, (unsigned)rule->number, 0, to(p, kKill));
      load(p, ARGUMENT(0));
      for (unsigned left = rule->descriptors; left != 0; left &= left - 1) {
        const int last = (left & (left - 1)) == 0;
        emit(p, equal, (unsigned)__builtin_ctz(left), to(p, kAllow), last ? to(p, kKill) : 0);
      }
      return;
  }
}

/* Rules sorted by number: the upper half is jumped to when the number reaches its first. */
static void emit_tree(struct program* p, const struct sandbox_rule* rules, size_t count) {
  if (count == 1) {
    emit_leaf(p, rules);
    return;
  }
  const size_t half = count / 2;
  emit(p, BPF_JMP | BPF_JGE | BPF_K, (unsigned)rules[half].number,
       (unsigned char)tree_length(rules, half), 0);
  emit_tree(p, rules, half);
  emit_tree(p, rules + half, count - half);
}

int sandbox_install(const struct sandbox_rule* rules, size_t count) {
  if (count == 0) return EINVAL;
  for (size_t i = 0; i < count; ++i) {
    /* Out of order, the search would miss rules; a descriptor test with no descriptor would
       fall through into the next leaf. */
    if (i > 0 && rules[i].number <= rules[i - 1].number) return EINVAL;
    if (rules[i].test == SANDBOX_ALLOW_ON && rules[i].descriptors == 0) return EINVAL;
  }

  struct program p = {.length = 0, .total = 0};
  const unsigned total = 3 + tree_length(rules, count) + kReturns;
  if (total > kMaxLength) return E2BIG;
  p.total = (unsigned short)total;
  load(&p, (unsigned)offsetof(struct seccomp_data, arch));
  emit(&p, BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, to(&p, kKill));
  load(&p, (unsigned)offsetof(struct seccomp_data, nr));
  emit_tree(&p, rules, count);
  emit(&p, BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS, 0, 0);
  emit(&p, BPF_RET | BPF_K, SECCOMP_RET_ALLOW, 0, 0);

  /* Without it an unprivileged process may not install a filter; it also keeps any program
     started later (there is none: execve is not allowed) from gaining privileges. */
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  const struct sock_fprog program = {.len = p.length, .filter = p.code};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) return errno;
  return 0;
}
