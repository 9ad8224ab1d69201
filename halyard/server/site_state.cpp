// The stored site state: the site may be closed by the mailbox or the time activation without
// storing it, so the service's stop stores whatever the site is then.
#include "halyard/server/ftp_server.h"
#include "halyard/server/server_controller_impl.h"

namespace halyard {

void CFTPServer::SaveSession() {
  if (std::shared_ptr<CFTPServerController> controller = CFTPServerController::GetSingleton())
    controller->SaveSiteState(*this);
}

}  // namespace halyard
