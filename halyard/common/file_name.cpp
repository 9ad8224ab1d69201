/*
 * Asks the file system for a path's attributes to tell whether it exists.
 */
#include "halyard/common/file_name.h"

#include "platform/fs/file_info.h"
#include "platform/text/text.h"

namespace halyard {

bool CFileName::Exists() const {
  if (m_strPath.empty()) return false;
  std::wstring path = m_strPath;
  // The length check keeps a lone "/" from becoming empty.
  if (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  platform::fs::FileAttributeData data;
  return platform::fs::QueryAttributes(platform::text::ToUtf8(path), data);
}

}  // namespace halyard
