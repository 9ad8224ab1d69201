// The server's bandwidth folders: the speed limit of a folder, read on the thread's connection.
#include "halyard/server/ftp_server.h"

#include "halyard/accounts/bandwidth_folders.h"
#include "halyard/server/db_access.h"
#include "halyard/server/db_connection_cache.h"

namespace halyard {

namespace {

// Shared by both directions; upload and site are what differ between the callers. False with no
// connection, and speed then keeps the value the caller gave it.
bool LookupBandwidthFolder(const std::wstring& server, const std::wstring& path, bool upload, int32_t& speed,
                           const wchar_t* site) {
  auto connection = ThreadConnection();
  // The && stops before the dereference when the connection is null, so the query runs only on a
  // real one.
  return connection && QueryBandwidthFolder(*connection, server, path, upload, speed, site);
}

}  // namespace

bool CFTPServer::IsUploadBandwidthFolder(const std::wstring& path, int32_t& speed) {
  return LookupBandwidthFolder(GetServerIdentifier(), path, true, speed, L"CFTPServer::IsUploadBandwidthFolder");
}

bool CFTPServer::IsDownloadBandwidthFolder(const std::wstring& path, int32_t& speed) {
  return LookupBandwidthFolder(GetServerIdentifier(), path, false, speed, L"CFTPServer::IsDownloadBandwidthFolder");
}

}  // namespace halyard
