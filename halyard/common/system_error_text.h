#pragma once
// The system's message text for a Win32, socket, security or COM status code, shared by copies.
// The text keeps the system's line end; callers trim it. Empty for a code the system does not
// know.
#include <cstdint>
#include <memory>
#include <string>

namespace halyard {

class CSystemErrorText {
 public:
  explicit CSystemErrorText(uint32_t code);
  ~CSystemErrorText() = default;
  CSystemErrorText(const CSystemErrorText&) = default;
  CSystemErrorText& operator=(const CSystemErrorText&) = default;

  // The characters (null when no text was made).
  operator const wchar_t*() const { return m_pText ? m_pText->c_str() : nullptr; }
  std::wstring Text() const { return m_pText ? *m_pText : std::wstring(); }
  // The text without leading and trailing white space.
  std::wstring Trimmed() const;
  uint32_t GetCode() const { return m_nCode; }

 private:
  uint32_t m_nCode;
  std::shared_ptr<const std::wstring> m_pText;
};

// The text without leading and trailing white space.
std::wstring TrimText(const std::wstring& text);

}  // namespace halyard
