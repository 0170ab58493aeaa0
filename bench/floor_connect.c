/* The least a connect can do: start the tunnel core on a ready document and wait, by netlink,
 * until its interface is up; no panel, no service. The floor that `marvek connect` is measured
 * against (scripts/bench-connect).
 *
 *   floor_connect CORE DOCUMENT WORKDIR PIDFILE   starts `CORE run -c DOCUMENT -D WORKDIR
 *                                                 --disable-color`, waits until the interface
 *                                                 named INTERFACE (default marvek0) is up,
 *                                                 writes the core's pid to PIDFILE and exits 0,
 *                                                 leaving the core running
 *   floor_connect --stop PIDFILE                  stops that core (SIGTERM) and waits until it
 *                                                 has gone; nothing to do without PIDFILE
 *
 * Waits are bounded (10 s); exit status 1 on failure.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

static int fail(const char* what) {
  fprintf(stderr, "floor_connect: %s: %s\n", what, strerror(errno));
  return 1;
}

/* Whether the netlink datagram holds a message saying that `name` is up. */
static int saysUp(const char* buf, size_t len, const char* name) {
  for (const struct nlmsghdr* h = (const struct nlmsghdr*)buf; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) continue;
    const struct ifinfomsg* m = NLMSG_DATA(h);
    if (!(m->ifi_flags & IFF_UP)) continue;
    size_t alen = IFLA_PAYLOAD(h);
    for (const struct rtattr* a = IFLA_RTA(m); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type == IFLA_IFNAME && strncmp(RTA_DATA(a), name, RTA_PAYLOAD(a)) == 0) return 1;
    }
  }
  return 0;
}

static int stop(const char* pidfile) {
  FILE* f = fopen(pidfile, "r");
  if (!f) return 0;
  int pid = 0;
  const int got = fscanf(f, "%d", &pid);
  fclose(f);
  unlink(pidfile);
  if (got != 1 || pid <= 0) return 0;
  /* A pidfd names this very process, so no signal reaches a reused pid. */
  const int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pfd < 0) return errno == ESRCH ? 0 : fail("pidfd_open");
  if (syscall(SYS_pidfd_send_signal, pfd, SIGTERM, NULL, 0) != 0 && errno != ESRCH) return fail("pidfd_send_signal");
  struct pollfd p = {pfd, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return fail("the core did not stop");
  close(pfd);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--stop") == 0) return stop(argv[2]);
  if (argc != 5) {
    fprintf(stderr, "usage: floor_connect CORE DOCUMENT WORKDIR PIDFILE | floor_connect --stop PIDFILE\n");
    return 2;
  }
  const char* name = getenv("INTERFACE") ? getenv("INTERFACE") : "marvek0";
  /* Subscribed before the core starts, so its interface coming up is not missed. */
  const int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  struct sockaddr_nl sa = {.nl_family = AF_NETLINK, .nl_groups = RTMGRP_LINK};
  if (nl < 0 || bind(nl, (struct sockaddr*)&sa, sizeof sa) != 0) return fail("netlink");

  /* The core keeps stdout and stderr, reads nothing, and starts with default signals. */
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &defaults);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* args[] = {argv[1], "run", "-c", argv[2], "-D", argv[3], "--disable-color", NULL};
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[1], &fa, &at, args, environ);
  if (rc != 0) {
    errno = rc;
    return fail("spawn");
  }

  static char buf[65536];
  for (int i = 0; i < 10000; i++) {
    struct pollfd p = {nl, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) {
      kill(pid, SIGKILL);
      return fail("the interface did not come up");
    }
    const ssize_t n = recv(nl, buf, sizeof buf, 0);
    if (n < 0 && errno != EINTR && errno != ENOBUFS) return fail("netlink read");
    if (n > 0 && saysUp(buf, (size_t)n, name)) {
      FILE* f = fopen(argv[4], "w");
      if (!f || fprintf(f, "%d\n", (int)pid) < 0 || fclose(f) != 0) return fail("pidfile");
      return 0;
    }
  }
  kill(pid, SIGKILL);
  return 1;
}
