/* Floor of the status watch: one epoll thread that keeps every connection whose request is a
 * "watch" and writes it the current line at once; any other request is a change: a new line goes
 * to every watcher, then the request is answered with it and closed. What marvekd's watch does,
 * without the service around it.
 *
 *   floor_watch SOCKET LINE_SIZE
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include "floor_common.h"

#define MAX_FDS 65536

static char inbuf[MAX_FDS][128]; /* the request line so far, per descriptor */
static size_t inlen[MAX_FDS];
static unsigned char watching[MAX_FDS];
static int watchers[MAX_FDS];
static size_t nwatchers;

static void send_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, s, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k <= 0) return; /* a full or broken reader is skipped: the bench's readers keep up */
    s += k;
    n -= (size_t)k;
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor_watch SOCKET LINE_SIZE\n");
    return 2;
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max < MAX_FDS ? rl.rlim_max : MAX_FDS;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  char* line = floor_answer((size_t)atol(argv[2]));
  const size_t len = strlen(line);
  int l = floor_listen(argv[1], SOCK_NONBLOCK);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = l};
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  struct epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, -1);
    for (int i = 0; i < n; i++) {
      int fd = evs[i].data.fd;
      if (fd == l) {
        for (;;) {
          int c = accept4(l, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          if (c >= MAX_FDS) {
            close(c);
            continue;
          }
          inlen[c] = 0;
          watching[c] = 0;
          struct epoll_event cev = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      char buf[4096];
      ssize_t k = read(fd, buf, sizeof buf);
      if (k <= 0) {
        if (k < 0 && errno == EAGAIN) continue;
        if (watching[fd]) {
          for (size_t w = 0; w < nwatchers; w++) {
            if (watchers[w] == fd) {
              watchers[w] = watchers[--nwatchers];
              break;
            }
          }
          watching[fd] = 0;
        }
        close(fd);
        continue;
      }
      if (watching[fd]) continue; /* a watcher's extra bytes are discarded */
      size_t room = sizeof inbuf[fd] - inlen[fd];
      memcpy(inbuf[fd] + inlen[fd], buf, (size_t)k < room ? (size_t)k : room);
      inlen[fd] += (size_t)k < room ? (size_t)k : room;
      if (!memchr(inbuf[fd], '\n', inlen[fd])) continue;
      if (memmem(inbuf[fd], inlen[fd], "\"watch\"", 7)) {
        watching[fd] = 1;
        watchers[nwatchers++] = fd;
        send_all(fd, line, len);
        continue;
      }
      /* A change: the line differs from the last one (its first data byte), as a new status. */
      line[19] = line[19] == 'x' ? 'y' : 'x';
      for (size_t w = 0; w < nwatchers; w++) send_all(watchers[w], line, len);
      send_all(fd, line, len);
      close(fd);
    }
  }
}
