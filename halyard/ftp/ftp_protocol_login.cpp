// Login: "PASS" after "USER".
#include <fstream>
#include <iterator>

#include "halyard/ftp/client_log.h"
#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"
#include "halyard/ftp/session_services.h"
#include "halyard/server/sql_statement.h"
#include "halyard/engine/session_timer_wheel.h"
#include "halyard/engine/waitable_timer_engine_manager.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/text/text.h"

namespace halyard {
namespace svc = session_services;
namespace {

constexpr const wchar_t* kWrongListener = L"530 Not logged in. Please connect on the correct interface and port\r\n";

}  // namespace

bool CFTPProtocol::OnPassCommand(CFTPScanner& scanner, int32_t& nextState) {
  try {
    CSeTranslatorInstaller translator;
    // The disconnect handler takes the same lock: a login and a disconnect never interleave.
    CLockResource lock(m_lockLogin);
    if (m_hDisconnectedEvent.IsSet()) return false;
    CFTPToken token;
    std::wstring password;
    if (!scanner.ExpectArgument(token, password)) {
      SendString(kReplySyntax);
      return false;
    }
    m_strPassword = std::move(password);
    PrepareScripts();

    // The rules on where an account may log in are decided before its password is checked, so
    // that their refusals say nothing about the password.
    bool known = false;
    if (!CheckLoginRules(false, known)) return false;

    std::wstring comment;
    bool accepted = svc::GetUser(m_strUserName, m_strPassword, m_RemoteAddress, m_pUser.get(), comment);
    // The password is not kept beyond the decision (a retry the scripts ask for keeps it only
    // for the second decision).
    std::wstring typed;
    typed.swap(m_strPassword);
    if (!accepted && IsLoginRetriedByScripts())
      accepted = svc::GetUser(m_strUserName, typed, m_RemoteAddress, m_pUser.get(), comment);
    std::fill(typed.begin(), typed.end(), L'\0');
    if (!accepted) {
      RefuseLogin(comment);
      return false;
    }
    // An account known only after the decision (or changed since the look-up) is held to the
    // same rules; the login it was counted for is given back.
    if (!CheckLoginRules(true, known)) {
      svc::RecordUserLogout(*this);
      return false;
    }

    CompleteLogin();
    if (IsLoginAbortedByScripts()) return false;
    m_nState.store(nextState);
    if (const uint32_t timer = __atomic_exchange_n(&m_nLoginTimer, 0u, __ATOMIC_ACQ_REL))
      if (CWaitableTimerEngineManager::Ref timers = CWaitableTimerEngineManager::Current()) timers->DeleteTimer(timer);
    SendLoginReply();
    // An account id that is no number leaves the watchers' id at 0.
    const std::wstring accountId = m_pUser ? FormatVariantID(m_pUser->GetAccountID()) : std::wstring();
    m_trace.SetUser(static_cast<int32_t>(wcstol(accountId.c_str(), nullptr, 10)), m_strUserName);
    AnnounceEvent(4, m_strUserName);
    m_trace.UpdateState([&](CTraceMessage& state) {
      state.messageTime = TraceNow();
      state.folder = L"/";
    });
    // The feed announces the client before its activity, or the activity finds no client.
    const std::wstring profile = svc::ProfileName(m_pUser.get());
    svc::QueueStats(7, m_nConnectionID, {profile, m_LocalAddress.DottedDecimal(), m_RemoteAddress.DottedDecimal()});
    ReportActivity(L"Logged In");
    svc::QueueStats(5, m_nConnectionID, {L"/"});
    return true;
  } catch (const CSeException& e) {
    ReportSeCatch(e, L"CFTPProtocol::OnPassCommand", L"F0B53C59");
    return false;
  }
}

bool CFTPProtocol::CheckLoginRules(bool afterDecision, bool& known) {
  svc::LoginRules rules;
  if (afterDecision) {
    rules = svc::LoginRulesOf(m_pUser.get());
  } else {
    known = svc::LookupLoginRules(m_strUserName, rules);
    if (!known) return true;  // not an account of the database: the decision knows it or refuses it
  }
  // An operating-system user reaches its template account only through a right password: a
  // refusal of its own would tell the client that the password was right.
  const bool quiet = afterDecision && !known;
  const bool secureMissing = rules.forceSecureLogin && !IsControlSecured();
  bool wrongListener = false;
  if (rules.customListener) {
    wrongListener = rules.listenPort != m_LocalAddress.Port();
    if (!wrongListener && !rules.listenAddress.empty() &&
        !platform::text::EqualsNoCase(rules.listenAddress, L"default"))
      wrongListener = !platform::text::EqualsNoCase(rules.listenAddress, m_LocalAddress.DottedDecimal());
  }
  if (quiet && (secureMissing || wrongListener)) {
    RefuseLogin(svc::UnknownAccountRefusal(m_strUserName, L"", m_RemoteAddress));
    return false;
  }
  if (secureMissing) {
    const std::wstring reason = L"Use a secure login (SSL or TLS) to log into this account.";
    SetDisconnectReason(reason);
    SendString(platform::text::Format(L"530 Login failed. %s\r\n", reason.c_str()));
    return false;
  }
  if (wrongListener) {
    SendString(kWrongListener);
    return false;
  }
  return true;
}

void CFTPProtocol::RefuseLogin(const std::wstring& comment) {
  SetDisconnectReason(comment);
  // The last line says that the connection closes, and it does.
  std::wstring reply = FormatReplyLines(L"530-", comment.empty() ? std::wstring(L"Not logged in.") : comment);
  reply += L"530 closing control connection.\r\n";
  SendStringAndClose(reply);
}

void CFTPProtocol::CompleteLogin() {
  m_dtConnected = COleDateTimeValue::Now();
  svc::PrepareLoggedInUser(*this);
  if (svc::LogClientActivity() && !m_pClientLog.load()) OpenClientLog();
  // One wheel carries the timers of every logged-in session; the idle timer fires only when the
  // limit can have been passed (it re-arms itself), not every second.
  CSessionTimerWheel::Ref wheel = CSessionTimerWheel::GetSingleton();
  SetActivityNow();
  // A login happens once per session: its timers are made once.
  if (wheel && !m_nIdleTimer) m_nIdleTimer = wheel->CreateTimer(this, kIdleTimerId, NextIdleCheckMs(), 0);
  m_bLoggedIn.store(true);
  // Without hours of the week the window never closes: nothing to look at every ten seconds.
  if (wheel && !m_nLoginWindowTimer && svc::HasLoginWindow(m_pUser.get()))
    m_nLoginWindowTimer = wheel->CreateTimer(this, kLoginWindowTimerId, 10000, 10000);
  if (wheel && !m_nCacheTimer) m_nCacheTimer = wheel->CreateTimer(this, kCacheTimerId, 60000, 60000);
}

void CFTPProtocol::OpenClientLog() {
  try {
    CSeTranslatorInstaller translator;
    m_strLogDatePrefix = svc::ClientLogDatePrefix();
    std::tm login{};
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &login);
    const std::wstring path = CFTPClientLogger::MakeLogPath(svc::ClientLogFolder(), svc::ProfileName(m_pUser.get()),
                                                            login, m_RemoteAddress.DottedDecimal(), m_nConnectionID);
    m_pClientLog.store(new CFTPClientLogger(path));
  } catch (const CSeException& e) {
    ReportSeCatch(e, L"CFTPProtocol::OnPassCommand", L"F0B53C59");
  }
}

void CFTPProtocol::SendLoginReply() {
  const std::wstring file = svc::LoginMessageFile(m_pUser.get());
  if (file.empty()) {
    SendString(L"230 User logged in, proceed.\r\n");
    return;
  }
  std::ifstream in(platform::text::ToUtf8(file), std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    SendString(L"230 User logged in, proceed.\r\n");
    return;
  }
  const std::wstring text = platform::text::FromAnsi(bytes);
  std::wstring reply = L"230-User logged in, proceed.\r\n";
  reply += FormatReplyLines(L"    ", text);
  reply += L"230 End of login message.\r\n";
  SendString(reply);
}

}  // namespace halyard
