/*
 * Looks up the transfer speed of one path in one direction by reading the server's rows and
 * stopping at the first that applies. The SQL keeps only positive speeds for that direction, and
 * the folder comparison is done here, row by row.
 */
#include "halyard/accounts/bandwidth_folders.h"

#include "halyard/common/diagnostics.h"
#include "platform/text/text.h"

namespace halyard {

bool QueryBandwidthFolder(platform::db::Connection& connection, const std::wstring& serverIdentifier,
                          const std::wstring& path, bool upload, int32_t& speed, const std::wstring& site) {
  using platform::com::Variant;
  using platform::db::Command;
  try {
    Command command;
    command.SetActiveConnection(connection);
    // Both texts name their speed column SPEED, so the loop below reads one column whatever the
    // direction.
    command.SetCommandText(upload
                               ? L"SELECT FOLDER, APPLY_SUBFOLDERS, UPLOAD_SPEED AS SPEED FROM SERVERFOLDERBANDWIDTH "
                                 L"WHERE SERVER_IDENTIFIER = ? AND UPLOAD_SPEED > 0"
                               : L"SELECT FOLDER, APPLY_SUBFOLDERS, DOWNLOAD_SPEED AS SPEED FROM SERVERFOLDERBANDWIDTH "
                                 L"WHERE SERVER_IDENTIFIER = ? AND DOWNLOAD_SPEED > 0");
    command.AppendParameter(Command::CreateParameter(L"serverid", platform::db::adVarWChar, platform::db::adParamInput,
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
        // Assigned only just before returning true, which is what keeps the caller's value intact
        // on a failure or when no row applies.
        speed = s.ToInt32();
        return true;
      }
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, site, true);
  }
  return false;
}

}  // namespace halyard
