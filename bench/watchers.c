/* Status watchers for a control server: opens COUNT connections that each send {"cmd":"watch"}
 * and waits for the first line on every one. Then, ROUNDS times, it sends a change request on a
 * connection of its own (CHANGE_A and CHANGE_B in turn) and waits until every watcher has received
 * one more line, printing "<microseconds from the request to the last watcher's line>
 * <microseconds from the first watcher's line to the last>" per round. It prints "open" once the
 * watchers are open and "done" after the rounds, and holds the connections until its standard
 * input closes. With "unread PROBES" the watchers read nothing after their first line: the changes
 * pile up on them, each sent once its own answer came, and then PROBES single "status" exchanges
 * are timed, printing "probe <microseconds>" each.
 *
 *   watchers SOCKET COUNT ROUNDS [CHANGE_A CHANGE_B [unread PROBES]]
 */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_un addr = {.sun_family = AF_UNIX};

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

/* Sends a request on a new connection and reads the answer until the server closes. */
static void exchange(const char* request);

static int dial(void) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || connect(s, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("watchers: connect");
    exit(1);
  }
  return s;
}

static void send_line(int fd, const char* s) {
  size_t n = strlen(s);
  while (n > 0) {
    ssize_t k = send(fd, s, n, MSG_NOSIGNAL);
    if (k <= 0) {
      perror("watchers: send");
      exit(1);
    }
    s += k;
    n -= (size_t)k;
  }
}

/* Reads what fd has and returns the number of line feeds in it; exits when the server closed. */
static long take_lines(int fd) {
  char buf[65536];
  long lines = 0;
  for (;;) {
    ssize_t k = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (k > 0) {
      for (ssize_t i = 0; i < k; i++) lines += buf[i] == '\n';
      continue;
    }
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return lines;
    if (k < 0 && errno == EINTR) continue;
    fprintf(stderr, "watchers: the server closed a watch\n");
    exit(1);
  }
}

static void exchange(const char* request) {
  int c = dial();
  send_line(c, request);
  char buf[4096];
  while (read(c, buf, sizeof buf) > 0) {
  }
  close(c);
}

/* Reads until the `behind` watchers short of `want` lines have them; *first is when the first
 * of them got there. Nonzero when one waited 10 s for nothing. */
static int await_lines(int ep, const int* fds, long* got, int count, long want, int behind, double* first,
                       const char* what) {
  struct epoll_event evs[256];
  while (behind > 0) {
    int n = epoll_wait(ep, evs, 256, 10000);
    if (n <= 0) {
      fprintf(stderr, "watchers: %d watchers got no %s within 10 s\n", behind, what);
      return 1;
    }
    for (int e = 0; e < n; e++) {
      int i = (int)evs[e].data.u32;
      long before = got[i];
      got[i] += take_lines(fds[i]);
      if (before < want && got[i] >= want) {
        if (behind == count) *first = now_us();
        behind--;
      }
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: watchers SOCKET COUNT ROUNDS [CHANGE_A CHANGE_B]\n");
    return 2;
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  const int count = atoi(argv[2]), rounds = atoi(argv[3]);
  const char* change[2] = {argc > 5 ? argv[4] : "", argc > 5 ? argv[5] : ""};
  if (rounds > 0 && argc <= 5) {
    fprintf(stderr, "watchers: rounds need CHANGE_A and CHANGE_B\n");
    return 2;
  }
  int* fds = calloc((size_t)count, sizeof *fds);
  long* got = calloc((size_t)count, sizeof *got);
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (!fds || !got || ep < 0) return 1;
  for (int i = 0; i < count; i++) {
    fds[i] = dial();
    send_line(fds[i], "{\"cmd\":\"watch\"}\n");
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (unsigned)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  /* Every watcher has `want` lines; returns the time the first of them reached it. */
  double first = 0;
  long want = 1;
  int behind = count;
  for (;;) {
    if (await_lines(ep, fds, got, count, want, behind, &first, "line") != 0) return 1;
    behind = 0;
    if (want == 1) {
      printf("open\n");
      fflush(stdout);
    }
    if (argc > 7 && strcmp(argv[6], "unread") == 0) {
      for (int r = 0; r < rounds; r++) exchange(change[r % 2]);
      const int probes = atoi(argv[7]);
      for (int p = 0; p < probes; p++) {
        const double start = now_us();
        exchange("{\"cmd\":\"status\"}\n");
        printf("probe %.1f\n", now_us() - start);
      }
      break;
    }
    if (want > rounds) break;
    /* The next round. */
    const double start = now_us();
    int c = dial();
    send_line(c, change[(want - 1) % 2]);
    double last = 0;
    want++;
    behind = count;
    for (int i = 0; i < count; i++) {
      if (got[i] >= want) behind--;
    }
    if (await_lines(ep, fds, got, count, want, behind, &first, "change") != 0) return 1;
    behind = 0;
    last = now_us();
    printf("%.1f %.1f\n", last - start, last - first);
    fflush(stdout);
    /* The change's own answer, so the server is done with it before the next round. */
    char buf[4096];
    while (read(c, buf, sizeof buf) > 0) {
    }
    close(c);
  }
  printf("done\n");
  fflush(stdout);
  char hold;
  while (read(0, &hold, 1) > 0) {
  }
  return 0;
}
