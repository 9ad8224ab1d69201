/* Preloaded into the daemon by tests and benchmarks: the reverse lookup (getnameinfo) of one
 * chosen IPv4 address waits a given time before it is answered, as a slow reverse zone would.
 *   ORVIK_SLOW_REVERSE_ADDRESS  the dotted address to slow down (e.g. 127.0.0.2)
 *   ORVIK_SLOW_REVERSE_MS       the delay in milliseconds
 *   ORVIK_SLOW_REVERSE_MARK     a file that gets one line as each slowed lookup begins
 * Every other lookup goes straight to the C library. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

typedef int (*getnameinfo_fn)(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int);

int getnameinfo(const struct sockaddr* sa, socklen_t salen, char* host, socklen_t hostlen, char* serv,
                socklen_t servlen, int flags) {
  static getnameinfo_fn real;
  if (!real) real = (getnameinfo_fn)dlsym(RTLD_NEXT, "getnameinfo");
  const char* address = getenv("ORVIK_SLOW_REVERSE_ADDRESS");
  const char* ms = getenv("ORVIK_SLOW_REVERSE_MS");
  if (address && ms && sa && sa->sa_family == AF_INET && salen >= (socklen_t)sizeof(struct sockaddr_in)) {
    char text[INET_ADDRSTRLEN];
    const struct sockaddr_in* sin = (const struct sockaddr_in*)sa;
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) && strcmp(text, address) == 0) {
      const char* mark = getenv("ORVIK_SLOW_REVERSE_MARK");
      if (mark) {
        int fd = open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
          if (write(fd, "lookup\n", 7) < 0) {
          }
          close(fd);
        }
      }
      long delay = atol(ms);
      struct timespec t = {delay / 1000, (delay % 1000) * 1000000L};
      while (nanosleep(&t, &t) != 0) {
      }
    }
  }
  return real(sa, salen, host, hostlen, serv, servlen, flags);
}
