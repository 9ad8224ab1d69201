#pragma once
// The class objects the server registers: one factory per class of the table.
#include "platform/com/server.h"

namespace bowsprit {

void RegisterClassObjects(platform::com::Server& server);

}  // namespace bowsprit
