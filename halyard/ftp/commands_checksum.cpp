// The checksum and file-time commands of the logged-in state: XCRC, XMD5, XSHA1 and MDTM. They
// report facts about one file on the control connection, through the session user's file
// operations under the session's logon token.
#include <cwchar>

#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/command_texts.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"
#include "halyard/vfs/folder_data.h"
#include "platform/text/text.h"

namespace halyard {

using platform::text::Format;

namespace {

constexpr const wchar_t* kReplyChecksumSyntax = L"550 Requested action not taken. Syntax error in parameters\r\n";
constexpr const wchar_t* kReplyNotTaken = L"550 Requested action not taken\r\n";

enum class Checksum { kCRC, kMD5, kSHA1 };

// The CRC text of the session user, read back as the 32-bit number it stands for (hexadecimal
// digits, with or without leading zeros).
bool ParseCRCText(const std::wstring& text, uint32_t& crc) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t value = 0;
  for (wchar_t c : text) {
    uint32_t d;
    if (c >= L'0' && c <= L'9') d = c - L'0';
    else if (c >= L'A' && c <= L'F') d = c - L'A' + 10;
    else if (c >= L'a' && c <= L'f') d = c - L'a' + 10;
    else return false;
    value = value * 16 + d;
  }
  crc = value;
  return true;
}

}  // namespace

static bool RunChecksumCommand(CFTPProtocol& session, CFTPScanner& scanner, Checksum kind) {
  CFTPToken token;
  std::wstring argument;
  if (!scanner.ExpectArgument(token, argument)) {
    session.SendString(kReplySyntax);
    return false;
  }
  std::wstring path;
  int64_t start = 0, length = 0;
  bool quoted = false;
  if (!ParseChecksumArgument(argument, path, start, length, quoted)) {
    session.SendString(kReplyChecksumSyntax);
    return false;
  }
  CFTPUser* user = session.GetUser();
  if (!user || !user->HasFilePermission(FILE_PERMISSION_READ, path)) {
    session.SendString(kReplyPermissionDenied);
    return false;
  }
  std::wstring value;
  bool ok = false;
  switch (kind) {
    case Checksum::kCRC: {
      uint32_t crc = 0;
      ok = user->GetFileCRC(path, value, start, length) && ParseCRCText(value, crc);
      if (ok) value = Format(quoted ? L"%08X" : L"%X", crc);
      break;
    }
    case Checksum::kMD5: ok = user->GetFileMD5(path, value, start, length); break;
    case Checksum::kSHA1: ok = user->GetFileSHA1(path, value, start, length); break;
  }
  session.SendString(ok ? Format(L"250 %s\r\n", platform::text::ToUpper(value).c_str()) : std::wstring(kReplyNotTaken));
  return true;
}

bool CFTPProtocol::OnXCRCCommand(CFTPScanner& scanner) { return RunChecksumCommand(*this, scanner, Checksum::kCRC); }
bool CFTPProtocol::OnXMD5Command(CFTPScanner& scanner) { return RunChecksumCommand(*this, scanner, Checksum::kMD5); }
bool CFTPProtocol::OnXSHA1Command(CFTPScanner& scanner) { return RunChecksumCommand(*this, scanner, Checksum::kSHA1); }

bool CFTPProtocol::OnMDTMCommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring argument;
  if (!scanner.ExpectArgument(token, argument)) {
    SendString(kReplySyntax);
    return false;
  }
  if (!m_pUser) {
    SendString(kReplyPermissionDenied);
    return false;
  }
  // A file whose whole name is the argument is queried, even when the name begins with 14
  // digits and a blank.
  std::wstring physical, error, timeText, path;
  int64_t size = 0;
  const bool wholeIsFile = m_pUser->LocateFile(argument, physical, size, error);
  if (!wholeIsFile && SplitMDTMSetForm(argument, timeText, path)) {
    if (!m_pUser->HasFilePermission(FILE_PERMISSION_WRITE, path)) {
      SendString(kReplyPermissionDenied);
      return false;
    }
    SendString(m_pUser->SetFileTime(path, timeText) ? L"213 File time modified\r\n" : kReplyNotTaken);
    return true;
  }
  if (!m_pUser->HasFilePermission(FILE_PERMISSION_READ, argument)) {
    SendString(kReplyPermissionDenied);
    return false;
  }
  std::wstring modified;
  if (m_pUser->GetFileTime(modified, argument, true))  // the last-write time
    SendString(Format(L"213 %s\r\n", modified.c_str()));
  else SendString(kReplyNotTaken);
  return true;
}

}  // namespace halyard
