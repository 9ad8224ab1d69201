// The process entry of the FTP service program.
#include <cstdio>
#include <unistd.h>

#include "halyard/host/server_bindings.h"
#include "halyard/host/service_control.h"
#include "keelson/runtime/dll_init.h"
#include "keelson/runtime/ftp_logger.h"
#include "keelson/runtime/socket_utility.h"

namespace {

// The parts of the program that exist in this build. The server core, the database connection
// cache, the reverse-DNS cache and the administration link's dispatcher and IPC server are not
// here yet: the start-up says so in the server log.
void BindProgram() {
  halyard::CServerBindings& b = halyard::Bindings();
  b.socketInit = [] { CSocketUtility::SocketInit(); };
  // The stop event reaches the runtime when the start-up thread creates it.
  b.runtimeInitialize = [] { CDllInit::Initialize(); };
  b.runtimeUninitialize = [] { CDllInit::Uninitialize(); };
  b.releaseLogger = [] { CFTPLogger::ReleaseSingleton(); };
  b.socketShutdown = [] { CSocketUtility::SocketShutDown(); };
}

}  // namespace

int main(int argc, char** argv) {
  BindProgram();
  int code = halyard::HalyardMain(argc, argv);
  // After a failed start nothing is released, and after a stop everything is: either way the
  // process ends here without running static destructors under threads that may still run.
  std::fflush(nullptr);
  _exit(code);
}
