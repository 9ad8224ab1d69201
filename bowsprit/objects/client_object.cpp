/*
 * Answers automation calls about a live session by looking its record up again at each call.
 * Invoke handles ClientID itself and passes every other member through the live server data to
 * ReadRecord, which copies the value out of the record or gives a default. DeclareClass has to run
 * before Instance can make the shared object, and the ID kept in that object decides which session
 * the next read shows.
 */
#include "bowsprit/objects/client_object.h"

#include <mutex>

#include "bowsprit/objects/binding.h"
#include "bowsprit/objects/live_server_data.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

// Guards the two pointers below, so that two first callers of Instance cannot each make an object.
std::mutex g_instanceLock;
// Borrowed, not owned: the declared entry must stay alive for as long as Instance may use it.
const com::ClassInfo* g_class = nullptr;
// This reference keeps the object, and the client ID in it, alive after the callers have released
// theirs.
std::shared_ptr<CClient> g_instance;

// These numbers tie the rows of ClientMembers to the switch in ReadRecord. The numbering has gaps
// (11 to 13, and 17); a number without a case there ends in DISP_E_MEMBERNOTFOUND.
enum : com::DISPID {
  kProfilename = 1,
  kLocalIP = 2,
  kRemoteIP = 3,
  kActivity = 4,
  kCurrentFolder = 5,
  kLoginDate = 6,
  kKBDownloaded = 7,
  kKBUploaded = 8,
  kPeakDownloadSpeed = 9,
  kPeakUploadSpeed = 10,
  kClientID = 14,
  kFilesDownloaded = 15,
  kFilesUploaded = 16,
  kGetDownloadHistory = 18,
  kGetUploadHistory = 19,
  kGetClientLogs = 20,
};

// The value of a data member from the record, or the member's answer without a record (an
// unwritten result for the list members).
com::HRESULT ReadRecord(com::DISPID dispid, const CClientInfo* c, std::optional<com::Variant>& result) {
  const auto text = [&](const std::wstring CClientInfo::*field) {
    result = com::Variant(c ? c->*field : std::wstring());
  };
  const auto number = [&](long CClientInfo::*field) { result = com::Variant(c ? c->*field : 0L); };
  const auto list = [&](void (CClientInfo::*copy)(std::vector<std::wstring>&) const) {
    // Returns before the result is touched, so the caller can tell no session (nothing written)
    // from a session with an empty list (an empty array).
    if (!c) return;
    std::vector<std::wstring> items;
    (c->*copy)(items);
    result = TextArray(items);
  };
  switch (dispid) {
    case kProfilename: text(&CClientInfo::Username); break;
    case kLocalIP: text(&CClientInfo::LocalIP); break;
    case kRemoteIP: text(&CClientInfo::RemoteIP); break;
    case kActivity: text(&CClientInfo::Activity); break;
    case kCurrentFolder: text(&CClientInfo::CurrentFolder); break;
    // Without a record the date is 0.0, which as an automation DATE means midnight of 30 December
    // 1899.
    case kLoginDate: result = com::Variant::Date(c ? c->LoginDate : 0.0); break;
    case kKBDownloaded: number(&CClientInfo::KBDownloaded); break;
    case kKBUploaded: number(&CClientInfo::KBUploaded); break;
    case kPeakDownloadSpeed: number(&CClientInfo::PeakDownloadSpeed); break;
    case kPeakUploadSpeed: number(&CClientInfo::PeakUploadSpeed); break;
    case kFilesDownloaded: number(&CClientInfo::FilesDownloaded); break;
    case kFilesUploaded: number(&CClientInfo::FilesUploaded); break;
    // The histories and the log answer S_OK with or without a record.
    case kGetDownloadHistory: list(&CClientInfo::CopyDownloadHistory); return com::S_OK;
    case kGetUploadHistory: list(&CClientInfo::CopyUploadHistory); return com::S_OK;
    case kGetClientLogs: list(&CClientInfo::CopyClientLog); return com::S_OK;
    default: return com::DISP_E_MEMBERNOTFOUND;
  }
  // S_FALSE is still a success code, so a caller that tests only for failure sees just the
  // default. For FilesDownloaded, a session without downloads gives 0 with S_OK, and no session
  // gives 0 with S_FALSE.
  return c ? com::S_OK : com::S_FALSE;
}

}  // namespace

void CClient::DeclareClass(const com::ClassInfo& info) {
  std::lock_guard g(g_instanceLock);
  g_class = &info;
}

std::shared_ptr<CClient> CClient::Instance() {
  std::lock_guard g(g_instanceLock);
  // Without a declared class this stays null and the next call tries again. Once the object
  // exists, a later DeclareClass no longer affects it.
  if (!g_instance && g_class) g_instance = std::make_shared<CClient>(*g_class);
  return g_instance;
}

com::HRESULT CClient::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& args,
                             std::optional<com::Variant>& result) {
  // Handled before the lookup, so the ID can be set and read back while no session has it, as with
  // the initial -1.
  if (member.dispid == kClientID) {
    if (member.kind == com::DISPATCH_PROPERTYPUT) {
      // The ID is stored without a check against the client table; an unknown one shows up only at
      // the next read.
      m_clientID = args.at(0).ToInt32();
    } else {
      result = com::Variant(m_clientID);
    }
    return com::S_OK;
  }
  // The record pointer is used only inside the callback and never kept. A session that ends
  // between two reads therefore gives its value at the first and the default with S_FALSE at the
  // second.
  return GetLiveServerData().WithClient(m_clientID,
                                        [&](const CClientInfo* c) { return ReadRecord(member.dispid, c, result); });
}

// ClientID has two rows under one DISPID, a get and the only put of the interface; Invoke tells
// them apart by the member's kind.
std::vector<com::MemberInfo> ClientMembers() {
  using com::VT_BSTR, com::VT_DATE, com::VT_I4, com::VT_VARIANT;
  constexpr auto get = com::DISPATCH_PROPERTYGET;
  constexpr auto put = com::DISPATCH_PROPERTYPUT;
  constexpr auto method = com::DISPATCH_METHOD;
  const auto anyone = com::CallerRule::Anyone;
  return {
      {L"Profilename", kProfilename, get, {}, VT_BSTR, anyone},
      {L"LocalIP", kLocalIP, get, {}, VT_BSTR, anyone},
      {L"RemoteIP", kRemoteIP, get, {}, VT_BSTR, anyone},
      {L"Activity", kActivity, get, {}, VT_BSTR, anyone},
      {L"CurrentFolder", kCurrentFolder, get, {}, VT_BSTR, anyone},
      {L"LoginDate", kLoginDate, get, {}, VT_DATE, anyone},
      {L"KBDownloaded", kKBDownloaded, get, {}, VT_I4, anyone},
      {L"KBUploaded", kKBUploaded, get, {}, VT_I4, anyone},
      {L"PeakDownloadSpeed", kPeakDownloadSpeed, get, {}, VT_I4, anyone},
      {L"PeakUploadSpeed", kPeakUploadSpeed, get, {}, VT_I4, anyone},
      {L"ClientID", kClientID, get, {}, VT_I4, anyone},
      {L"ClientID", kClientID, put, {VT_I4}, com::VT_EMPTY, anyone},
      {L"FilesDownloaded", kFilesDownloaded, get, {}, VT_I4, anyone},
      {L"FilesUploaded", kFilesUploaded, get, {}, VT_I4, anyone},
      {L"GetDownloadHistory", kGetDownloadHistory, method, {}, VT_VARIANT, anyone},
      {L"GetUploadHistory", kGetUploadHistory, method, {}, VT_VARIANT, anyone},
      {L"GetClientLogs", kGetClientLogs, method, {}, VT_VARIANT, anyone},
  };
}

}  // namespace bowsprit
