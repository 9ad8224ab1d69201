#include "halyard/server/message_variables.h"

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <vector>

#include "halyard/accounts/address_match.h"
#include "platform/text/text.h"

namespace halyard {

std::wstring ExpandMessageText(const std::wstring& text, const std::wstring& accountName,
                               const std::wstring& dottedAddress, int32_t userCount) {
  struct Variable {
    const wchar_t* name;
    std::wstring value;
  };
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
        if (text.compare(i, len, v.name) == 0) {
          out += v.value;
          i += len;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

std::wstring ExpandConfiguredMessage(const CMessageMap& messages, const std::wstring& type,
                                     const std::wstring& accountName, const std::wstring& dottedAddress,
                                     int32_t userCount) {
  auto it = messages.find(platform::text::ToLower(type));
  if (it == messages.end()) return {};
  return ExpandMessageText(it->second, accountName, dottedAddress, userCount);
}

bool MatchIPMask(const std::wstring& mask, const std::wstring& address) { return MatchMask(mask, address); }

void ParseStatsDate(const std::wstring& text, platform::com::DATE& date, bool& valid) {
  int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
  valid = false;
  if (std::swscanf(text.c_str(), L"%d/%d/%d %d:%d:%d", &month, &day, &year, &hour, &minute, &second) != 6) return;
  platform::com::DateParts parts;
  parts.year = year;
  parts.month = month;
  parts.day = day;
  parts.hour = hour;
  parts.minute = minute;
  parts.second = second;
  valid = platform::com::PartsToDate(parts, date);
}

std::wstring ReadFileHex(const std::wstring& path) {
  std::ifstream in(platform::text::ToUtf8(path), std::ios::binary);
  if (!in) return {};
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  static const wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0) break;
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace halyard
