/* A minimal single-threaded epoll control server, the real limit of one thread: non-blocking
 * accept, a read at once (the line has usually arrived), otherwise a wait in the epoll set; then a
 * fixed answer line and close. Answers that do not fit the socket buffer are cut (they never do
 * here).
 *
 *   floor_epoll SOCKET ANSWER_BYTES
 */
#define _GNU_SOURCE /* accept4 */
#include <errno.h>
#include <sys/epoll.h>

#include "floor_common.h"

static const char* answer;
static size_t answer_len;

/* Reads what there is; answers and closes once a line feed, the end or an error arrives. Returns 0
 * while the line is still incomplete. */
static int try_serve(int c) {
  char buf[4096];
  ssize_t n = read(c, buf, sizeof buf);
  if (n < 0 && errno == EAGAIN) return 0;
  if (n > 0 && !memchr(buf, '\n', (size_t)n)) return 0;
  (void)!send(c, answer, answer_len, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(c);
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor_epoll SOCKET ANSWER_BYTES\n");
    return 2;
  }
  answer = floor_answer(strtoul(argv[2], NULL, 10));
  answer_len = strlen(answer);
  int l = floor_listen(argv[1], SOCK_NONBLOCK);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = l};
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev) != 0) {
    perror("floor_epoll: epoll");
    return 1;
  }
  struct epoll_event evs[64];
  for (;;) {
    int n = epoll_wait(ep, evs, 64, -1);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd != l) {
        try_serve(fd);
        continue;
      }
      for (int k = 0; k < 32; k++) {
        int c = accept4(l, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;
        if (try_serve(c)) continue;
        struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
        if (epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev) != 0) close(c);
      }
    }
  }
}
