/*
 * Serves the properties and methods of a session to its scripts. Tables of names, DISPIDs and
 * types are turned once into a class description; Invoke receives a member of such a description
 * and passes the call by its kind to GetProperty, PutProperty or CallMethod, which choose by
 * DISPID. The numbers in the tables and in those switches are tied together by nothing else and
 * must be changed together. Calls hold the lock shared while they use the session pointer, and
 * Detach takes it exclusively to clear that pointer. The CFTPProtocol methods at the end hold text
 * added by a script until a reply can carry it.
 */
#include "halyard/ftp/client_object.h"

#include <cwctype>
#include <mutex>

#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/command_texts.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/session_services.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/operator_commands.h"
#include "halyard/tls/security_context.h"
#include "halyard/transfer/ftp_data_transfer.h"

namespace halyard {

namespace com = platform::com;
namespace svc = session_services;

namespace {

using com::DISPATCH_METHOD;
using com::DISPATCH_PROPERTYGET;
using com::DISPATCH_PROPERTYPUT;
using com::MemberInfo;
using com::VarType;

// Properties by DISPID, with their type and whether scripts may put them.
struct PropertyRow {
  const wchar_t* name;
  com::DISPID dispid;
  VarType type;
  bool writable;
};

// A row marked writable needs a case in PutProperty as well as in GetProperty, since an unknown
// DISPID is silently ignored there. Number 514 is left out because the method DeleteCRCFile uses
// it.
constexpr PropertyRow kProperties[] = {
    {L"AccountName", 500, com::VT_BSTR, false},      {L"AccountPassword", 501, com::VT_BSTR, false},
    {L"ServerIP", 502, com::VT_BSTR, false},         {L"ClientIP", 503, com::VT_BSTR, false},
    {L"DiskUsage", 504, com::VT_I4, true},           {L"MaxQuota", 505, com::VT_I4, true},
    {L"KBDownloaded", 506, com::VT_I4, true},        {L"KBUploaded", 507, com::VT_I4, true},
    {L"FilesUploaded", 508, com::VT_I4, true},       {L"FilesDownloaded", 509, com::VT_I4, true},
    {L"CurrentFolder", 510, com::VT_BSTR, false},    {L"MaxUploadRate", 511, com::VT_I4, false},
    {L"MaxDownloadRate", 512, com::VT_I4, false},    {L"TransferCRC", 513, com::VT_BOOL, true},
    {L"ConnectedTime", 515, com::VT_DATE, false},    {L"ClientName", 516, com::VT_BSTR, false},
    {L"ProfileName", 517, com::VT_BSTR, false},      {L"SecurityProtocol", 518, com::VT_BSTR, false},
    {L"SecurityCipher", 519, com::VT_BSTR, false},   {L"SecurityHash", 520, com::VT_BSTR, false},
    {L"SecurityExchange", 521, com::VT_BSTR, false}, {L"ExchangeStrength", 522, com::VT_I4, false},
    {L"CipherStrength", 523, com::VT_I4, false},     {L"HashStrength", 524, com::VT_I4, false},
    {L"IsSecure", 525, com::VT_BOOL, false},         {L"UserName", 526, com::VT_BSTR, true},
    {L"Password", 527, com::VT_BSTR, true},          {L"HostName", 528, com::VT_BSTR, false},
};

// A method takes either nothing or a single text. CallMethod reads no argument beyond the first,
// so a method with more needs changes in both places.
struct MethodRow {
  const wchar_t* name;
  com::DISPID dispid;
  bool takesText;    // one argument, as text
  bool answersText;  // the result is a text when found
};

constexpr MethodRow kMethods[] = {
    {L"DeleteCRCFile", 514, false, false},     {L"Disconnect", 700, false, false},
    {L"DisconnectAndBan", 701, false, false},  {L"GetPhysicalFolderPath", 702, true, true},
    {L"AddReplyText", 703, true, false},       {L"GetPhysicalFilePath", 705, true, true},
    {L"RenameOnCompletion", 706, true, false}, {L"TraceNote", 707, true, false},
    {L"WriteCRCFile", 708, false, false},      {L"SendReply", 709, true, false},
    {L"TraceWarning", 710, true, false},       {L"TraceError", 711, true, false},
};

struct EventRow {
  const wchar_t* name;
  com::DISPID dispid;
  std::vector<VarType> args;
};

// A function-local static, because the argument vectors allocate and cannot stand in a constexpr
// table like the other two. It is built on the first call, and only once even when threads race
// for it.
const std::vector<EventRow>& EventRows() {
  using com::VT_BSTR;
  using com::VT_DATE;
  using com::VT_I4;
  static const std::vector<EventRow> rows = {
      {L"OnPassword", kClientEventPassword, {}},
      {L"OnLoginFailed", kClientEventLoginFailed, {VT_BSTR, VT_BSTR, VT_DATE}},
      {L"OnLogin", kClientEventLogin, {VT_BSTR, VT_BSTR, VT_DATE}},
      {L"OnQuit", kClientEventQuit, {VT_DATE, VT_BSTR}},
      {L"OnDownload", kClientEventDownload, {VT_BSTR}},
      {L"OnUpload", kClientEventUpload, {VT_BSTR}},
      {L"OnQuotaExceeded", kClientEventQuotaExceeded, {VT_I4, VT_I4, VT_I4}},
      {L"OnLimitExceeded", kClientEventLimitExceeded, {VT_I4, VT_I4, VT_I4, VT_I4, VT_I4}},
      {L"OnDownloadComplete", kClientEventDownloadComplete, {VT_BSTR, VT_I4, VT_I4, VT_DATE, VT_DATE, VT_I4}},
      {L"OnUploadComplete", kClientEventUploadComplete, {VT_BSTR, VT_I4, VT_I4, VT_DATE, VT_DATE, VT_I4, VT_I4}},
      {L"OnDelete", kClientEventDelete, {VT_BSTR}},
      {L"OnRemoveFolder", kClientEventRemoveFolder, {VT_BSTR}},
      {L"OnRename", kClientEventRename, {VT_BSTR, VT_BSTR}},
      {L"OnChangeFolder", kClientEventChangeFolder, {VT_BSTR}},
      {L"OnCreateFolder", kClientEventCreateFolder, {VT_BSTR}},
      {L"OnSiteCommand", kClientEventSiteCommand, {VT_BSTR}},
      {L"OnDisconnect", kClientEventDisconnect, {}},
  };
  return rows;
}

// Gives a read-only property one member and a writable one two under the same DISPID. DiskUsage,
// for example, becomes a get of 504 that returns VT_I4 and a put of 504 that takes VT_I4 and
// returns nothing, while ClientIP becomes just the get of 503.
com::ClassInfo MakeClientClass() {
  com::ClassInfo info;
  info.name = L"Client";
  info.clsid = L"{37D2DEB9-E015-4BFA-AE09-EA722F391F84}";
  info.iid = L"{25A76CA8-E9E8-490D-8265-469810A74CF7}";
  info.sourceIid = L"{6CE6F058-9BE6-41CE-9D79-D8B8B55395AA}";
  for (const PropertyRow& p : kProperties) {
    info.members.push_back(MemberInfo{p.name, p.dispid, DISPATCH_PROPERTYGET, {}, p.type});
    if (p.writable) info.members.push_back(MemberInfo{p.name, p.dispid, DISPATCH_PROPERTYPUT, {p.type}, com::VT_EMPTY});
  }
  for (const MethodRow& m : kMethods) {
    std::vector<VarType> args;
    if (m.takesText) args.push_back(com::VT_BSTR);
    info.members.push_back(
        MemberInfo{m.name, m.dispid, DISPATCH_METHOD, std::move(args), m.answersText ? com::VT_BSTR : com::VT_EMPTY});
  }
  // Events go to a list of their own, apart from the members a script can call. Each is declared
  // to return a variant, even one without arguments such as OnPassword.
  for (const EventRow& e : EventRows())
    info.events.push_back(MemberInfo{e.name, e.dispid, DISPATCH_METHOD, e.args, com::VT_VARIANT});
  return info;
}

// Keeps the low 32 bits, as the script's integer has no more: 4294967301 is answered as 5, and
// 3000000000 as -1294967296.
com::Variant Low32(int64_t v) { return com::Variant::I4(static_cast<int32_t>(v)); }

// The session's TLS context when the control connection completed its handshake.
const CSecurityContext* EstablishedContext(const CFTPProtocol& session) {
  const CSecurityContext* context = session.m_pSecurityContext.get();
  // A context whose handshake is not finished counts as none, so until then the security
  // properties answer empty texts and zeros, and IsSecure answers false.
  return context && context->IsEstablished() ? context : nullptr;
}

}  // namespace

// Built on the first call and shared by all client objects. The reference stays valid until the
// program ends.
const com::ClassInfo& ClientClassInfo() {
  static const com::ClassInfo info = MakeClientClass();
  return info;
}

// The session is not owned. It must call Detach before it is destroyed, because scripts may hold
// this object for longer.
CFTPClientObject::CFTPClientObject(CFTPProtocol& session) : CScriptObject(ClientClassInfo()), m_pSession(&session) {}

void CFTPClientObject::Detach() {
  // Waits until every shared holder has left Invoke. A thread that is itself inside Invoke must
  // therefore never come here: it would wait for its own shared lock.
  std::unique_lock<std::shared_mutex> lock(m_lock);
  m_pSession = nullptr;
}

com::HRESULT CFTPClientObject::Invoke(const com::CallContext&, const MemberInfo& member, com::VariantArray& args,
                                      std::optional<com::Variant>& result) {
  // Held until the call ends, so the session cannot be detached while a member is using it. Shared
  // holders do not exclude each other, so calls from several scripts may run side by side.
  std::shared_lock<std::shared_mutex> lock(m_lock);
  if (!m_pSession) return com::E_FAIL;
  switch (member.kind) {
    case DISPATCH_PROPERTYGET: result = GetProperty(*m_pSession, member.dispid); break;
    case DISPATCH_PROPERTYPUT: PutProperty(*m_pSession, member.dispid, args.at(0)); break;
    default: CallMethod(*m_pSession, member.dispid, args, result); break;
  }
  // Success means only that a session was there. A call that found no user, no transfer or no path
  // also ends here, and shows it at most by an empty, zero or unset result.
  return com::S_OK;
}

com::Variant CFTPClientObject::GetProperty(CFTPProtocol& s, com::DISPID dispid) {
  using com::Variant;
  // May be null. The account properties then answer an empty text or 0 instead of failing the
  // call.
  CFTPUser* user = s.GetUser();
  const CSecurityContext* tls = EstablishedContext(s);
  switch (dispid) {
    case 500: return Variant(user ? user->GetAccountName() : std::wstring());
    // The stored password (plain or a digest) is no business of a script.
    case 501: return Variant(std::wstring());
    case 502: return Variant(s.GetLocalAddress().DottedDecimal());
    case 503: return Variant(s.GetRemoteAddress().DottedDecimal());
    case 504: return Low32(user ? user->m_diskUsageKB : 0);
    case 505: return Variant::I4(user ? user->MAX_QUOTA : 0);
    case 506: return Low32(s.m_nKBDownloaded);
    case 507: return Low32(s.m_nKBUploaded);
    case 508: return Low32(s.m_nFilesUploaded);
    case 509: return Low32(s.m_nFilesDownloaded);
    case 510: return Variant(user ? user->GetCurrentFolder() : std::wstring());
    case 511: return Variant::I4(static_cast<int32_t>(s.m_nMaxUploadRate));
    case 512: return Variant::I4(static_cast<int32_t>(s.m_nMaxDownloadRate));
    // The session's m_bTransferOption is what scripts know as TransferCRC.
    case 513: return Variant(s.m_bTransferOption);
    case 515: return Variant::Date(s.m_dtConnected.date);
    case 516: return Variant(s.m_strClientName);
    case 517: return Variant(user ? user->GetProfileName() : std::wstring());
    case 518: return Variant(tls ? tls->GetProtocol() : std::wstring());
    case 519: return Variant(tls ? tls->GetCipher() : std::wstring());
    case 520: return Variant(tls ? tls->GetHash() : std::wstring());
    case 521: return Variant(tls ? tls->GetExchange() : std::wstring());
    case 522: return Variant::I4(tls ? static_cast<int32_t>(tls->GetConnectionInfo().dwExchStrength) : 0);
    case 523: return Variant::I4(tls ? static_cast<int32_t>(tls->GetConnectionInfo().dwCipherStrength) : 0);
    case 524: return Variant::I4(tls ? static_cast<int32_t>(tls->GetConnectionInfo().dwHashStrength) : 0);
    case 525: return Variant(tls != nullptr);
    case 526: return Variant(s.m_strUserName);
    case 527: return Variant(s.m_strPassword);
    // Asked for on every read while Invoke holds the lock, so a Detach waits until the answer has
    // come.
    case 528: return Variant(svc::ResolveHostName(s.GetRemoteAddress().DottedDecimal()));
    default: return {};
  }
}

// A put replaces the figure and does not add to it: setting KBUploaded to 0 discards what was
// counted so far. The two account figures, 504 and 505, are left alone when there is no user.
void CFTPClientObject::PutProperty(CFTPProtocol& s, com::DISPID dispid, const com::Variant& value) {
  CFTPUser* user = s.GetUser();
  switch (dispid) {
    case 504:
      if (user) user->m_diskUsageKB = value.ToInt32();
      return;
    case 505:
      if (user) user->MAX_QUOTA = value.ToInt32();
      return;
    case 506: s.m_nKBDownloaded = value.ToInt32(); return;
    case 507: s.m_nKBUploaded = value.ToInt32(); return;
    case 508: s.m_nFilesUploaded = value.ToInt32(); return;
    case 509: s.m_nFilesDownloaded = value.ToInt32(); return;
    case 513:
      s.m_bTransferOption = value.ToBool();
      // The stored flag alone would not reach a transfer that already exists, so that one is told
      // directly. The pointer is loaded once, so the test and the call use the same value.
      if (CFTPDataTransfer* transfer = s.m_pDataTransfer.load()) transfer->SetComputeCRC(s.m_bTransferOption);
      return;
    case 526: s.m_strUserName = value.ToString(); return;
    case 527: s.m_strPassword = value.ToString(); return;
    default: return;
  }
}

void CFTPClientObject::CallMethod(CFTPProtocol& s, com::DISPID dispid, const com::VariantArray& args,
                                  std::optional<com::Variant>& result) {
  // Empty for the methods without an argument. The cases that use it are exactly those whose table
  // row sets takesText.
  const std::wstring text = args.empty() ? std::wstring() : args[0].ToString();
  CFTPDataTransfer* transfer = s.m_pDataTransfer.load();
  CFTPUser* user = s.GetUser();
  switch (dispid) {
    case 514:
      if (transfer) transfer->DeleteCRCFile();
      return;
    // The disconnect runs on a thread of its own: the script does not wait for it.
    case 700: CFTPServer::DeliverControlCommand(&s, kOperatorDisconnect, {}); return;
    case 701: CFTPServer::DeliverControlCommand(&s, kOperatorBanAndDisconnect, {}); return;
    case 702:
    // Both path methods share this case and differ only in the lookup. Paths are resolved through
    // the account, so without a user there is no answer. When nothing is found the result stays
    // unset, which a script can tell apart from a text.
    case 705: {
      std::wstring physical;
      if (!user) return;
      const bool found =
          dispid == 702 ? user->GetFolderPhysicalPath(text, physical) : user->GetFilePhysicalPath(text, physical);
      if (found) result = com::Variant(physical);
      return;
    }
    // Only collects the text. It goes out later, when FoldScriptReplyText puts it in front of a
    // reply.
    case 703: s.AddScriptReplyText(text); return;
    case 706:
      if (transfer) transfer->SetRenameOnCompletion(text);
      return;
    // The three trace methods differ only in the number they pass on: 7 for TraceNote, 8 for
    // TraceWarning and 9 for TraceError.
    case 707: s.SendProtocolMessage(text, 7); return;
    case 708:
      if (transfer) transfer->WriteCRCFile();
      return;
    // Sent at once as a reply of its own under code 214, unlike the text of AddReplyText, which
    // waits for another reply.
    case 709: {
      // Over-long continuation lines are left out, but the reply always ends with its final line:
      // without it the client would wait for the rest of the reply.
      const std::wstring reply = FormatMultilineReply(214, text, 500, true);
      if (!reply.empty()) s.SendString(reply);
      return;
    }
    case 710: s.SendProtocolMessage(text, 8); return;
    case 711: s.SendProtocolMessage(text, 9); return;
    default: return;
  }
}

}  // namespace halyard

namespace halyard {

// Successive texts are joined without a separator: "one" and then "two" are held as "onetwo". Any
// line break between them has to come from the script.
void CFTPProtocol::AddScriptReplyText(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(m_lockScriptReply);
  m_strScriptReplyText += text;
}

// Puts the collected text in front of a reply as continuation lines. For a reply "226 Done" the
// text is formatted with the prefix "226-", and the reply follows unchanged. A reply without a
// leading code is returned as it is, and the text stays for a later one.
std::wstring CFTPProtocol::FoldScriptReplyText(const std::wstring& reply) {
  // Only a reply that starts with its code can carry continuation lines of that code.
  if (reply.size() < 4 || !iswdigit(reply[0]) || !iswdigit(reply[1]) || !iswdigit(reply[2])) return reply;
  std::wstring pending;
  {
    std::lock_guard<std::mutex> lock(m_lockScriptReply);
    if (m_strScriptReplyText.empty()) return reply;
    // Taking the text and emptying the store happen under one lock, so a text goes out with one
    // reply only. What a script adds after this point waits for the next reply, and the formatting
    // below runs without the lock.
    pending.swap(m_strScriptReplyText);
  }
  // The reply itself must come last: in FTP the line with the code and a blank ends a multi-line
  // reply, and a client would take lines after it for another reply.
  return FormatReplyLines(reply.substr(0, 3) + L"-", pending) + reply;
}

}  // namespace halyard
