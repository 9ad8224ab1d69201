/* Preloaded into the service program by the end-to-end tests: when ORVIK_FAULT_WHEN names a file,
 * a thread of its own (no fault guard on it) writes through a null pointer once that file exists
 * (it looks every 10 ms, for at most two minutes), so that the crash filter's work can be
 * observed at the moment the test chooses. Other programs are left alone. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char g_trigger[4096];

__attribute__((no_sanitize("undefined"))) static void* Fault(void* arg) {
  (void)arg;
  const struct timespec tick = {0, 10 * 1000000L};
  for (int i = 0; i < 12000 && access(g_trigger, F_OK) != 0; ++i) nanosleep(&tick, NULL);
  if (access(g_trigger, F_OK) != 0) return NULL;
  volatile int* volatile target = NULL;
  *target = 1;
  return NULL;
}

__attribute__((constructor)) static void Start(void) {
  const char* when = getenv("ORVIK_FAULT_WHEN");
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (!when || !*when || strlen(when) >= sizeof g_trigger || n <= 0) return;
  exe[n] = 0;
  const char* name = strrchr(exe, '/');
  if (!name || strcmp(name + 1, "halyard") != 0) return;
  pthread_t t;
  strcpy(g_trigger, when);
  if (pthread_create(&t, NULL, Fault, NULL) == 0) pthread_detach(t);
}
