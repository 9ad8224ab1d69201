// The stored site state: the site may be closed by the mailbox or the time activation without
// storing it, so the service's stop stores whatever the site is then.
#include "halyard/server/db_access.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/server_controller_impl.h"

namespace halyard {

void CFTPServer::SaveSession() {
  if (ConnectionRef connection = ThreadConnection()) {
    CCommandParameterMap params;
    params[0] = BoolParameter(L"SITE_SERVER_STATE", IsSiteClosed() == 1);
    params[1] = TextParameter(L"SERVER_IDENTIFIER", GetServerIdentifier());
    ExecuteParameterizedCommand(connection,
                                L"UPDATE SERVERSETTINGS SET SITE_SERVER_STATE = ? WHERE SERVER_IDENTIFIER = ?", params,
                                L"CFTPServer::SaveSession");
  }
  // Not made again during a stop: after its release there is nobody to tell.
  if (std::shared_ptr<CFTPServerController> controller = CFTPServerController::GetSingleton()) {
    controller->UpdateDBInterfaces(*this);
    controller->SendSettings(*this);
  }
}

}  // namespace halyard
