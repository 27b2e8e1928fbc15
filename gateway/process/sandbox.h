/* The kernel's sandbox (seccomp) for the process, built from a table of the system calls it may
   make; every other call ends the process. C, so that the bench's C floor is confined by this
   same code. */
#ifndef WAPDECK_GATEWAY_SANDBOX_H
#define WAPDECK_GATEWAY_SANDBOX_H

#include <stddef.h> /* NOLINT(modernize-deprecated-headers): C reads this header too */

#ifdef __cplusplus
extern "C" {
#endif

/* What one call of the table may do. */
enum sandbox_test {
  SANDBOX_ALLOW,         /* always */
  SANDBOX_ALLOW_ON,      /* only on the descriptors of the rule, its first argument */
  SANDBOX_ALLOW_NO_EXEC, /* only without PROT_EXEC in its third argument (mmap, mprotect) */
  SANDBOX_REFUSE         /* fails with the rule's errno instead of ending the process */
};

struct sandbox_rule {
  int number; /* x86_64 system call number */
  enum sandbox_test test;
  unsigned descriptors; /* for SANDBOX_ALLOW_ON: bit n stands for descriptor n */
  int error;            /* for SANDBOX_REFUSE */
};

/* What a CGI process needs once its streams are prepared: read its input, write its answer and
   the error lines, wait on either stream, manage its memory, exit. */
extern const struct sandbox_rule sandbox_cgi_rules[];
extern const size_t sandbox_cgi_rule_count;

/* What a FastCGI responder needs once its listening socket, its event loop and its signals are
   set up: accept on the listening socket (descriptor 0, or 3 from systemd), read and send on its
   connections, wait for events, close, write the log (waiting a bounded time for it), manage its
   memory, exit. */
extern const struct sandbox_rule sandbox_responder_rules[];
extern const size_t sandbox_responder_rule_count;

/* Installs the filter for the calling thread and every process it starts, for good. Returns 0,
   EINVAL for an empty table, one out of ascending order of numbers or a descriptor test
   without descriptors, E2BIG for too long a
   table, or the errno of the step the kernel refused (ENOSYS or EINVAL on a kernel without
   seccomp filters, EACCES or EPERM under a policy that forbids them). */
int sandbox_install(const struct sandbox_rule* rules, size_t count);

#ifdef __cplusplus
}
#endif

#endif
