#pragma once
// Services of the server object for login messages, scripts and statistics requests: the
// variables of the configurable login messages, the date of a statistics request, a file read as
// hexadecimal text, and DDE (which has no counterpart here: every call answers as a DDE service
// that does not respond).
#include <cstdint>
#include <string>

#include "halyard/common/config_xml_reader.h"
#include "platform/com/variant.h"

namespace halyard {

// The text with "%REMOTE_IP%", "%ACCOUNT_NAME%", "%ACCOUNT_PASSWORD%" (always empty: a password
// never reaches a message) and "%USER_COUNT%" replaced, case-sensitively. The replacements are
// made in one pass, so a client's name that holds a variable is not expanded again.
std::wstring ExpandMessageText(const std::wstring& text, const std::wstring& accountName,
                               const std::wstring& dottedAddress, int32_t userCount);
// The message of that type (looked up lower-cased) expanded, or empty when none is configured.
std::wstring ExpandConfiguredMessage(const CMessageMap& messages, const std::wstring& type,
                                     const std::wstring& accountName, const std::wstring& dottedAddress,
                                     int32_t userCount);

// The mask match of address bans, exclusions and restrictions.
bool MatchIPMask(const std::wstring& mask, const std::wstring& address);

// "month/day/year hour:minute:second"; `valid` is cleared when the text does not hold six numbers
// or they make no date.
void ParseStatsDate(const std::wstring& text, platform::com::DATE& date, bool& valid);

// The file's bytes up to the first zero byte as upper-case hexadecimal; empty when the file
// cannot be read whole.
std::wstring ReadFileHex(const std::wstring& path);

// DDE: no service answers on this platform.
inline bool DDEPoke(const std::wstring&, const std::wstring&, const std::wstring&, const std::wstring&) {
  return false;
}
inline std::wstring DDERequest(const std::wstring&, const std::wstring&, const std::wstring&) { return {}; }

}  // namespace halyard
