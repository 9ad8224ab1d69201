/*
 * Turns message templates into the text shown to a client, and answers reads and writes of the
 * server object's numbered properties. The server's methods gather live values such as the client
 * count and pass them to free functions that touch no server state. Two further helpers parse a
 * date and render a file as hex. The server name has its own mutex, shared by the property write
 * and the getter.
 */
#include "halyard/server/message_variables.h"
#include "halyard/server/ftp_server.h"

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <vector>

#include "halyard/accounts/address_match.h"
#include "halyard/server/db_connection_cache.h"
#include "platform/text/text.h"

namespace halyard {

std::wstring ExpandMessageText(const std::wstring& text, const std::wstring& accountName,
                               const std::wstring& dottedAddress, int32_t userCount) {
  struct Variable {
    const wchar_t* name;
    std::wstring value;
  };
  // The password variable expands to nothing, so a template that contains it cannot reveal what
  // the user typed.
  const Variable variables[] = {{L"%REMOTE_IP%", dottedAddress},
                                {L"%ACCOUNT_NAME%", accountName},
                                {L"%ACCOUNT_PASSWORD%", L""},
                                {L"%USER_COUNT%", std::to_wstring(userCount)}};
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == L'%') {
      for (const auto& v : variables) {
        const size_t len = std::wcslen(v.name);
        // Matching is exact, including case, and near the end of the text the compared piece is
        // just shorter and does not match. The value goes straight to the output and is not
        // scanned again: an account named "%USER_COUNT%" appears literally. With the name "ann",
        // "Hi %ACCOUNT_NAME%!" becomes "Hi ann!".
        if (text.compare(i, len, v.name) == 0) {
          out += v.value;
          i += len;
          replaced = true;
          break;
        }
      }
    }
    // An unknown variable or a lone percent sign is copied through, one character at a time.
    if (!replaced) out += text[i++];
  }
  return out;
}

std::wstring ExpandConfiguredMessage(const CMessageMap& messages, const std::wstring& type,
                                     const std::wstring& accountName, const std::wstring& dottedAddress,
                                     int32_t userCount) {
  // The type is lowered before the lookup, so an entry is found only if its key is stored in lower
  // case.
  auto it = messages.find(platform::text::ToLower(type));
  // A type with no message gives empty text, which the login refusals replace with their built-in
  // wording.
  if (it == messages.end()) return {};
  return ExpandMessageText(it->second, accountName, dottedAddress, userCount);
}

bool MatchIPMask(const std::wstring& mask, const std::wstring& address) { return MatchMask(mask, address); }

void ParseStatsDate(const std::wstring& text, platform::com::DATE& date, bool& valid) {
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  valid = false;
  // All six numbers are required, month first: "3/14/2024 9:05:07" is the 14th of March, while a
  // date without a time yields five or fewer and leaves `date` untouched. Text after the seconds
  // is ignored.
  if (std::swscanf(text.c_str(), L"%d/%d/%d %d:%d:%d", &month, &day, &year, &hour, &minute, &second) != 6) return;
  platform::com::DateParts parts;
  parts.year = year;
  parts.month = month;
  parts.day = day;
  parts.hour = hour;
  parts.minute = minute;
  parts.second = second;
  // The scan accepts any integers, so whether they form a real date is decided here.
  valid = platform::com::PartsToDate(parts, date);
}

// An empty result can mean an unreadable file, an empty one, or one that starts with a zero byte.
std::wstring ReadFileHex(const std::wstring& path) {
  std::ifstream in(platform::text::ToUtf8(path), std::ios::binary);
  if (!in) return {};
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring out;
  for (char c : bytes) {
    // Where char is signed, a byte of 0x80 or more would be negative and index outside the digit
    // table.
    const auto b = static_cast<unsigned char>(c);
    // Output ends at the first zero byte; whatever follows it in the file is dropped.
    if (b == 0) break;
    // High half first: the byte 0x4F gives "4F".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// ---- the server's operations ----

std::wstring CFTPServer::ExpandMessageVariables(const std::wstring& type, const std::wstring& accountName,
                                                const std::wstring& /*password: never shown*/,
                                                const CSocketAddress& address) {
  return ExpandConfiguredMessage(Messages(), type, accountName, address.DottedDecimal(),
                                 GetServerState().connectedClients);
}

bool CFTPServer::GetServerObjectProperty(int32_t dispid, uint16_t flags, const platform::com::VariantArray&,
                                         platform::com::Variant& result) {
  using platform::com::Variant;
  if (!(flags & kDispatchPropertyGet)) return false;
  // Taken once, so the answer comes from a single copy of the state.
  const CServerStateRecord state = GetServerState();
  // Keeps the low 32 bits of a 64-bit counter: 4294967301 is returned as 5.
  auto low32 = [](int64_t v) { return Variant(static_cast<int>(static_cast<int32_t>(v))); };
  switch (dispid) {
    case 2100: result = Variant(state.connectedClients); return true;
    case 2103: result = Variant::Date(state.startTime); return true;
    case 2104: result = low32(state.filesUp); return true;
    case 2105: result = low32(state.filesDown); return true;
    case 2106: result = low32(state.kbDown); return true;
    case 2107: result = low32(state.kbUp); return true;
    case 2108: result = Variant(state.timeZoneName); return true;
    case 2109: result = Variant(state.timeZoneBias); return true;
    // The stored flag is inverted: the property is true while the server is not offline.
    case 2110: result = Variant(state.offline == 0); return true;
    case 2112: result = Variant(GetServerName()); return true;
    case 2113: result = Variant(GetProgramFolder()); return true;
    // Passwords are masked before the connection string leaves the server.
    case 2114: result = Variant(CDBConnectionCache::MaskPasswords(GetConnectionString())); return true;
    case 2115: result = Variant(IsSQLServer()); return true;
    case 2116: result = Variant(GetServerIdentifier()); return true;
    case 2117: result = Variant(IsSiteClosed() == 0); return true;
    case 2118: result = Variant(static_cast<int>(state.currentBandwidthDown)); return true;
    case 2119: result = Variant(static_cast<int>(state.currentBandwidthUp)); return true;
    case 2120: result = Variant(static_cast<int>(state.peakBandwidthDown)); return true;
    case 2121: result = Variant(static_cast<int>(state.peakBandwidthUp)); return true;
    default: return false;
  }
}

bool CFTPServer::PutServerObjectProperty(int32_t dispid, uint16_t flags, const platform::com::VariantArray& args) {
  // The name is the one property that can be written, and it takes exactly one argument.
  if (!(flags & kDispatchPropertyPut) || args.size() != 1 || dispid != 2112) return false;
  std::wstring name;
  try {
    // Converted before the lock is taken, so a value that has no text form leaves the old name in
    // place.
    name = args[0].ToString();
  } catch (const platform::com::ComError&) {
    return false;
  }
  std::lock_guard<std::mutex> guard(m_ServerNameLock);
  m_strServerName = name;
  return true;
}

std::wstring CFTPServer::GetServerName() {
  std::lock_guard<std::mutex> guard(m_ServerNameLock);
  // Writing an empty name therefore brings the default back.
  return m_strServerName.empty() ? std::wstring(L"Orvik FTP Server") : m_strServerName;
}

}  // namespace halyard
