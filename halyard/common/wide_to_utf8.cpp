/*
 * Converts the whole text into a temporary UTF-8 string first, so the size is known before the
 * caller's buffer is touched.
 */
#include "halyard/common/wide_to_utf8.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "platform/text/text.h"

namespace halyard {

int WideToUtf8(const wchar_t* text, int length, char* output, int outputSize) {
  if (!text || length == 0 || length < -1 || outputSize < 0) return 0;
  // The terminating zero is counted for -1, so "ab" converts to 3 bytes and the output is
  // terminated; an explicit length adds no zero.
  size_t count = length == -1 ? std::wcslen(text) + 1 : static_cast<size_t>(length);
  std::string bytes = platform::text::ToUtf8(std::wstring_view(text, count));
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return 0;
  const int needed = static_cast<int>(bytes.size());
  if (outputSize == 0) return needed;
  if (!output || needed > outputSize) return 0;
  std::memcpy(output, bytes.data(), bytes.size());
  return needed;
}

}  // namespace halyard
