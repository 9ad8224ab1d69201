// The process entry of the FTP service program.
#include <cstdio>
#include <unistd.h>

#include "halyard/host/service_control.h"

int main(int argc, char** argv) {
  int code = halyard::HalyardMain(argc, argv);
  // After a failed start nothing is released, and after a stop everything is: either way the
  // process ends here without running static destructors under threads that may still run.
  std::fflush(nullptr);
  _exit(code);
}
