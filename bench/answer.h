/* The deck, embedded from DECK_FILE, and its header block as wapdeck.cgi writes it. */
#ifndef WAPDECK_BENCH_ANSWER_H
#define WAPDECK_BENCH_ANSWER_H

#include <stddef.h>

#define STRINGIFY2(x) #x
#define STRINGIFY(x) STRINGIFY2(x)
__asm__(".section .rodata\n"
        ".globl deck, deck_end\n"
        "deck: .incbin \"" STRINGIFY(DECK_FILE) "\"\n"
        "deck_end:\n"
        ".previous\n");
extern const char deck[], deck_end[];

/* Writes the header block into out (128 bytes are enough) and returns its length. */
static size_t answer_header(char* out) {
  static const char head[] = "Status: 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: ";
  static const char tail[] = "\r\nContent:\r\n\r\n";
  size_t at = 0;
  for (size_t i = 0; i + 1 < sizeof head; ++i) out[at++] = head[i];
  char digits[20];
  size_t count = 0;
  for (size_t n = (size_t)(deck_end - deck); count == 0 || n > 0; n /= 10)
    digits[count++] = (char)('0' + n % 10);
  while (count > 0) out[at++] = digits[--count];
  for (size_t i = 0; i + 1 < sizeof tail; ++i) out[at++] = tail[i];
  return at;
}

#endif
