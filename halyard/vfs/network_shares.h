#pragma once
// Network shares as this platform reaches them: each configured remote name ("\\server\share")
// stands for the local folder where the share is mounted, so that folder rows naming paths of
// the share reach its files. Set by the server from config.xml; read by the folder loader and by
// the accounts' network connections.
#include <string>
#include <vector>

namespace halyard {

struct CNetworkShare {
  std::wstring remoteName;  // "\\server\share" ("/" counts as "\")
  std::wstring localPath;   // the folder the share is mounted on
};

// Replaces the configured shares.
void SetNetworkShares(std::vector<CNetworkShare> shares);

// The local folder of a path on a configured share: the share's folder joined with the rest of
// the path ("\" as "/"). The remote name must match whole components, without regard to case;
// the longest match wins. False, `local` untouched, for a path on no configured share.
bool MapNetworkPath(const std::wstring& path, std::wstring& local);
// The path itself unless it lies on a configured share.
std::wstring MappedNetworkPath(const std::wstring& path);

}  // namespace halyard
