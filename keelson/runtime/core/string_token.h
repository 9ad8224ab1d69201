#pragma once
// Token lists (a text split at any character of a separator set) and a bounded list of texts.
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "keelson/runtime/sync/critical_section.h"

class CStringToken {
 public:
  using const_iterator = std::vector<std::wstring>::const_iterator;

  CStringToken() = default;
  CStringToken(const std::wstring& text, const std::wstring& separators);
  virtual ~CStringToken() = default;

  // Replaces the tokens by those of the text: runs of separator characters count as one and
  // separators at either end are ignored, so no token is empty. With no separators at all the
  // whole text, when not empty, is the one token.
  void CreateTokenList(const std::wstring& text, const std::wstring& separators);

  int32_t Size() const { return static_cast<int32_t>(m_tokens.size()); }
  // Size() - 1, and 0 when there are no tokens.
  int32_t Count() const { return m_tokens.empty() ? 0 : Size() - 1; }
  // The token at the index, or an empty text when there is none.
  std::wstring Element(int32_t index) const;
  // The tokens from `first` on, at most `count` of them (-1: all the rest), joined with the
  // separator; an empty separator joins with the separator set of the last split.
  std::wstring Elements(int32_t first, int32_t count, const std::wstring& separator) const;

  const_iterator Begin() const { return m_tokens.begin(); }
  const_iterator End() const { return m_tokens.end(); }

 private:
  std::vector<std::wstring> m_tokens;
  std::wstring m_separators;
};

class CCircularStringBuffer {
 public:
  // One lock shared by every buffer.
  static CCriticalSection m_ListCC;

  // Keeps at most `maximum` entries (below 1: no limit), dropping the oldest.
  explicit CCircularStringBuffer(int32_t maximum = -1) : m_maximum(maximum) {}
  CCircularStringBuffer(const CCircularStringBuffer& other) = default;
  CCircularStringBuffer& operator=(const CCircularStringBuffer& other) = default;

  void Add(const std::wstring& text);
  void Clear();
  // The entries, oldest first, with the separator between two of them.
  std::wstring GetString(const std::wstring& separator) const;
  size_t Entries() const;

 private:
  std::list<std::wstring> m_entries;
  int32_t m_maximum;
};
