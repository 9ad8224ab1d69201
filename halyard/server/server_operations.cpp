// What the outside asks of the server, one function per operation for every door it comes
// through: the administrator's link and the automation server's command mailbox. Where a door's
// request does more or less than another's, it is written here and nowhere else.
#include "halyard/server/ftp_server.h"

namespace halyard {

void CFTPServer::SetSiteState(EDoor door, bool closed) {
  // The automation server's request is told to the administrator; it is not stored, the next
  // stored change or the stop of the service stores it.
  if (door == EDoor::kMailbox)
    SendServerMessage(3, L"", 0,
                      closed ? L"External command received to close site" : L"External command received to open site");
  SetSiteClosed(closed);
  UpdateServerStatistics();
  // The administrator's change is stored at once.
  if (door == EDoor::kAdministrator) SaveSession();
}

void CFTPServer::TakeOffline(EDoor door) {
  m_nActivationHold = 1;
  // The administrator's request only holds the listeners closed from the next activation on;
  // the automation server's closes them now.
  if (door == EDoor::kMailbox) DAOOffline();
}

void CFTPServer::BringOnline(EDoor door) {
  if (door == EDoor::kMailbox) {
    m_nActivationHold = 0;
    DAOOnline();
    return;
  }
  // The administrator's request only allows the next activation to open the listeners.
  m_nActivationHold = 2;
}

bool CFTPServer::LiftServerBan(EDoor door, const std::wstring& address) {
  // The administrator's lift gives the address a grace window; the automation server's does not.
  return RemoveServerBan(address, door == EDoor::kAdministrator);
}

}  // namespace halyard
