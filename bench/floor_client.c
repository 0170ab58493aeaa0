/* The least a control client can do: connect to the socket, send one request line, print the
 * answer the service sends until it closes. The floor that `marvek status --json` is measured
 * against.
 *
 *   floor_client SOCKET [REQUEST]      (REQUEST defaults to {"cmd":"status"}; a line feed is added)
 */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: floor_client SOCKET [REQUEST]\n");
    return 2;
  }
  char req[4096];
  int n = snprintf(req, sizeof req, "%s\n", argc > 2 ? argv[2] : "{\"cmd\":\"status\"}");
  if (n < 0 || (size_t)n >= sizeof req) return 2;
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || connect(s, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("floor_client: connect");
    return 1;
  }
  if (write(s, req, (size_t)n) != n) {
    perror("floor_client: write");
    return 1;
  }
  char buf[65536];
  size_t got = 0;
  for (;;) {
    ssize_t k = read(s, buf + got, sizeof buf - got);
    if (k <= 0) break;
    got += (size_t)k;
    if (got == sizeof buf || memchr(buf + got - (size_t)k, '\n', (size_t)k)) break;
  }
  close(s);
  if (got == 0) {
    fprintf(stderr, "floor_client: no answer\n");
    return 1;
  }
  return fwrite(buf, 1, got, stdout) == got ? 0 : 1;
}
