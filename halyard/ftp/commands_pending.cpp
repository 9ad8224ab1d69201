// Handlers of commands that this build does not carry yet: each answers as a command that the
// server has switched off, and fails, so the session state does not move.
#include "halyard/ftp/ftp_protocol.h"

namespace halyard {

bool CFTPProtocol::OnPORTCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnPASVCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnEPRTCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnEPSVCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnSITECommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnRETRCommand(CFTPScanner&, int32_t*, int32_t*) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnSTORCommand(CFTPScanner&, int32_t*, int32_t*) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnAPPECommand(CFTPScanner&, int32_t*, int32_t*) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnLISTCommand(CFTPScanner&, int32_t*, int32_t*) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnNLSTCommand(CFTPScanner&, int32_t*, int32_t*) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnMLSDCommand(CFTPScanner&, int32_t*, int32_t*) {
  SendString(kReplyNotImplemented);
  return false;
}

}  // namespace halyard
