#pragma once
// One registered socket-event wait of an engine object (accept, connect or close), owned by
// CTimedDestruction from its registration until it is deleted, more than 15 s after its release.
// The claim state, the record's own wait and the time-out flag come from the shared core.
#include <cstdint>

#include "keelson/runtime/async/socket_wait_core.h"

namespace halyard {

class CServiceBase;

struct CSocketEventWait : CSocketWaitCore {
  enum Kind : int32_t { kConnect = 0, kClose = 1, kAccept = 2 };

  CServiceBase* owner = nullptr;
};

}  // namespace halyard
