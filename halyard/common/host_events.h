#pragma once
// The process-wide events between the service host's control side and its start-up and unload
// threads. Below the host, so that the server can signal a database failure during its start.
#include "platform/threading/event.h"

namespace halyard {

// The process-wide events between the control side and the start-up and unload threads.
struct CHostEvents {
  platform::threading::Event initializationComplete{true, false};
  platform::threading::Event initializationFailed{true, false};
  platform::threading::Event databaseFailure{true, false};
  platform::threading::Event unloadComplete{true, false};
};
CHostEvents& HostEvents();

}  // namespace halyard
