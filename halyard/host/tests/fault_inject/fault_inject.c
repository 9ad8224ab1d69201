/* Preloaded into the service program by the end-to-end tests: when ORVIK_FAULT_AFTER_MS is set,
 * a thread of its own (no fault guard on it) writes through a null pointer after that many
 * milliseconds, so that the crash filter's work can be observed. Other programs are left alone. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void* Fault(void* arg) {
  long ms = (long)arg;
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
  volatile int* volatile target = NULL;
  *target = 1;
  return NULL;
}

__attribute__((constructor)) static void Start(void) {
  const char* after = getenv("ORVIK_FAULT_AFTER_MS");
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!after || n <= 0) return;
  exe[n] = 0;
  const char* name = strrchr(exe, '/');
  if (!name || strcmp(name + 1, "halyard") != 0) return;
  pthread_t t;
  if (pthread_create(&t, NULL, Fault, (void*)atol(after)) == 0) pthread_detach(t);
}
