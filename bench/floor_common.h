/* Shared by the benchmark floors: the listening socket and the fixed answer line. */
#ifndef MARVEK_BENCH_FLOOR_COMMON_H
#define MARVEK_BENCH_FLOOR_COMMON_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* A listening Unix stream socket at path (a stale file there is removed); exits on failure. */
static int floor_listen(const char* path, int flags) {
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  unlink(path);
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (l < 0 || bind(l, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(l, SOMAXCONN) != 0) {
    perror("floor: listen");
    exit(1);
  }
  signal(SIGPIPE, SIG_IGN);
  return l;
}

/* A line of exactly size bytes with its line feed, shaped like a success answer. */
static char* floor_answer(size_t size) {
  static const char head[] = "{\"ok\":true,\"data\":\"", tail[] = "\"}\n";
  size_t fixed = sizeof head - 1 + sizeof tail - 1;
  if (size < fixed) size = fixed;
  char* a = malloc(size + 1);
  if (!a) exit(1);
  memcpy(a, head, sizeof head - 1);
  memset(a + sizeof head - 1, 'x', size - fixed);
  memcpy(a + size - (sizeof tail - 1), tail, sizeof tail);
  return a;
}

#endif
