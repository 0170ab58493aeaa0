/* Load for a control server: N clients, each a thread that connects, writes one request line,
 * reads the answer until the service closes, and starts over. After a short warm-up it counts the
 * exchanges completed in the measured time (or until each client has made COUNT of them) and
 * prints the rate: "<requests per second> req/s <clients> clients <failures> failures".
 *
 *   load SOCKET CLIENTS SECONDS [REQUEST]     (SECONDS may be a fraction; "xN" means N per client)
 */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_un addr = {.sun_family = AF_UNIX};
static char request[4096];
static size_t request_len;
static atomic_int stop;
static long per_client; /* > 0: a fixed count per client instead of a time */

struct client {
  pthread_t thread;
  atomic_long done;
  atomic_long failed;
  char pad[64];
};

static int exchange(void) {
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int ok = -1;
  if (connect(s, (struct sockaddr*)&addr, sizeof addr) == 0 &&
      send(s, request, request_len, MSG_NOSIGNAL) == (ssize_t)request_len) {
    char buf[4096];
    char last = 0;
    for (;;) {
      ssize_t n = read(s, buf, sizeof buf);
      if (n <= 0) break;
      last = buf[n - 1];
    }
    if (last == '\n') ok = 0;
  }
  close(s);
  return ok;
}

static void* run(void* arg) {
  struct client* c = arg;
  while (!atomic_load_explicit(&stop, memory_order_relaxed)) {
    if (exchange() == 0) {
      atomic_fetch_add_explicit(&c->done, 1, memory_order_relaxed);
    } else {
      atomic_fetch_add_explicit(&c->failed, 1, memory_order_relaxed);
    }
    if (per_client && atomic_load_explicit(&c->done, memory_order_relaxed) >= per_client) break;
  }
  return NULL;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static long total(struct client* cs, int n, int failed) {
  long sum = 0;
  for (int i = 0; i < n; i++) sum += failed ? atomic_load(&cs[i].failed) : atomic_load(&cs[i].done);
  return sum;
}

static void sleep_for(double s) {
  struct timespec t = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
  while (nanosleep(&t, &t) != 0) {
  }
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: load SOCKET CLIENTS SECONDS|xCOUNT [REQUEST]\n");
    return 2;
  }
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  int n = atoi(argv[2]);
  double seconds = 0;
  if (argv[3][0] == 'x') {
    per_client = atol(argv[3] + 1);
  } else {
    seconds = atof(argv[3]);
  }
  int len = snprintf(request, sizeof request, "%s\n", argc > 4 ? argv[4] : "{\"cmd\":\"status\"}");
  if (n <= 0 || len <= 0 || (size_t)len >= sizeof request || (!per_client && seconds <= 0)) return 2;
  request_len = (size_t)len;

  struct client* cs = calloc((size_t)n, sizeof *cs);
  if (!cs) return 1;
  double t0 = now();
  for (int i = 0; i < n; i++) {
    if (pthread_create(&cs[i].thread, NULL, run, &cs[i]) != 0) {
      perror("load: pthread_create");
      return 1;
    }
  }
  long before = 0;
  if (!per_client) {
    sleep_for(0.2); /* warm-up: threads started, caches warm */
    before = total(cs, n, 0);
    t0 = now();
    sleep_for(seconds);
    atomic_store(&stop, 1);
  }
  long after = total(cs, n, 0);
  double t1 = now();
  for (int i = 0; i < n; i++) pthread_join(cs[i].thread, NULL);
  if (per_client) {
    after = total(cs, n, 0);
    t1 = now();
  }
  printf("%.0f req/s %d clients %ld failures\n", (double)(after - before) / (t1 - t0), n, total(cs, n, 1));
  return 0;
}
