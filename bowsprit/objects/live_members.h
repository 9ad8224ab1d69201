/*
 * Gives the live members one common signature, so that a dispatcher can treat them alike whatever
 * they read or change. Input arrives by position in args, output leaves through result, and the
 * HRESULT says how the call went. Functions that only change state leave result untouched, so it
 * stays as the dispatcher passed it.
 */
#pragma once
// The server object's members that serve the live client table, the server log and the IP bans:
// one function per member, called by CServer's dispatch with the arguments already coerced to
// the member's declared types.
#include <optional>

#include "platform/com/variant.h"

namespace bowsprit {

// A forward declaration is enough because the signatures take CServer by reference; code that uses
// its members must include the full class.
class CServer;

namespace live {

using Args = platform::com::VariantArray;
using Result = std::optional<platform::com::Variant>;
using platform::com::HRESULT;

// The one function here that uses `server`, whose event server it needs; the others take it just
// to fit the signature.
HRESULT AddServerLog(CServer& server, Args& args, Result& result);
HRESULT AddClient(CServer& server, Args& args, Result& result);
HRESULT DelClient(CServer& server, Args& args, Result& result);
HRESULT SetClientFolder(CServer& server, Args& args, Result& result);
HRESULT SetClientActivity(CServer& server, Args& args, Result& result);
HRESULT SetClientTransferStats(CServer& server, Args& args, Result& result);
// From here to ClientUploadList, argument 0 is the client number and the functions change nothing
// in the table.
HRESULT ClientKBDownloaded(CServer& server, Args& args, Result& result);
HRESULT ClientKBUploaded(CServer& server, Args& args, Result& result);
HRESULT ClientPeakDownloadSpeed(CServer& server, Args& args, Result& result);
HRESULT ClientPeakUploadSpeed(CServer& server, Args& args, Result& result);
HRESULT ClientLoginDate(CServer& server, Args& args, Result& result);
HRESULT ClientUsername(CServer& server, Args& args, Result& result);
HRESULT ClientLocalIP(CServer& server, Args& args, Result& result);
HRESULT ClientRemoteIP(CServer& server, Args& args, Result& result);
HRESULT ClientActivity(CServer& server, Args& args, Result& result);
HRESULT ClientCurrentFolder(CServer& server, Args& args, Result& result);
HRESULT ClientDownloadList(CServer& server, Args& args, Result& result);
HRESULT ClientUploadList(CServer& server, Args& args, Result& result);
HRESULT GetClient(CServer& server, Args& args, Result& result);
// Gives the numbers as one text, where GetClientIDList gives them as an array in the same order.
HRESULT ClientIDs(CServer& server, Args& args, Result& result);
HRESULT Reset(CServer& server, Args& args, Result& result);
HRESULT AddClientDownloadHistory(CServer& server, Args& args, Result& result);
HRESULT AddClientUploadHistory(CServer& server, Args& args, Result& result);
HRESULT AddClientLog(CServer& server, Args& args, Result& result);
HRESULT Internal_AddIPBan(CServer& server, Args& args, Result& result);
HRESULT Internal_RemoveIPBan(CServer& server, Args& args, Result& result);
HRESULT GetIPBanList(CServer& server, Args& args, Result& result);
// Differs from GetClient in one case: an unknown client returns S_OK here and S_FALSE there, with
// a null object from both.
HRESULT GetClientObject(CServer& server, Args& args, Result& result);
HRESULT GetServerLogs(CServer& server, Args& args, Result& result);
HRESULT GetClientIDList(CServer& server, Args& args, Result& result);

}  // namespace live
}  // namespace bowsprit
