#pragma once
// Helpers shared by the folder-tree sources.
#include <string>
#include <string_view>

#include "halyard/vfs/folder_data.h"
#include "platform/security/security.h"
#include "platform/text/text.h"

namespace halyard::vfs_detail {

inline std::string U8(const std::wstring& s) { return platform::text::ToUtf8(s); }
inline std::wstring W(const std::string& s) { return platform::text::FromUtf8(s); }

// Every occurrence of `from` replaced by `to`, scanning once from the left.
std::wstring ReplaceAll(std::wstring s, std::wstring_view from, std::wstring_view to);

// The first record whose key equals `key` without regard to case, in map order.
CFolderData* FindNoCase(const CFolderData::CFolderMap& map, std::wstring_view key);

// A physical path without trailing "/" (the root "/" stays).
std::wstring StripTrailingSlash(std::wstring path);

// True for "." and "..".
inline bool IsDotName(const std::wstring& n) { return n == L"." || n == L".."; }

// Runs a block under the service's own file-system identity, restoring the caller's afterwards.
class CServiceIdentityScope {
 public:
  CServiceIdentityScope();
  CServiceIdentityScope(const CServiceIdentityScope&) = delete;
  CServiceIdentityScope& operator=(const CServiceIdentityScope&) = delete;

 private:
  platform::security::ThreadImpersonation m_revert;
};

}  // namespace halyard::vfs_detail
