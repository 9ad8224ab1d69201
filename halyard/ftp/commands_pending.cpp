// Handlers of commands that this build does not carry yet: each answers as a command that the
// server has switched off, and fails, so the session state does not move.
#include "halyard/ftp/ftp_protocol.h"

namespace halyard {

bool CFTPProtocol::OnAUTHCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnPBSZCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnPROTCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnCCCCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnCWDCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnCDUPCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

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

bool CFTPProtocol::OnTYPECommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnRESTCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnRNFRCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnRNTOCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnDELECommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnRMDCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnMKDCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnPWDCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnSYSTCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnHELPCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnNOOPCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnTransferNOOPCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnABORCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnSIZECommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnMDTMCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnFEATCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnOPTSCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnSITECommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnCLNTCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnSSCNCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnXCRCCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnMLSTCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnMODECommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnSTATCommand(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnXMD5Command(CFTPScanner&) {
  SendString(kReplyNotImplemented);
  return false;
}

bool CFTPProtocol::OnXSHA1Command(CFTPScanner&) {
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

std::wstring CFTPProtocol::GetRatioStatus() { return {}; }
std::wstring CFTPProtocol::GetQuotaStatus() { return {}; }
void CFTPProtocol::ControlCommand(int32_t, const std::wstring&) {}

// The protocol trace for watching administrators: nothing watches yet.
void CFTPProtocol::AddClient(uint32_t) {}
void CFTPProtocol::AnnounceLine(const std::wstring&, bool) {}
void CFTPProtocol::AnnounceEvent(int32_t, const std::wstring&) {}

}  // namespace halyard
