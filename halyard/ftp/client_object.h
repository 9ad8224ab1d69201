#pragma once
// The "Client" object of a session's scripts: figures of the connection and its account as
// properties, actions on the session as methods, and the session's events (the table's source
// interface), each by the DISPID of the class's type table.
//
// Scripts never see the account's stored password (an empty text answers it), and the typed
// password only until the login has been decided (the login clears it).
//
// The object lives as long as any script holds it; the session it serves may go first. The
// session detaches it at clean-up, after which every call answers E_FAIL.
#include <optional>
#include <shared_mutex>
#include <string>

#include "halyard/scripting/script_event_source.h"
#include "platform/com/type_table.h"

namespace halyard {

class CFTPProtocol;

// DISPIDs of the events a session raises to its scripts.
enum ClientEvent : platform::com::DISPID {
  kClientEventLoginFailed = 1895,
  kClientEventLogin = 1900,
  kClientEventQuit = 1905,
  kClientEventDownload = 1910,
  kClientEventDownloadComplete = 1915,
  kClientEventDelete = 1920,
  kClientEventRemoveFolder = 1921,
  kClientEventRename = 1925,
  kClientEventChangeFolder = 1930,
  kClientEventUpload = 1935,
  kClientEventUploadComplete = 1940,
  kClientEventPassword = 1941,
  kClientEventDisconnect = 1942,
  kClientEventSiteCommand = 1943,
  kClientEventCreateFolder = 1944,
  kClientEventQuotaExceeded = 1946,
  kClientEventLimitExceeded = 1947,
};

// The replies of commands that a script vetoed.
inline constexpr const wchar_t* kReplyAbortedByScript = L"451 Requested action aborted by internal script.\r\n";
inline constexpr const wchar_t* kReplyDeleteAbortedByScript = L"450 Requested action aborted by internal script.\r\n";
inline constexpr const wchar_t* kReplyRemoveAbortedByScript = L"550 Requested action aborted by internal script.\r\n";
inline constexpr const wchar_t* kReplyRenameAbortedByScript = L"553 Requested action aborted by internal script.\r\n";

// The class's type table: its GUIDs, members and events.
const platform::com::ClassInfo& ClientClassInfo();

class CFTPClientObject : public CScriptObject {
 public:
  explicit CFTPClientObject(CFTPProtocol& session);

  // From now on no call reaches the session; waits for a call under way.
  void Detach();

  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;

 private:
  platform::com::Variant GetProperty(CFTPProtocol& session, platform::com::DISPID dispid);
  void PutProperty(CFTPProtocol& session, platform::com::DISPID dispid, const platform::com::Variant& value);
  void CallMethod(CFTPProtocol& session, platform::com::DISPID dispid, const platform::com::VariantArray& args,
                  std::optional<platform::com::Variant>& result);

  std::shared_mutex m_lock;  // shared by calls, exclusive for Detach
  CFTPProtocol* m_pSession;
};

}  // namespace halyard
