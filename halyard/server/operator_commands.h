#pragma once
// The operator commands a control session runs (CFTPProtocol::ControlCommand): the codes the
// administration link sends as PROTOCOL_COMMAND, the kicks send, and a session runs itself.
#include <cstdint>

namespace halyard {

enum EOperatorCommand : int32_t {
  // Disconnects at once; a running transfer is cut.
  kOperatorDisconnect = 11114,
  // Bans the session's account and address, then disconnects as kOperatorDisconnect does.
  kOperatorBanAndDisconnect = 11115,
  kOperatorAbortTransfer = 11116,
  // A text to the client as "214" lines: to the one session, or to every session.
  kOperatorMessage = 11117,
  kOperatorMessageToAll = 11118,
  // Disconnects once no transfer runs: a running transfer is only marked, and ends first.
  kOperatorDisconnectWhenIdle = 11119,
  kOperatorRatioCredits = 11120,
  kOperatorSessionSettings = 11121,
};

}  // namespace halyard
