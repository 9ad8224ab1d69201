// The session's side of the protocol trace: watchers come and go, lines and events of the
// session are handed to the trace, and the commands report the session's activity.
#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/session_services.h"

namespace halyard {

namespace svc = session_services;

// The caching setting is read again before the trace is used, so a changed setting applies from
// the next call on. Without a user the watcher is added with empty session data.
void CFTPProtocol::AddClient(uint32_t clientId) {
  m_trace.SetCaching(svc::CacheClientData());
  m_trace.AddClient(clientId, m_pUser ? m_pUser->GetXMLSessionData() : std::wstring());
}

void CFTPProtocol::AddClients(const std::list<uint32_t>& clientIds) {
  m_trace.SetCaching(svc::CacheClientData());
  m_trace.AddClients(clientIds, m_pUser ? m_pUser->GetXMLSessionData() : std::wstring());
}

void CFTPProtocol::RemoveAllClients() { m_trace.RemoveAllClients(); }

// The text must arrive masked, as HandleCommandLine does with MaskCommandLine, since nothing here
// hides a password. The flag is ignored: commands and replies take the same path.
void CFTPProtocol::AnnounceLine(const std::wstring& maskedText, bool) {
  m_trace.SetCaching(svc::CacheClientData());
  m_trace.SendLine(maskedText, m_nState.load());
}

void CFTPProtocol::AnnounceEvent(int32_t messageCode, const std::wstring& text) {
  m_trace.SetCaching(svc::CacheClientData());
  m_trace.SendEventMessage(messageCode, m_nState.load(), text);
}

void CFTPProtocol::SendProtocolMessage(const std::wstring& text, int32_t kind) {
  m_trace.SetCaching(svc::CacheClientData());
  CProtocolTrace::Message note = m_trace.SendProtocolMessage(text, kind, m_nState.load());
  // The log text carries the configured date prefix; the statistics text below is built from the
  // same message with an empty one.
  const std::wstring logText = note->ToString(svc::ClientLogDatePrefix());
  if (!logText.empty()) WriteClientLog(logText);
  // Other kinds reach the trace and the client log but not the statistics queue.
  if (kind == kTraceNote) svc::QueueStats(1, m_nConnectionID, {note->ToString({})});
}

void CFTPProtocol::ReportActivity(const std::wstring& activity) {
  const double now = TraceNow();
  // Time and activity change in one update, before SendState passes the state on.
  m_trace.UpdateState([&](CTraceMessage& state) {
    state.messageTime = now;
    state.activity = activity;
  });
  m_trace.SendState();
  svc::QueueStats(4, m_nConnectionID, {activity});
}

}  // namespace halyard
