#pragma once
// A path text with an existence test.
#include <string>

namespace halyard {

class CFileName {
 public:
  explicit CFileName(const std::wstring& path) : m_strPath(path) {}
  virtual ~CFileName() = default;

  // False for an empty text; otherwise, after dropping one trailing separator, whether an entry
  // (file or folder) of that name exists.
  bool Exists() const;
  const std::wstring& GetPath() const { return m_strPath; }

 private:
  std::wstring m_strPath;
};

}  // namespace halyard
