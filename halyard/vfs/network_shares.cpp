#include "halyard/vfs/network_shares.h"

#include <algorithm>
#include <mutex>

#include "platform/text/text.h"

namespace halyard {
namespace {

std::mutex g_lock;
std::vector<CNetworkShare> g_shares;

// "\" for "/", without trailing separators, lower case: the form names are compared in.
std::wstring Canonical(const std::wstring& name) {
  std::wstring out = platform::text::ToLower(name);
  std::replace(out.begin(), out.end(), L'/', L'\\');
  while (out.size() > 2 && out.back() == L'\\') out.pop_back();
  return out;
}

}  // namespace

void SetNetworkShares(std::vector<CNetworkShare> shares) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_shares = std::move(shares);
}

bool MapNetworkPath(const std::wstring& path, std::wstring& local) {
  const std::wstring wanted = Canonical(path);
  // Only a UNC name can lie on a share.
  if (wanted.size() < 3 || wanted.compare(0, 2, L"\\\\") != 0) return false;
  std::lock_guard<std::mutex> lock(g_lock);
  const CNetworkShare* best = nullptr;
  size_t bestLength = 0;
  for (const CNetworkShare& share : g_shares) {
    const std::wstring name = Canonical(share.remoteName);
    if (name.size() < 3 || wanted.compare(0, name.size(), name) != 0) continue;
    if (wanted.size() > name.size() && wanted[name.size()] != L'\\') continue;
    if (name.size() > bestLength) {
      best = &share;
      bestLength = name.size();
    }
  }
  if (best == nullptr) return false;
  // The rest keeps its own case; only the separators change.
  std::wstring rest = path.substr(std::min(path.size(), bestLength));
  std::replace(rest.begin(), rest.end(), L'\\', L'/');
  std::wstring base = best->localPath;
  while (base.size() > 1 && base.back() == L'/') base.pop_back();
  local = base + rest;
  return true;
}

std::wstring MappedNetworkPath(const std::wstring& path) {
  std::wstring local;
  return MapNetworkPath(path, local) ? local : path;
}

}  // namespace halyard
