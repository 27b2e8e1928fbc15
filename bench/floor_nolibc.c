/* The absolute floor: the same answer with no C library at all, raw system calls only. */
#include <stddef.h>

#include "answer.h"

static long system_call(long number, long a, long b, long c) {
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c)
                   : "rcx", "r11", "memory");
  return result;
}

enum { kWrite = 1, kExitGroup = 231 };

void floor_main(void) {
  char header[128];
  const size_t length = answer_header(header);
  system_call(kWrite, 1, (long)header, (long)length);
  system_call(kWrite, 1, (long)deck, deck_end - deck);
  system_call(kExitGroup, 0, 0, 0);
}

/* The kernel enters here with the stack as it left it; align it for the C code. */
__asm__(
    ".globl _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  and $-16, %rsp\n"
    "  call floor_main\n"
    "  hlt\n");
