/*
 * Finds the message for a status code, first among the TLS texts and then among the system's, and
 * trims white space.
 */
#include "halyard/common/system_error_text.h"

#include "platform/net/winsock_error.h"
#include "platform/tls/status_text.h"

namespace halyard {

CSystemErrorText::CSystemErrorText(uint32_t code) : m_nCode(code) {
  std::wstring text = platform::tls::StatusMessage(code);
  // Larger codes such as 0x7FFF1234 skip the second lookup.
  if (text.empty() && code <= 0xFFFF) text = platform::net::SystemMessage(static_cast<int>(code));
  if (!text.empty()) m_pText = std::make_shared<const std::wstring>(text + L"\r\n");
}

std::wstring CSystemErrorText::Trimmed() const { return TrimText(Text()); }

std::wstring TrimText(const std::wstring& text) {
  const wchar_t* kSpace = L" \t\r\n\v\f";
  size_t b = text.find_first_not_of(kSpace);
  // Empty or all-blank text ends here.
  if (b == std::wstring::npos) return {};
  size_t e = text.find_last_not_of(kSpace);
  return text.substr(b, e - b + 1);
}

}  // namespace halyard
