#pragma once
// The server's side of the administration link: the CServerController the dispatcher calls for
// the administrator's commands.
#include <memory>

#include "keelson/admin/server_controller.h"

namespace halyard {

class CFTPServer;

// The controller of the server; it lives as long as the returned reference and uses the server
// only while the server exists.
std::shared_ptr<CServerController> CreateServerController(CFTPServer& server);

}  // namespace halyard
