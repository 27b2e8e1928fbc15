/* The FastCGI floor: the same answer as wapdeck.cgi from a responder that does nothing else, on
   raw FastCGI 1.0 records, listening on descriptor 0. Everything it does not need is left out:
   the pairs are not even decoded, management records and other roles are not answered, and a
   peer that breaks the protocol or does not read its answer is dropped. With EVENT_LOOP it holds
   many connections in one epoll loop (what nginx's kept connections need); without, it serves
   one connection at a time and closes it as soon as the answer is written. */
#define _GNU_SOURCE /* accept4 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef EVENT_LOOP
#include <sys/epoll.h>
#endif

#include "answer.h"

enum { HEADER = 8, BEGIN_REQUEST = 1, STDIN = 5, STDOUT = 6, END_REQUEST = 3, KEEP_CONN = 1 };

/* A record is at most 8 + 65535 + 255 bytes. */
struct connection {
  unsigned char in[HEADER + 65535 + 255];
  size_t used;
  unsigned char id[2];
  int keep;
  int fd;
};

static unsigned char answer[HEADER + 128 + 65535 + 2 * HEADER + HEADER];
static size_t answer_size;
static size_t id_at[3];

static void put_header(size_t at, unsigned char type, size_t length) {
  const unsigned char header[HEADER] = {
      1, type, 0, 0, (unsigned char)(length >> 8), (unsigned char)length, 0, 0};
  memcpy(answer + at, header, HEADER);
}

/* The three records of every answer, with the request id patched in per request. */
static void prepare_answer(void) {
  const size_t deck_size = (size_t)(deck_end - deck);
  const size_t head = answer_header((char*)answer + HEADER);
  memcpy(answer + HEADER + head, deck, deck_size);
  put_header(0, STDOUT, head + deck_size);
  size_t at = HEADER + head + deck_size;
  put_header(at, STDOUT, 0);
  put_header(at + HEADER, END_REQUEST, 8);
  memset(answer + at + 2 * HEADER, 0, 8);
  id_at[0] = 2;
  id_at[1] = at + 2;
  id_at[2] = at + HEADER + 2;
  answer_size = at + 3 * HEADER;
}

/* Takes the whole records received so far and answers each request whose STDIN has ended.
   Returns 0 while the connection goes on, -1 when it is to be closed. */
static int take(struct connection* c, int fd) {
  size_t at = 0;
  while (c->used - at >= HEADER) {
    const unsigned char* record = c->in + at;
    const size_t length = (size_t)record[4] << 8 | record[5];
    const size_t size = HEADER + length + record[6];
    if (record[0] != 1) return -1;
    if (c->used - at < size) break;
    if (record[1] == BEGIN_REQUEST && length == 8) {
      memcpy(c->id, record + 2, 2);
      c->keep = record[HEADER + 2] & KEEP_CONN;
    } else if (record[1] == STDIN && length == 0 && memcmp(c->id, record + 2, 2) == 0) {
      for (size_t i = 0; i < 3; ++i) memcpy(answer + id_at[i], c->id, 2);
      if (send(fd, answer, answer_size, MSG_NOSIGNAL | MSG_DONTWAIT) != (ssize_t)answer_size ||
          !c->keep)
        return -1;
    }
    at += size;
  }
  memmove(c->in, c->in + at, c->used - at);
  c->used -= at;
  return 0;
}

/* Reads what is there and takes it; -1 when the connection is to be closed. */
static int receive(struct connection* c, int fd) {
  const ssize_t got = read(fd, c->in + c->used, sizeof c->in - c->used);
  if (got < 0 && errno == EAGAIN) return 0;
  if (got <= 0) return -1;
  c->used += (size_t)got;
  return take(c, fd);
}

#ifdef EVENT_LOOP
int main(void) {
  prepare_answer();
  const int loop = epoll_create1(0);
  struct epoll_event listen_event = {.events = EPOLLIN, .data.ptr = NULL};
  if (loop < 0 || epoll_ctl(loop, EPOLL_CTL_ADD, 0, &listen_event) != 0) return 1;
  for (;;) {
    struct epoll_event events[64];
    const int ready = epoll_wait(loop, events, 64, -1);
    for (int i = 0; i < ready; ++i) {
      struct connection* c = events[i].data.ptr;
      if (c == NULL) {
        const int fd = accept4(0, NULL, NULL, SOCK_NONBLOCK);
        if (fd < 0) continue;
        c = calloc(1, sizeof *c);
        if (c == NULL) {
          close(fd);
          continue;
        }
        c->fd = fd;
        struct epoll_event event = {.events = EPOLLIN, .data.ptr = c};
        if (epoll_ctl(loop, EPOLL_CTL_ADD, fd, &event) == 0) continue;
        close(fd);
        free(c);
        continue;
      }
      if (receive(c, c->fd) != 0) {
        close(c->fd);
        free(c);
      }
    }
  }
}
#else
int main(void) {
  prepare_answer();
  static struct connection c;
  for (;;) {
    const int fd = accept(0, NULL, NULL);
    if (fd < 0) continue;
    c.used = 0;
    while (receive(&c, fd) == 0) {
    }
    close(fd);
  }
}
#endif
