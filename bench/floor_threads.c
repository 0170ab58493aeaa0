/* A minimal thread-per-connection control server: accepts in a loop and starts a detached thread
 * per connection, which reads up to the first line feed, writes a fixed answer line and closes.
 *
 *   floor_threads SOCKET ANSWER_BYTES
 */
#define _GNU_SOURCE /* accept4 */
#include <pthread.h>

#include "floor_common.h"

static const char* answer;
static size_t answer_len;

static void* serve(void* arg) {
  int c = (int)(long)arg;
  char buf[4096];
  for (;;) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0 || memchr(buf, '\n', (size_t)n)) break;
  }
  size_t off = 0;
  while (off < answer_len) {
    ssize_t n = send(c, answer + off, answer_len - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += (size_t)n;
  }
  close(c);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor_threads SOCKET ANSWER_BYTES\n");
    return 2;
  }
  answer = floor_answer(strtoul(argv[2], NULL, 10));
  answer_len = strlen(answer);
  int l = floor_listen(argv[1], 0);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int c = accept4(l, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) continue;
    pthread_t t;
    if (pthread_create(&t, &attr, serve, (void*)(long)c) != 0) close(c);
  }
}
