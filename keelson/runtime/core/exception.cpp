/*
 * Turns the text from MessageText, which derived classes override, into the buffer, wide string
 * and UTF-8 forms; each form builds on the one before, so they share its size limit.
 */
#include "keelson/runtime/core/exception.h"

#include <vector>

#include "platform/text/encoding.h"

bool CException::GetErrorMessage(wchar_t* buffer, unsigned maxChars, unsigned* helpContext) const {
  if (helpContext) *helpContext = 0;
  if (!buffer || maxChars == 0) return false;
  const std::wstring text = MessageText();
  // Strictly less leaves room for the terminator: 2048 characters of buffer take a text of 2047,
  // while one of 2048 comes out empty.
  if (text.size() < maxChars) {
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return true;
  }
  buffer[0] = L'\0';
  return false;
}

std::wstring CException::GetErrorMessage() const {
  std::vector<wchar_t> buffer(2048, L'\0');
  GetErrorMessage(buffer.data(), static_cast<unsigned>(buffer.size()));
  return buffer.data();
}

const char* CException::what() const noexcept {
  try {
    m_what = platform::text::ToUtf8(GetErrorMessage());
  } catch (...) {
    // Out of memory while converting: what() must not throw, and has nothing else to say.
    m_what.clear();
  }
  return m_what.c_str();
}
