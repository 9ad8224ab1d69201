// SITE: the small administration console of a logged-in client. Each sub-command is allowed by
// one bit of the account's SITE rights; a refusal or a failure answers with a 5xx code so that
// clients and scripts can tell it from success.
#include <ctime>
#include <string>
#include <vector>

#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/client_object.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/ftp/command_texts.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"
#include "halyard/common/diagnostics.h"
#include "halyard/server/account_admin.h"
#include "halyard/server/ftp_server.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "keelson/runtime/core/string_token.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/text/text.h"

namespace halyard {

using platform::text::EqualsNoCase;
using platform::text::Format;

namespace {

// Also closes the replies of several lines that start with 200-: the blank after the code marks
// the last line.
constexpr const wchar_t* kSiteOkay = L"200 Command okay\r\n";
constexpr const wchar_t* kSiteDenied = L"550 Permission Denied\r\n";
constexpr const wchar_t* kSiteUnknown = L"501 Specified site command not supported\r\n";

// The limit must be at least 3, because the subtraction is unsigned and would wrap. With a limit
// of 18, a name of 20 characters keeps its first 15 and gets three dots.
std::wstring Shorten(const std::wstring& text, size_t limit) {
  if (text.size() <= limit) return text;
  return text.substr(0, limit - 3) + L"...";
}

// A NUL cannot be part of a name or password: what is stored would not be what the reply shows.
bool HoldsNul(const std::wstring& text) { return text.find(L'\0') != std::wstring::npos; }

std::wstring InvalidSyntax(const wchar_t* usage) {
  return Format(L"501 Invalid syntax. use \"%s\". see site help\r\n", usage);
}

// The rows of the live sessions (all of them, or those logged in to the named account), in
// session-list order, each marked '*' when it is the session with the marker id.
std::vector<std::wstring> GetConnectedInfoList(const std::wstring& accountName, int64_t markerId) {
  std::vector<std::wstring> rows;
  // Keeps the server in use for the whole walk; without a running server the list is empty.
  CServerUse server;
  if (!server) return rows;
  // A return inside the callback skips one session only, and the walk goes on with the next.
  server->Sessions().ForEach([&](CFTPProtocol* session) {
    if (!accountName.empty()) {
      // A session that has only given a user name is not counted as that account's session: the
      // state must lie between logged in and rename pending, and a user must be present.
      const int32_t state = session->GetState();
      const CFTPUser* user = session->GetUser();
      if (state < kStateLoggedIn || state > kStateRenamePending || !user ||
          !EqualsNoCase(user->GetAccountName(), accountName))
        return;
    }
    std::wstring row;
    session->GetSessionInfoLine(row, markerId);
    // Sessions in a state that has no row leave the string empty and are dropped here.
    if (!row.empty()) rows.push_back(std::move(row));
  });
  return rows;
}

// "ban" counts only as the second of exactly two tokens.
bool WantsBan(const CStringToken& tokens) { return tokens.Size() == 2 && EqualsNoCase(tokens.Element(1), L"ban"); }

// Made on first use.
CAccountsManager::Ref Accounts() { return CAccountsManager::GetSingleton(); }

// The SITE rights of an existing account; false when there is none.
bool AccountRights(const std::wstring& name, int32_t& adminFlags, int32_t& serverFlags) {
  return Accounts()->GetSiteRights(name, adminFlags, serverFlags);
}

}  // namespace

// Sends the refusal itself, so a caller that gets false must return without a reply of its own.
bool CFTPProtocol::SiteAdminAllowed(int32_t bit) {
  if (m_pUser && m_pUser->IsAdminSiteCommandEnabled(bit)) return true;
  SendString(kSiteDenied);
  return false;
}

// Tells whether the caller holds every right in the two sets, which keeps the account commands
// away from accounts and groups with more rights than the caller. Admin flags of 5, for example,
// need the caller to hold both bit 1 and bit 4.
bool CFTPProtocol::SiteRightsWithinCaller(int32_t adminFlags, int32_t serverFlags) const {
  if (!m_pUser) return false;
  // Walks the single bits up to and including SITECMD_CHUNFO. A right added above it needs this
  // bound raised, or it would pass without being compared.
  for (int32_t bit = 1; bit <= SITECMD_CHUNFO; bit <<= 1)
    if ((adminFlags & bit) && !m_pUser->IsAdminSiteCommandEnabled(bit)) return false;
  // The server rights form a set of their own with its own last bit, so the same bound rule holds
  // for SITECMD_KICK.
  for (int32_t bit = 1; bit <= SITECMD_KICK; bit <<= 1)
    if ((serverFlags & bit) && !m_pUser->IsServerSiteCommandEnabled(bit)) return false;
  return true;
}

void CFTPProtocol::OnSiteAddUser(const std::wstring& rest) {
  const CStringToken tokens(rest, L" ");
  // The text is split at blanks and must give exactly four parts, so a password or folder with a
  // blank in it is answered as a syntax error.
  if (tokens.Size() != 4 || HoldsNul(rest)) {
    SendString(InvalidSyntax(L"site adduser group username password homefolder"));
    return;
  }
  if (!SiteAdminAllowed(SITECMD_ADDUSER)) return;
  const std::wstring name = tokens.Element(1);
  // The new member is given its group's settings: a group that holds a right the caller lacks
  // is out of reach.
  int32_t adminFlags = 0, serverFlags = 0;
  // The order matters: the group's rights are read, then compared with the caller's, and only then
  // is the account made. Each failure ends in the same 550, which does not tell the client which
  // step refused.
  const bool made = Accounts()->GetGroupSiteRights(tokens.Element(0), adminFlags, serverFlags) &&
                    SiteRightsWithinCaller(adminFlags, serverFlags) &&
                    Accounts()->AddUser(tokens.Element(0), name, tokens.Element(2), tokens.Element(3), true);
  SendString(Format(made ? L"200 User \"%s\" created.\r\n" : L"550 Error creating user \"%s\".\r\n", name.c_str()));
}

// The whole rest of the line is the name, not just its first word, so "site deluser night shift"
// looks for the account "night shift".
void CFTPProtocol::OnSiteDelUser(const std::wstring& rest) {
  if (rest.empty() || HoldsNul(rest)) {
    SendString(InvalidSyntax(L"site deluser username"));
    return;
  }
  if (!SiteAdminAllowed(SITECMD_DELUSER)) return;
  int32_t adminFlags = 0, serverFlags = 0;
  // Stops at the first step that fails, so nothing is deleted unless the account exists and its
  // rights lie within the caller's. An absent account and one out of reach give the same answer.
  const bool deleted = AccountRights(rest, adminFlags, serverFlags) &&
                       SiteRightsWithinCaller(adminFlags, serverFlags) && Accounts()->DelUser(rest);
  SendString(Format(deleted ? L"200 User \"%s\" deleted.\r\n" : L"550 Error deleting user \"%s\".\r\n", rest.c_str()));
}

void CFTPProtocol::OnSiteChPass(const std::wstring& rest) {
  const CStringToken tokens(rest, L" ");
  // Exactly two parts: a password with a blank in it would give a third and is turned down before
  // anything changes.
  if (tokens.Size() != 2 || HoldsNul(rest)) {
    SendString(InvalidSyntax(L"site chpass username password"));
    return;
  }
  if (!SiteAdminAllowed(SITECMD_CHPASS)) return;
  const std::wstring name = tokens.Element(0);
  // A holder of this right cannot take over a more privileged account by giving it a password
  // of its own choosing.
  int32_t adminFlags = 0, serverFlags = 0;
  // The password is set last, after the account's rights have been found and compared.
  const bool changed = AccountRights(name, adminFlags, serverFlags) &&
                       SiteRightsWithinCaller(adminFlags, serverFlags) &&
                       Accounts()->SetUserPassword(name, tokens.Element(1));
  SendString(Format(changed ? L"200 User \"%s\" password changed.\r\n" : L"550 Error changing password for \"%s\".\r\n",
                    name.c_str()));
}

// Common body of enableuser and disableuser; the flag picks the usage text, the right and the
// reply. As with deluser, the whole rest is the account name, so blanks in it are kept.
void CFTPProtocol::SiteEnable(const std::wstring& rest, bool enable) {
  if (rest.empty() || HoldsNul(rest)) {
    SendString(InvalidSyntax(enable ? L"site enableuser username" : L"site disableuser username"));
    return;
  }
  // Enabling and disabling are separate rights, and holding one does not give the other.
  if (!SiteAdminAllowed(enable ? SITECMD_CHENABLE : SITECMD_CHDISABLE)) return;
  int32_t adminFlags = 0, serverFlags = 0;
  const bool changed = AccountRights(rest, adminFlags, serverFlags) &&
                       SiteRightsWithinCaller(adminFlags, serverFlags) && Accounts()->EnableUserAccount(rest, enable);
  if (enable)
    SendString(
        Format(changed ? L"200 User %s account enabled.\r\n" : L"550 Error enabling user %s.\r\n", rest.c_str()));
  else
    SendString(
        Format(changed ? L"200 User %s account disabled.\r\n" : L"550 Error disabling user %s.\r\n", rest.c_str()));
}

void CFTPProtocol::OnSiteDisableUser(const std::wstring& rest) { SiteEnable(rest, false); }
void CFTPProtocol::OnSiteEnableUser(const std::wstring& rest) { SiteEnable(rest, true); }

// Appends one table row to the string and returns the same string. A session outside the listed
// states leaves it untouched, and GetConnectedInfoList relies on that to leave the session out.
std::wstring& CFTPProtocol::GetSessionInfoLine(std::wstring& out, int64_t markerId) {
  const int32_t state = m_nState.load();
  if (state < kStateUserGiven || state > kStateRenamePending) return out;
  // The who list passes the caller's own id here, so its row gets the star; userinfo passes -1
  // instead of a session id.
  const wchar_t marker = static_cast<int64_t>(m_nConnectionID) == markerId ? L'*' : L' ';
  std::wstring profile, activity, info;
  // Before the login is complete only the id and the address are filled in; profile, activity and
  // info stay blank.
  if (state != kStateUserGiven) {
    if (m_pUser) profile = m_pUser->GetProfileName();
    activity = m_trace.GetState().activity;
    if (state == kStateDownload || state == kStateUpload) {
      // Loaded once and tested, because the state may still say transfer when the pointer is
      // already null. The info column is then empty.
      CFTPDataTransfer* transfer = m_pDataTransfer.load();
      if (transfer) {
        const std::wstring path = transfer->GetFilePath();
        const size_t slash = path.find_last_of(L"/\\");
        // Only the part after the last slash or backslash is shown, or the whole path when it has
        // neither. The 18 characters leave 12 of the column's 30 for the speed.
        const std::wstring name = Shorten(slash == std::wstring::npos ? path : path.substr(slash + 1), 18);
        // Divided by 1024 before FormatSizeUnit is given the figure, so the unit it returns has to
        // be chosen from that scale.
        double speed = transfer->GetCurrentSpeed() / 1024.0;
        const wchar_t* unit = FormatSizeUnit(speed);
        info = name + Format(L" [%.1f%ss]", speed, unit);
      }
    } else if (m_pUser) {
      info = Shorten(m_pUser->GetCurrentFolder(), 30);
    }
  }
  // The widths match the header that who prints: the marker and ten digits fill the first 11
  // places, then come three columns of 15 and one of 30. A width only pads and never cuts, which
  // is why longer texts are shortened beforehand.
  out += Format(L"|%c%10d|%-15s|%-15s|%-15s|%-30s|", marker, static_cast<int>(m_nConnectionID),
                Shorten(profile, 15).c_str(), m_RemoteAddress.DottedDecimal().c_str(), Shorten(activity, 15).c_str(),
                info.c_str());
  return out;
}

// Scripts get the whole argument first, then the first word is compared with the built-in commands
// in turn. Once the argument has been read the method returns true even for a refusal or an
// unknown word, since the reply has told the client the outcome.
bool CFTPProtocol::OnSITECommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring argument;
  if (!scanner.ExpectArgument(token, argument)) {
    SendString(kReplySyntax);
    return false;
  }
  // A script that answers true has handled the command itself.
  if (FireScriptEvent(kClientEventSiteCommand, {platform::com::Variant(argument)}) == true) {
    SendString(L"200 Command okay\r\n");
    return true;
  }
  std::wstring word = argument, rest;
  // Cuts at the first blank only: "kick_id 12 ban" gives the word "kick_id" and the rest "12 ban".
  // An argument that starts with a blank is not cut, so it matches no command and ends in the 501.
  if (const size_t space = argument.find(L' '); space != std::wstring::npos && space != 0) {
    word = argument.substr(0, space);
    rest = argument.substr(space + 1);
  }
  CFTPUser* user = m_pUser.get();
  // A session without a user holds no server right.
  auto server = [&](int32_t bit) { return user && user->IsServerSiteCommandEnabled(bit); };

  using Handler = void (CFTPProtocol::*)(const std::wstring&);
  // Commands in this table are called without a test of rights in the loop below, so a handler
  // added here must test its own right and send its own reply.
  static const struct {
    const wchar_t* word;
    Handler handler;
  } kAccountCommands[] = {
      {L"adduser", &CFTPProtocol::OnSiteAddUser},       {L"deluser", &CFTPProtocol::OnSiteDelUser},
      {L"chpass", &CFTPProtocol::OnSiteChPass},         {L"disableuser", &CFTPProtocol::OnSiteDisableUser},
      {L"enableuser", &CFTPProtocol::OnSiteEnableUser}, {L"userinfo", &CFTPProtocol::OnSiteUserInfo},
      {L"kick_ip", &CFTPProtocol::OnSiteKickIP},        {L"kick_id", &CFTPProtocol::OnSiteKickID},
      {L"kick_user", &CFTPProtocol::OnSiteKickUser},
  };

  if (EqualsNoCase(word, L"zone")) {
    CServerUse s;
    // With no running server the name in the reply is empty.
    SendString(Format(L"200 %s\r\n", s ? s->GetServerState().timeZoneName.c_str() : L""));
    return true;
  }
  for (const auto& command : kAccountCommands) {
    if (EqualsNoCase(word, command.word)) {
      (this->*command.handler)(rest);
      return true;
    }
  }
  if (EqualsNoCase(word, L"close") || EqualsNoCase(word, L"open")) {
    // One branch serves both words; this flag picks the right to test and the call to make.
    const bool close = EqualsNoCase(word, L"close");
    if (!server(close ? SITECMD_CLOSE : SITECMD_OPEN)) {
      SendString(kSiteDenied);
      return true;
    }
    if (CServerUse s; s) close ? s->DAOOffline() : s->DAOOnline();
    SendString(kSiteOkay);
    return true;
  }
  if (EqualsNoCase(word, L"time")) {
    if (!server(SITECMD_TIME)) {
      SendString(kSiteDenied);
      return true;
    }
    const std::time_t now = std::time(nullptr);
    // The reentrant form fills a local structure, so sessions on other threads cannot overwrite it
    // between the call and the reply.
    std::tm local{};
    localtime_r(&now, &local);
    // The structure counts months from 0 and years from 1900, hence the two additions. Only the
    // seconds are padded: five minutes and seven seconds past nine prints as 9:5:07.
    SendString(Format(L"200 %d/%d/%d %d:%d:%02d\r\n", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                      local.tm_hour, local.tm_min, local.tm_sec));
    return true;
  }
  if (EqualsNoCase(word, L"who")) {
    if (!server(SITECMD_WHO)) {
      SendString(kSiteDenied);
      return true;
    }
    // Each line of the table starts with 200- so that the client keeps reading until the closing
    // line below.
    SendString(
        L"200-+-[who]-----+---------------+---------------+---------------+------------------------------+\r\n"
        L"200-|Session id :Profile Name   :IP Address     :Activity       :Info                          |\r\n");
    // The empty name asks for the sessions of all accounts, and the caller's own id is the marker.
    for (const std::wstring& row : GetConnectedInfoList(L"", static_cast<int64_t>(m_nConnectionID)))
      SendString(
          L"200-|-----------+---------------+---------------+---------------+------------------------------|\r\n"
          L"200-" +
          row + L"\r\n");
    // The footer and the closing 200 line go out in one send, which ends the reply that the header
    // opened.
    SendString(std::wstring(L"200-+-----------+---------------+---------------+---------------+----------------------"
                            L"[end]---+\r\n") +
               kSiteOkay);
    return true;
  }
  static const struct {
    const wchar_t* word;
    int32_t bit;
  } kTopLists[] = {{L"utop", SITECMD_UTOP}, {L"dtop", SITECMD_DTOP}, {L"wkup", SITECMD_WKUP},
                   {L"wkdn", SITECMD_WKDN}, {L"mnup", SITECMD_MNUP}, {L"mndn", SITECMD_MNDN}};
  for (const auto& top : kTopLists) {
    if (EqualsNoCase(word, top.word)) {
      SendString(server(top.bit) ? kSiteOkay : kSiteDenied);
      return true;
    }
  }
  // Reached only when the word matched none of the commands above.
  SendString(kSiteUnknown);
  return true;
}

void CFTPProtocol::OnSiteUserInfo(const std::wstring& rest) {
  const CStringToken tokens(rest, L" ");
  if (tokens.Size() != 1) {
    SendString(InvalidSyntax(L"site userinfo [username]"));
    return;
  }
  if (!SiteAdminAllowed(SITECMD_CHUNFO)) return;
  // An account with no live session gives no rows, and the reply is then the closing line alone.
  for (const std::wstring& row : GetConnectedInfoList(tokens.Element(0), -1)) SendString(L"200-" + row + L"\r\n");
  SendString(kSiteOkay);
}

// Common body of the three kick commands. The kind indexes the usage texts and picks the search, 0
// for an address, 1 for a connection id and 2 for a user name, so it must stay within 0 to 2.
void CFTPProtocol::SiteKick(const std::wstring& rest, int kind) {
  static const wchar_t* const kUsage[] = {L"site kick_ip ip_address [ban]", L"site kick_id connection_id ban",
                                          L"site kick_user username ban"};
  const CStringToken tokens(rest, L" ");
  if (tokens.Size() < 1) {
    SendString(InvalidSyntax(kUsage[kind]));
    return;
  }
  if (!m_pUser || !m_pUser->IsServerSiteCommandEnabled(SITECMD_KICK)) {
    SendString(kSiteDenied);
    return;
  }
  // With a third word the session is kicked without a ban, as in "kick_user name ban now".
  const bool ban = WantsBan(tokens);
  const std::wstring target = tokens.Element(0);
  std::wstring report;
  bool found = false;
  // Without a running server nothing is found and the report stays empty, so the reply is the
  // closing 550 line alone.
  if (CServerUse s; s) {
    switch (kind) {
      case 0: found = s->KickIP(target, ban, report); break;
      case 1: {
        wchar_t* end = nullptr;
        const unsigned long id = std::wcstoul(target.c_str(), &end, 10);
        // The number must reach to the end of the text: "12x" stops at the x and is refused before
        // KickID is called.
        found = end && *end == L'\0' && s->KickID(static_cast<uint32_t>(id), ban, report);
        // Replaces whatever the failed call may have put in the report.
        if (!found) report = L"Operation not completed. Connection ID not found";
        break;
      }
      default: found = s->KickUser(target, ban, report); break;
    }
  }
  // The lines of one reply must carry the same code, so it is chosen once, before the report is
  // split.
  const wchar_t* code = found ? L"200" : L"550";
  std::wstring reply;
  size_t start = 0;
  // Takes the report apart at each CR or LF and gives every piece the code and a hyphen. For
  // "a\r\nb" the pieces are "a", an empty one between CR and LF, and "b", which makes two reply
  // lines.
  while (start < report.size()) {
    size_t end = report.find_first_of(L"\r\n", start);
    if (end == std::wstring::npos) end = report.size();
    // Drops empty pieces, and also pieces of 500 characters or more, which are left out whole and
    // not cut.
    if (end > start && end - start < 500)
      reply += std::wstring(code) + L"-" + report.substr(start, end - start) + L"\r\n";
    // Steps over the line end; after the last piece this lies past the end of the report and ends
    // the loop.
    start = end + 1;
  }
  // The closing line has a blank after its code, and that code agrees with the one chosen above:
  // 200 when something was found, 550 when not.
  reply += found ? kSiteOkay : L"550 No session matched\r\n";
  SendString(reply);
}

void CFTPProtocol::OnSiteKickIP(const std::wstring& rest) { SiteKick(rest, 0); }
void CFTPProtocol::OnSiteKickID(const std::wstring& rest) { SiteKick(rest, 1); }
void CFTPProtocol::OnSiteKickUser(const std::wstring& rest) { SiteKick(rest, 2); }

}  // namespace halyard
