/*
 * Splits a text into tokens that can be read one by one or joined again, and keeps a list of texts
 * that drops its oldest entry past a limit. A split remembers its separator set, and a later join
 * falls back on it when given an empty separator. The methods of the text list hold one static
 * lock for their whole body, so calls on different lists also wait for one another. The token list
 * takes no lock.
 */
#include "keelson/runtime/core/string_token.h"

#include "keelson/runtime/sync/lock_resource.h"

CCriticalSection CCircularStringBuffer::m_ListCC;

CStringToken::CStringToken(const std::wstring& text, const std::wstring& separators) {
  CreateTokenList(text, separators);
}

void CStringToken::CreateTokenList(const std::wstring& text, const std::wstring& separators) {
  m_tokens.clear();
  m_separators = separators;
  size_t pos = 0;
  while (pos < text.size()) {
    pos = text.find_first_not_of(separators, pos);
    if (pos == std::wstring::npos) break;
    size_t end = separators.empty() ? std::wstring::npos : text.find_first_of(separators, pos);
    if (end == std::wstring::npos) end = text.size();
    m_tokens.push_back(text.substr(pos, end - pos));
    pos = end;
  }
}

std::wstring CStringToken::Element(int32_t index) const {
  if (index < 0 || index >= Size()) return {};
  return m_tokens[static_cast<size_t>(index)];
}

std::wstring CStringToken::Elements(int32_t first, int32_t count, const std::wstring& separator) const {
  size_t end = m_tokens.size();
  if (count != -1) {
    // Compared unsigned: a negative sum counts as large.
    const auto want = static_cast<size_t>(static_cast<uint32_t>(static_cast<int64_t>(first) + count));
    // With first 0 and count -5 the sum becomes 4294967291, so the end stays at the number of
    // tokens.
    if (want < end) end = want;
  }
  const std::wstring& sep = separator.empty() ? m_separators : separator;
  std::wstring out;
  // A negative start must leave here: cast to size_t it would be a huge index.
  if (first < 0) return out;
  for (size_t i = static_cast<size_t>(first); i < end; ++i) {
    if (i != static_cast<size_t>(first)) out += sep;
    out += m_tokens[i];
  }
  return out;
}

void CCircularStringBuffer::Add(const std::wstring& text) {
  CLockResource guard(&m_ListCC, false);
  m_entries.push_back(text);
  // One entry comes in per call, so dropping one is enough to keep the limit.
  if (m_maximum >= 1 && m_entries.size() > static_cast<size_t>(m_maximum)) m_entries.pop_front();
}

void CCircularStringBuffer::Clear() {
  CLockResource guard(&m_ListCC, false);
  m_entries.clear();
}

std::wstring CCircularStringBuffer::GetString(const std::wstring& separator) const {
  CLockResource guard(&m_ListCC, false);
  std::wstring out;
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it != m_entries.begin()) out += separator;
    out += *it;
  }
  return out;
}

size_t CCircularStringBuffer::Entries() const {
  CLockResource guard(&m_ListCC, false);
  return m_entries.size();
}
