/*
 * Exposes the server settings record to COM callers. Most members are rows in two tables, one of
 * properties and one of methods, which act on the record held in m_record; Open and
 * GetAllInterfaces are handled directly in Invoke. A client calls Open first, reads and changes
 * properties, and then calls Save. The three lists of the record are handed out as separate
 * objects that find their list by its internal ID, so they depend on the record staying open.
 */
#include "bowsprit/objects/server_settings.h"

#include <arpa/inet.h>

#include "platform/net/interface_list.h"
#include "platform/text/encoding.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

// These two are kept out of the method table because they must work without an open record: Open
// creates it, and GetAllInterfaces does not use it. Their numbers fill holes left by the tables.
constexpr com::DISPID kOpen = 2;
constexpr com::DISPID kGetAllInterfaces = 73;

using S = CDatabaseServerSettings;

// A row ties the published name to accessors that may be named differently: MaximumLogins reads
// GetServerMaxUsers. A row with only a getter, as ServerIdentifier has, is read-only. A limit and
// its switch are separate rows, so setting DownloadBandwidthCap (12) does not call the setter of
// UseDownloadBandwidthCap (41). Together with the methods and the two constants above, the numbers
// 1 to 84 are each used once, so a new member starts at 85.
const PropertyTable<S>& Properties() {
  static const PropertyTable<S> table = {
      TextProperty<S>(L"ServerName", 1, &S::GetServerName, &S::SetServerName),
      TextProperty<S>(L"PassiveHostIP", 4, &S::GetPassiveIP, &S::SetPassiveIP),
      TextProperty<S>(L"AdminInterface", 5, &S::GetAdminInterface, &S::SetAdminInterface),
      TextProperty<S>(L"ServerIdentifier", 6, &S::GetServerIdentifier),
      TextProperty<S>(L"DefaultFolder", 7, &S::GetDefaultFolder, &S::SetDefaultFolder),
      TextProperty<S>(L"ConnectionMessage", 8, &S::GetConnectionMessage, &S::SetConnectionMessage),
      TextProperty<S>(L"SiteOfflineMessage", 9, &S::GetSiteOfflineMessage, &S::SetSiteOfflineMessage),
      LongProperty<S>(L"DefaultPort", 10, &S::GetDefaultPort, &S::SetDefaultPort),
      LongProperty<S>(L"MaximumLogins", 11, &S::GetServerMaxUsers, &S::SetServerMaxUsers),
      LongProperty<S>(L"DownloadBandwidthCap", 12, &S::GetBandwidthCap, &S::SetBandwidthCap),
      LongProperty<S>(L"UploadBandwidthCap", 13, &S::GetUploadCap, &S::SetUploadCap),
      LongProperty<S>(L"ServerPriority", 14, &S::GetPriorityClass, &S::SetPriorityClass),
      LongProperty<S>(L"MinimumDataPortRange", 15, &S::GetMinDataPort, &S::SetMinDataPort),
      LongProperty<S>(L"MaximumDataPortRange", 16, &S::GetMaxDataPort, &S::SetMaxDataPort),
      LongProperty<S>(L"SSLSecurityMode", 17, &S::GetSecurityMode, &S::SetSecurityMode),
      LongProperty<S>(L"SSLAuthenticationType", 18, &S::GetAuthType, &S::SetAuthType),
      // The published name, spelt so.
      LongProperty<S>(L"MinumumConnectionInterval", 19, &S::GetMinConnectInterval, &S::SetMinConnectInterval),
      LongProperty<S>(L"BanInterval", 20, &S::GetBanInterval, &S::SetBanInterval),
      LongProperty<S>(L"DataConnectionConfig", 21, &S::GetDataConnection, &S::SetDataConnection),
      LongProperty<S>(L"MaximumLoginAttempts", 22, &S::GetMaxLoginAttempts, &S::SetMaxLoginAttempts),
      LongProperty<S>(L"SSLCertificateVerification", 23, &S::GetCertificateVerification,
                      &S::SetCertificateVerification),
      LongProperty<S>(L"DefaultPasswordFormat", 24, &S::GetPasswordFormat, &S::SetPasswordFormat),
      LongProperty<S>(L"MaximumLoginFailures", 25, &S::GetMaxLoginFailures, &S::SetMaxLoginFailures),
      LongProperty<S>(L"StatusUpdateResolution", 26, &S::GetStatusUpdateResolution, &S::SetStatusUpdateResolution),
      LongProperty<S>(L"TransferUpdateResolution", 27, &S::GetTransferUpdateResolution,
                      &S::SetTransferUpdateResolution),
      LongProperty<S>(L"UpstreamProfile", 28, &S::GetUpstreamProfile, &S::SetUpstreamProfile),
      LongProperty<S>(L"SendBuffers", 29, &S::GetSendBuffers, &S::SetSendBuffers),
      LongProperty<S>(L"SendBufferSize", 30, &S::GetSendBufferSize, &S::SetSendBufferSize),
      LongProperty<S>(L"SendTransferSize", 31, &S::GetSendTransferSize, &S::SetSendTransferSize),
      LongProperty<S>(L"ReceiveBufferSize", 32, &S::GetRecvBufferSize, &S::SetRecvBufferSize),
      LongProperty<S>(L"ReceiveTransferSize", 33, &S::GetRecvTransferSize, &S::SetRecvTransferSize),
      LongProperty<S>(L"ScriptTimeout", 34, &S::GetScriptTimeout, &S::SetScriptTimeout),
      LongProperty<S>(L"DataConnectionTimeout", 35, &S::GetDataConnectionTimeout, &S::SetDataConnectionTimeout),
      LongProperty<S>(L"DataTransferTimeout", 36, &S::GetDataTransferTimeout, &S::SetDataTransferTimeout),
      BoolProperty<S>(L"UseDateInterval", 37, &S::GetUseDateInterval, &S::SetUseDateInterval),
      BoolProperty<S>(L"UseDefaultPort", 38, &S::GetUseDefaultPort, &S::SetUseDefaultPort),
      BoolProperty<S>(L"UseServerMax", 39, &S::GetUseServerMax, &S::SetUseServerMax),
      BoolProperty<S>(L"UseDefaultInterface", 40, &S::GetUseDefaultInterface, &S::SetUseDefaultInterface),
      BoolProperty<S>(L"UseDownloadBandwidthCap", 41, &S::GetUseBandwidthCap, &S::SetUseBandwidthCap),
      BoolProperty<S>(L"UseDataPortRange", 42, &S::GetUseDataPortRange, &S::SetUseDataPortRange),
      BoolProperty<S>(L"EnableScripting", 43, &S::GetEnableScriptingEngine, &S::SetEnableScriptingEngine),
      BoolProperty<S>(L"EnableDatabaseCaching", 44, &S::GetEnableDBaseCaching, &S::SetEnableDBaseCaching),
      BoolProperty<S>(L"UsePassiveIP", 45, &S::GetUsePassiveIP, &S::SetUsePassiveIP),
      BoolProperty<S>(L"UseUploadBandwidthCap", 46, &S::GetUseUploadCap, &S::SetUseUploadCap),
      BoolProperty<S>(L"BanHammeringIPs", 47, &S::GetBanHammeringIPs, &S::SetBanHammeringIPs),
      BoolProperty<S>(L"UseDomainRestrictions", 48, &S::GetEnableRestricted, &S::SetEnableRestricted),
      BoolProperty<S>(L"BlockUnspecifiedDomains", 49, &S::GetRestrictNonListed, &S::SetRestrictNonListed),
      BoolProperty<S>(L"UseLocalTimeFileListing", 50, &S::GetUseLocalTimeFileListing, &S::SetUseLocalTimeFileListing),
      BoolProperty<S>(L"LogClientActivity", 51, &S::GetLogClientActivity, &S::SetLogClientActivity),
      BoolProperty<S>(L"BindDataIPtoControlIP", 52, &S::GetDataIPBindControlIP, &S::SetDataIPBindControlIP),
      BoolProperty<S>(L"ReportRealtimeStats", 53, &S::GetReportRealtimeStats, &S::SetReportRealtimeStats),
      BoolProperty<S>(L"AutoDetectPrivateDataIPs", 54, &S::GetDetectPrivateIP, &S::SetDetectPrivateIP),
      BoolProperty<S>(L"UseDynamicBandwidth", 55, &S::GetUseDynamicBandwidth, &S::SetUseDynamicBandwidth),
      BoolProperty<S>(L"UseLoginTimeRestrictions", 56, &S::GetUseServerLoginRestrictions,
                      &S::SetUseServerLoginRestrictions),
      BoolProperty<S>(L"RememberServerState", 57, &S::GetRememberServerState, &S::SetRememberServerState),
      BoolProperty<S>(L"UseIPExclusions", 58, &S::GetEnableIPExclusions, &S::SetEnableIPExclusions),
      BoolProperty<S>(L"DetectIPAddressChange", 59, &S::GetDetectIPAddressChange, &S::SetDetectIPAddressChange),
      BoolProperty<S>(L"AutoBanOnLoginFailures", 60, &S::GetBanLoginFailures, &S::SetBanLoginFailures),
      BoolProperty<S>(L"ShowFileOwnership", 61, &S::GetShowFileOwnership, &S::SetShowFileOwnership),
      BoolProperty<S>(L"DeleteToRecycleBin", 62, &S::GetDeleteToRecycleBin, &S::SetDeleteToRecycleBin),
      BoolProperty<S>(L"UseGlobalScriptingThread", 63, &S::GetUseGlobalScriptingThread,
                      &S::SetUseGlobalScriptingThread),
      BoolProperty<S>(L"UseCaseSensitiveUserNames", 64, &S::GetUseCaseSensitiveUserName,
                      &S::SetUseCaseSensitiveUserName),
      BoolProperty<S>(L"UseCaseSensitivePasswords", 65, &S::GetUseCaseSensitivePassword,
                      &S::SetUseCaseSensitivePassword),
      DateProperty<S>(L"AutoActivationStartDate", 66, &S::GetFromDate, &S::SetFromDate),
      DateProperty<S>(L"AutoActivationStopDate", 67, &S::GetToDate, &S::SetToDate),
      BoolProperty<S>(L"BindRFCDataPort", 71, &S::GetUseRFCDefaultPort, &S::SetUseRFCDefaultPort),
      BoolProperty<S>(L"AutoActivateOnStartup", 72, &S::GetAutoActivate, &S::SetAutoActivate),
      TextProperty<S>(L"ServerCertificateHashID", 78, &S::GetServerCert, &S::SetServerCert),
      TextProperty<S>(L"IssuerCertificateHashID", 79, &S::GetIssuerCert, &S::SetIssuerCert),
      BoolProperty<S>(L"ValidateHomeFolder", 80, &S::GetValidateHomeFolder, &S::SetValidateHomeFolder),
      BoolProperty<S>(L"EnableMODEZSupport", 81, &S::GetModeZSupport, &S::SetModeZSupport),
      BoolProperty<S>(L"CacheClientData", 82, &S::GetCacheClientData, &S::SetCacheClientData),
      BoolProperty<S>(L"MonitorDataTransferTimeout", 83, &S::GetEnableDataTransferTimeout,
                      &S::SetEnableDataTransferTimeout),
      LongProperty<S>(L"DNSCacheTime", 84, &S::GetDNSCacheTime, &S::SetDNSCacheTime),
  };
  // The table is built on the first call and shared by Members and by Invoke of every object; it
  // holds no state of a particular record.
  return table;
}

// A list object for one of the record's lists; null when the record lacks the list.
template <class List>
MethodResult HandOutList(const wchar_t* clsid, List* list) {
  // With no list there is no ID to bind to, so the method ends without a result instead of handing
  // out an object.
  if (!list) return std::nullopt;
  // Only the ID is passed on, not the pointer. It leads to the list while the record lives; once
  // Invoke drops the record for another Open, the list is gone from its registry.
  return HandOut(clsid, list->GetInternalID());
}

const MethodTable<S>& Methods() {
  // The lambdas get the record by reference and use it without a check of their own, so they rely
  // on being run only with an open record.
  static const MethodTable<S> table = {
      // VARIANT_FALSE when the save did not complete: nothing of it was written then.
      MakeMethod<S>(L"Save", 3, {}, com::VT_BOOL,
                    [](S& s, MethodArgs) -> MethodResult { return com::Variant(s.Save()); }),
      MakeMethod<S>(L"AllowLoginTime", 68, {com::VT_I4, com::VT_I4}, com::VT_EMPTY,
                    [](S& s, MethodArgs a) -> MethodResult {
                      // The two numbers are passed on in the order received, and the range is not
                      // checked here. AllowLoginTime, DenyLoginTime and LoginTimeStatus take them
                      // in the same order, so the same pair addresses the same entry in all three.
                      s.AllowLoginTime(a[0].ToInt32(), a[1].ToInt32());
                      return std::nullopt;
                    }),
      MakeMethod<S>(L"DenyLoginTime", 69, {com::VT_I4, com::VT_I4}, com::VT_EMPTY,
                    [](S& s, MethodArgs a) -> MethodResult {
                      s.DenyLoginTime(a[0].ToInt32(), a[1].ToInt32());
                      return std::nullopt;
                    }),
      MakeMethod<S>(L"LoginTimeStatus", 70, {com::VT_I4, com::VT_I4}, com::VT_BOOL,
                    [](S& s, MethodArgs a) -> MethodResult {
                      // Only exactly 1 counts as allowed: a stored 0 gives false, and so would 2
                      // or -1.
                      return com::Variant(s.GetLoginTime(a[0].ToInt32(), a[1].ToInt32()) == 1);
                    }),
      // Leaves its result as the caller passed it.
      MakeMethod<S>(L"GetSelectedInterfaces", 74, {}, com::VT_VARIANT,
                    [](S&, MethodArgs) -> MethodResult { return std::nullopt; }),
      MakeMethod<S>(L"GetInterfacesObject", 75, {}, com::VT_DISPATCH,
                    [](S& s, MethodArgs) { return HandOutList(kServerInterfacesClsid, s.GetInterfaces()); }),
      MakeMethod<S>(L"GetRestrictionsObject", 76, {}, com::VT_DISPATCH,
                    [](S& s, MethodArgs) { return HandOutList(kServerRestrictionsClsid, s.GetDomains()); }),
      MakeMethod<S>(L"GetExclusionsObject", 77, {}, com::VT_DISPATCH,
                    [](S& s, MethodArgs) { return HandOutList(kServerExclusionsClsid, s.GetExclusions()); }),
  };
  // The three list getters differ only in class ID and list. The two must match, since the class
  // decides in which registry the ID is looked up.
  return table;
}

}  // namespace

// Lists the IPv4 addresses of the interfaces that are up, as text and in the order the platform
// reports them. Nothing else is filtered: a loopback interface that is up is included, and an
// address reported twice appears twice.
std::vector<std::wstring> LocalInterfaceAddresses() {
  std::vector<platform::net::InterfaceInfo> list;
  std::vector<std::wstring> addresses;
  // A failed query gives an empty list, which the caller cannot tell from a machine with no
  // interface up.
  if (!platform::net::GetInterfaceList(list)) return addresses;
  for (const auto& entry : list) {
    // The flags are a bit set, so the up bit is masked out and not compared with the whole value.
    // Of three entries with one down, two remain.
    if (!(entry.flags & platform::net::kIffUp)) continue;
    // INET_ADDRSTRLEN is 16, room for the longest dotted IPv4 text of 15 characters and its
    // terminating null.
    char text[INET_ADDRSTRLEN] = {};
    // inet_ntop returns null when it cannot convert; such an entry is skipped and the rest of the
    // list still follows. Its output is plain ASCII, which is valid UTF-8, so the conversion to
    // wide text loses nothing.
    if (inet_ntop(AF_INET, &entry.address.sin_addr, text, sizeof text))
      addresses.push_back(platform::text::FromUtf8(text));
  }
  return addresses;
}

// Adds to the table rows the two members that Invoke handles itself. Their types are written out
// here and must fit what Invoke does: Open reads two texts and sets a flag, GetAllInterfaces takes
// nothing and sets an array.
std::vector<com::MemberInfo> CServerSettings::Members() {
  return TableMembers(Properties(), Methods(),
                      {{L"Open", kOpen, com::DISPATCH_METHOD, {com::VT_BSTR, com::VT_BSTR}, com::VT_BOOL},
                       {L"GetAllInterfaces", kGetAllInterfaces, com::DISPATCH_METHOD, {}, com::VT_VARIANT}});
}

com::HRESULT CServerSettings::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& args,
                                     std::optional<com::Variant>& result) {
  // Open is tested before the table lookup, which would not find it. It can be called again on the
  // same object to replace the record.
  if (member.dispid == kOpen) {
    // The result is false from the start, so each way out of this branch that does not succeed
    // reports failure without further code. The HRESULT is S_OK in both cases, and clients must
    // read the flag.
    result = com::Variant(false);
    // The record open before goes first, even when the new open fails: its unsaved changes are
    // lost and its lists leave their registries.
    m_record.reset();
    // The new record is opened in a local variable and moved into m_record only after success. A
    // failed open therefore leaves m_record empty and never holding a record that is only partly
    // loaded; the local one is destroyed on return.
    auto record = std::make_unique<CDatabaseServerSettings>();
    const com::Variant opened = record->Open(args.at(0).ToString(), args.at(1).ToString());
    // Open answers with a VARIANT, so the type is checked before the raw value is read. A VT_BOOL
    // of -1 passes, while a VT_BOOL of 0 fails, and so does a value of another type even if it is
    // not zero.
    if (opened.Type() == com::VT_BOOL && opened.RawInt() != 0) {
      m_record = std::move(record);
      result = com::Variant(true);
    }
    return com::S_OK;
  }
  // The addresses are queried afresh at each call, so an interface that has come up since the last
  // call is included.
  if (member.dispid == kGetAllInterfaces) {
    // Needs no open record.
    result = TextArray(LocalInterfaceAddresses());
    return com::S_OK;
  }
  // The pointer is null until an Open succeeds, and again after one that fails. InvokeTableMember
  // receives it as it is, and a false return becomes the COM code for an unknown member.
  return InvokeTableMember(Properties(), Methods(), member, m_record.get(), args, result) ? com::S_OK
                                                                                          : com::DISP_E_MEMBERNOTFOUND;
}

}  // namespace bowsprit
