#include "bowsprit/objects/live_members.h"

namespace bowsprit::live {

// Not served yet: every member answers E_NOTIMPL.
HRESULT AddServerLog(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT AddClient(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT DelClient(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT SetClientFolder(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT SetClientActivity(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT SetClientTransferStats(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientKBDownloaded(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientKBUploaded(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientPeakDownloadSpeed(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientPeakUploadSpeed(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientLoginDate(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientUsername(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientLocalIP(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientRemoteIP(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientActivity(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientCurrentFolder(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientDownloadList(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientUploadList(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT GetClient(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT ClientIDs(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT Reset(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT AddClientDownloadHistory(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT AddClientUploadHistory(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT AddClientLog(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT Internal_AddIPBan(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT Internal_RemoveIPBan(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT GetIPBanList(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT GetClientObject(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT GetServerLogs(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }
HRESULT GetClientIDList(CServer&, Args&, Result&) { return platform::com::E_NOTIMPL; }

}  // namespace bowsprit::live
