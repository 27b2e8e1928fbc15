/* The same answer as wapdeck.cgi from a responder on libfcgi, written the conventional way: an
   FCGI_Accept loop over the library's stdio. */
#include <fcgi_stdio.h>

#include "answer.h"

int main(void) {
  char header[128];
  const size_t length = answer_header(header);
  while (FCGI_Accept() >= 0) {
    fwrite(header, 1, length, stdout);
    fwrite((void*)deck, 1, (size_t)(deck_end - deck),
           stdout); /* the library's fwrite takes void* */
  }
  return 0;
}
