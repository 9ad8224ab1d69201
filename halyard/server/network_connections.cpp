// The server's part of the network drives: the configured shares and the password key.
#include "halyard/server/ftp_server.h"
#include "halyard/vfs/network_shares.h"

namespace halyard {

std::string CFTPServer::GetNetworkPasswordKey() {
  std::lock_guard<std::mutex> lock(m_ConfigLock);
  return m_Config.networkPasswordKey;
}

void CFTPServer::ApplyNetworkShares() {
  std::vector<CNetworkShare> shares;
  for (const auto& [name, path] : m_Config.networkShares) shares.push_back({name, path});
  SetNetworkShares(std::move(shares));
}

}  // namespace halyard
