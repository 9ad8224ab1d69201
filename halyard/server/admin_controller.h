#pragma once
// The server's side of the administration link: the CServerController the dispatcher calls for
// the administrator's commands.
#include <memory>
#include <string>

#include "keelson/admin/server_controller.h"

namespace halyard {

class CFTPServer;

// The controller of the server; it lives as long as the returned reference and uses the server
// only while the server exists.
std::shared_ptr<CServerController> CreateServerController(CFTPServer& server);

// A SERVERSETTINGS recordset text as an administrator sent it, with every administrator
// credential it writes (PASSWORD_HASH of a new or changed row) in its stored form, so that the
// credential is never stored in clear; the text itself when it writes none or does not read.
std::wstring WithStoredCredential(const std::wstring& recordsetText);

}  // namespace halyard
