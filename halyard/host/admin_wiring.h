#pragma once
// The administration link in the service program: the dispatcher with the server's controller,
// the listener, and the hand-over of the sessions' messages and the server's notices to the
// dispatcher, which sends them to the administrator and writes their activity lines.
#include <cstdint>
#include <memory>
#include <string>

#include "halyard/ftp/protocol_trace.h"
#include "keelson/admin/message.h"

namespace halyard {

class CFTPServer;

// config.xml ADMINISTRATION: the listener's port (Port, default 52111) and the time an
// administrator has to log in before the connection is closed (LoginTimeout, seconds, default 30).
struct CAdminLinkSettings {
  uint16_t port = 52111;
  uint32_t loginTimeoutMs = 30000;
};
CAdminLinkSettings ReadAdminLinkSettings(const std::wstring& configPath);

// The link message of a session's message; null for a kind this build has no class for.
std::unique_ptr<CMessage> MakeLinkMessage(const CTraceMessage& message);

// Gives the dispatcher the server's controller and routes the sessions' messages and the
// server's notices to it; the reverse ends both and releases the controller before the server
// goes.
void InstallServerController(CFTPServer& server);
void RemoveServerController();

}  // namespace halyard
