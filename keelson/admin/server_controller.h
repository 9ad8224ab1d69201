#pragma once
// The whole contract between the administration link and the FTP server: one operation per
// administrator command or received settings message. The server implements it; the dispatcher
// holds one reference and calls it. Messages are passed by pointer, stay owned by the caller and
// are read during the call only (the same object carries the next block afterwards).
//
// Every operation but ClearClientSubscriptions and WriteServerLogLine is called on the thread
// that parses the administrator's lines, one at a time; those two may come from any thread. The
// implementation guards its own state.
#include <cstdint>
#include <string>

class CServerOptionsMessage;
class CServerXMLPersistMessage;
class CScriptsXMLPersistMsg;
class CDomainsPersistMessage;

class CServerController {
 public:
  CServerController() = default;
  CServerController(const CServerController&) = default;
  CServerController& operator=(const CServerController&) = default;
  virtual ~CServerController() = default;

  // Opens a listener on each enabled interface / closes every listener.
  virtual void DAOOnline() = 0;
  virtual void DAOOffline() = 0;
  // Records the pair (client id, value) for the connected administrator.
  virtual void AddClientSubscription(int32_t clientId, int32_t value) = 0;
  // Passes the sender id to the session with the given id.
  virtual void NotifySession(int32_t sessionId, int32_t senderId) = 0;
  // Hands a session command and its parameters to the matching sessions.
  virtual void SendProtocolCommand(int32_t sessionId, int32_t command, std::wstring params, int32_t senderId) = 0;
  virtual void ReservedCommand() = 0;
  virtual void RefreshAccounts() = 0;
  virtual void RefreshListeners() = 0;
  virtual void RequestOnline() = 0;
  virtual void RequestOffline() = 0;
  virtual void CloseSite(std::wstring message) = 0;
  virtual void OpenSite() = 0;
  virtual void UpdateServerOptions(CServerOptionsMessage* message) = 0;
  virtual void UpdateServerSettingsRecordset(CServerXMLPersistMessage* message) = 0;
  virtual void UpdateScriptsRecordset(CScriptsXMLPersistMsg* message) = 0;
  virtual void UpdateDomainsRecordset(CDomainsPersistMessage* message) = 0;
  // Forgets everything AddClientSubscription recorded (the administrator has gone).
  virtual void ClearClientSubscriptions() = 0;
  virtual void SendServerConfiguration() = 0;
  // Administrator login; the answer goes back as a report message.
  virtual bool PasswordOperation(int32_t passType, std::wstring password) = 0;
  // Only for a local administrator: true when the old password matched and was replaced.
  virtual bool ChangeAdminPassword(std::wstring oldPassword, std::wstring newPassword) = 0;
  // Whether commands of the connected administrator are acted on.
  virtual bool IsAdminAuthenticated() = 0;
  virtual void SendServerStats(std::wstring request) = 0;
  // A complete activity line (time-stamp prefix, text, CR LF); must not block for long.
  virtual void WriteServerLogLine(std::wstring line) = 0;
  virtual void KickAllSessions(bool hard) = 0;
  virtual void AbortAllSessions() = 0;
  virtual void ReloadServerConfiguration() = 0;
  virtual void RemoveBan(std::wstring ban) = 0;
};
