#pragma once
// How the data-connection commands read their arguments and apply the server's data-connection
// policy, apart from the session: what "PORT" and "EPRT" name, whether the session may connect
// there, what "EPSV" accepts and what "PASV" advertises. The handlers of the session run these
// and then replace the session's data transfer.
#include <cstdint>
#include <string>

#include "halyard/transfer/data_transfer_settings.h"
#include "keelson/runtime/net/socket_address.h"

namespace halyard {

class CFTPScanner;

// The policy an active-mode command is held to.
struct CActivePolicy {
  bool activeAllowed = true;     // DATA_CONNECTION is not 1
  bool detectPrivateIP = false;  // DETECT_PRIVATEIP
  CSocketAddress controlPeer;    // the client end of the control connection
  // Server-to-server rule. The target's own exemption is asked of `targetExempt` (may be
  // null: not exempt), as it depends on the address named.
  CDataPeerRule peerRule;
  bool (*targetExempt)(const CSocketAddress& target) = nullptr;
};

// What an active-mode command asked for.
struct CActiveRequest {
  bool ok = false;
  // ok: the 200- lines that go in front of the final line (a replaced private address);
  // otherwise the whole refusal.
  std::wstring reply;
  CSocketAddress address;  // the data address to use (ok only)
};

// The rest of a "PORT" line (the scanner after the verb): h1,h2,h3,h4,p1,p2 with nothing in
// between, then the line end.
CActiveRequest ReadPORTRequest(CFTPScanner& scanner, const CActivePolicy& policy);
// The rest of an "EPRT" line: |1|address|port| (the delimiter "|").
CActiveRequest ReadEPRTRequest(CFTPScanner& scanner, const CActivePolicy& policy);
// The refusal of an active-mode target that passed the syntax: another host than the control
// peer without the server-to-server right, or a port below 1024. Empty when allowed.
std::wstring ActiveTargetRefusal(const CSocketAddress& target, const CActivePolicy& policy);

// The rest of an "EPSV" line: nothing, " 1" or " ALL". Empty when accepted, else the refusal.
std::wstring ReadEPSVArgument(CFTPScanner& scanner);

// "227 Entering Passive Mode (h1,h2,h3,h4,p1,p2)" for the address bytes and the port.
std::wstring FormatPASVReply(const CSocketAddress& advertised, uint16_t port);
// "229 Entering Extended Passive Mode (|||port|)".
std::wstring FormatEPSVReply(uint16_t port);

}  // namespace halyard
