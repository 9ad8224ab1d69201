#include "halyard/accounts/bandwidth_folders.h"
#include "halyard/server/db_access.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"

#include "halyard/host/diagnostics.h"
#include "platform/text/text.h"

namespace halyard {

bool QueryBandwidthFolder(platform::db::Connection& connection, const std::wstring& serverIdentifier,
                          const std::wstring& path, bool upload, int32_t& speed, const std::wstring& site) {
  using platform::com::Variant;
  using platform::db::Command;
  try {
    Command command;
    command.SetActiveConnection(connection);
    command.SetCommandText(
        upload ? L"SELECT FOLDER, APPLY_SUBFOLDERS, UPLOAD_SPEED AS SPEED FROM SERVERFOLDERBANDWIDTH "
                 L"WHERE SERVER_IDENTIFIER = ? AND UPLOAD_SPEED > 0"
               : L"SELECT FOLDER, APPLY_SUBFOLDERS, DOWNLOAD_SPEED AS SPEED FROM SERVERFOLDERBANDWIDTH "
                 L"WHERE SERVER_IDENTIFIER = ? AND DOWNLOAD_SPEED > 0");
    command.AppendParameter(Command::CreateParameter(L"serverid", platform::db::adVarWChar,
                                                     platform::db::adParamInput,
                                                     static_cast<long>(serverIdentifier.size()),
                                                     Variant(serverIdentifier)));
    platform::db::Recordset rows = command.Execute();
    const std::wstring lowerPath = platform::text::ToLower(path);
    for (; rows.IsOpen() && !rows.IsEOF(); rows.MoveNext()) {
      const Variant& f = rows.GetValue(L"FOLDER");
      const std::wstring folder = f.IsNullOrEmpty() ? std::wstring() : f.ToString();
      const Variant& sub = rows.GetValue(L"APPLY_SUBFOLDERS");
      const bool applies = (!sub.IsNullOrEmpty() && sub.ToBool())
                               ? lowerPath.compare(0, folder.size(), platform::text::ToLower(folder)) == 0 &&
                                     lowerPath.size() >= folder.size()
                               : platform::text::EqualsNoCase(path, folder);
      const Variant& s = rows.GetValue(L"SPEED");
      if (applies && !s.IsNullOrEmpty()) {
        speed = s.ToInt32();
        return true;
      }
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, site, true);
  }
  return false;
}

// ---- the server's operations ----

namespace {

bool LookupBandwidthFolder(const std::wstring& server, const std::wstring& path, bool upload, int32_t& speed,
                           const wchar_t* site) {
  auto connection = ThreadConnection();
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
