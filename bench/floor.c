/* The floor: the same answer as wapdeck.cgi from a C program that does nothing else, two write
   calls and an exit. The deck's bytes come from the program's own output, taken at build time.
   Built with FLOOR_SANDBOX, it first confines itself with the program's own filter. */
#include <stddef.h>
#include <unistd.h>

#include "answer.h"
#ifdef FLOOR_SANDBOX
#include "gateway/process/sandbox.h"
#endif

int main(void) {
#ifdef FLOOR_SANDBOX
  if (sandbox_install(sandbox_cgi_rules, sandbox_cgi_rule_count) != 0) return 0;
#endif
  char header[128];
  const size_t length = answer_header(header);
  if (write(1, header, length) < 0 || write(1, deck, (size_t)(deck_end - deck)) < 0) return 0;
  return 0;
}
