/* Preloaded into the daemon by tests that need its local clock to move: while the file named by
 * ORVIK_CLOCK_SHIFT_FILE holds a number of seconds, localtime_r answers for the time shifted by
 * that much. Nothing else of the clock changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

struct tm *localtime_r(const time_t *timep, struct tm *result) {
  static struct tm *(*real)(const time_t *, struct tm *);
  if (!real) real = (struct tm * (*)(const time_t *, struct tm *)) dlsym(RTLD_NEXT, "localtime_r");
  time_t t = *timep;
  const char *path = getenv("ORVIK_CLOCK_SHIFT_FILE");
  if (path) {
    FILE *f = fopen(path, "r");
    if (f) {
      long shift = 0;
      if (fscanf(f, "%ld", &shift) == 1) t += shift;
      fclose(f);
    }
  }
  return real(&t, result);
}
