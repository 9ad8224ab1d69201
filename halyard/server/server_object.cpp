/*
 * Presents the running FTP server to scripts as an automation object. A class description built
 * once lists the properties and methods with their dispatch ids, and Invoke turns each id into
 * work on the server found at that moment, failing when there is none. Property reads and writes
 * are passed on to the server, while methods run through a switch that reaches the server, the
 * accounts manager, the DDE functions or the digest helper. The ids and argument order in the
 * description and in the switch must agree, since nothing else ties them together.
 */
#include "halyard/server/server_object.h"

#include <string>
#include <vector>

#include "halyard/common/message_digest.h"
#include "halyard/common/stop_event.h"
#include "halyard/server/account_admin.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/message_variables.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/text/encoding.h"
#include "platform/text/text.h"
#include "platform/tls/tls.h"

namespace halyard {

namespace com = platform::com;

namespace {

// `constinit` guarantees initialisation at compile time, so the slot is usable whatever order
// other static objects are constructed in.
constinit CSingleton<CFTPServerObject> g_slot;

using com::DISPATCH_METHOD;
using com::DISPATCH_PROPERTYGET;
using com::DISPATCH_PROPERTYPUT;
using com::MemberInfo;
using com::VT_BOOL;
using com::VT_BSTR;
using com::VT_DATE;
using com::VT_EMPTY;
using com::VT_I4;

com::ClassInfo MakeServerClass() {
  com::ClassInfo info;
  info.name = L"Server";
  info.clsid = L"{4B036A61-3528-491B-A363-E4B9452DB2E5}";
  info.iid = L"{D5805A7D-ABF3-4903-B175-400DE3422DB9}";
  info.sourceIid = L"{C0B7FCFB-8706-436E-A058-8ACA43173A2D}";
  struct Property {
    const wchar_t* name;
    com::DISPID dispid;
    com::VarType type;
  };
  static const Property kProperties[] = {
      {L"ConnectedClients", 2100, VT_I4},
      {L"StartTime", 2103, VT_DATE},
      {L"FilesUploaded", 2104, VT_I4},
      {L"FilesDownloaded", 2105, VT_I4},
      {L"KBDownloaded", 2106, VT_I4},
      {L"KBUploaded", 2107, VT_I4},
      {L"TimeZoneName", 2108, VT_BSTR},
      {L"TimeZoneBias", 2109, VT_I4},
      {L"IsOnline", 2110, VT_BOOL},
      {L"ServerName", 2112, VT_BSTR},
      {L"ServerFolder", 2113, VT_BSTR},
      {L"ConnectionString", 2114, VT_BSTR},
      {L"IsSQLServer", 2115, VT_BOOL},
      {L"ServerIdentifier", 2116, VT_BSTR},
      {L"IsSiteOpen", 2117, VT_BOOL},
      {L"CurrentDownloadBandwidth", 2118, VT_I4},
      {L"CurrentUploadBandwidth", 2119, VT_I4},
      {L"PeakDownloadBandwidth", 2120, VT_I4},
      {L"PeakUploadBandwidth", 2121, VT_I4},
  };
  for (const Property& p : kProperties)
    info.members.push_back(MemberInfo{p.name, p.dispid, DISPATCH_PROPERTYGET, {}, p.type});
  // The one writable property. It shares id 2112 with its read entry, and only the member kind
  // tells the two apart.
  info.members.push_back(MemberInfo{L"ServerName", 2112, DISPATCH_PROPERTYPUT, {VT_BSTR}, VT_EMPTY});
  // The position of each argument type is the index Invoke passes to `text` or `flag`, so
  // reordering a signature here means changing its case there.
  const std::vector<MemberInfo> methods = {
      {L"AddUser", 2000, DISPATCH_METHOD, {VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR, VT_BOOL}, VT_BOOL},
      {L"CalculateCRC32", 2001, DISPATCH_METHOD, {VT_BSTR}, VT_I4},
      {L"Reserved", 2002, DISPATCH_METHOD, {VT_BSTR, VT_BSTR, VT_BSTR}, VT_EMPTY},
      {L"GetListeners", 2003, DISPATCH_METHOD, {}, static_cast<com::VarType>(com::VT_ARRAY | com::VT_VARIANT)},
      {L"KickIP", 2004, DISPATCH_METHOD, {VT_BSTR, VT_BOOL}, VT_BOOL},
      {L"GetProgramFolder", 2006, DISPATCH_METHOD, {}, VT_BSTR},
      {L"DeleteUser", 2007, DISPATCH_METHOD, {VT_BSTR}, VT_BOOL},
      {L"SetUserPassword", 2008, DISPATCH_METHOD, {VT_BSTR, VT_BSTR}, VT_BOOL},
      {L"EnableUser", 2009, DISPATCH_METHOD, {VT_BSTR, VT_BOOL}, VT_BOOL},
      {L"SendMessage", 2010, DISPATCH_METHOD, {VT_BSTR}, VT_EMPTY},
      {L"RefreshAccounts", 2011, DISPATCH_METHOD, {}, VT_EMPTY},
      {L"DDEPoke", 2012, DISPATCH_METHOD, {VT_BSTR, VT_BSTR, VT_BSTR, VT_BSTR}, VT_BOOL},
      {L"DDERequest", 2013, DISPATCH_METHOD, {VT_BSTR, VT_BSTR, VT_BSTR}, VT_BSTR},
      {L"SHA1", 2014, DISPATCH_METHOD, {VT_BSTR, VT_BOOL}, VT_BSTR},
      {L"MD5", 2015, DISPATCH_METHOD, {VT_BSTR, VT_BOOL}, VT_BSTR},
      {L"SendInformation", 2016, DISPATCH_METHOD, {VT_BSTR}, VT_EMPTY},
      {L"SendWarning", 2017, DISPATCH_METHOD, {VT_BSTR}, VT_EMPTY},
      {L"SendError", 2018, DISPATCH_METHOD, {VT_BSTR}, VT_EMPTY},
  };
  info.members.insert(info.members.end(), methods.begin(), methods.end());
  return info;
}

// The digest of the text's ANSI bytes: Base64 without padding, or the bytes read as ANSI text.
template <class Digest, size_t Length>
std::wstring TextDigest(const std::wstring& text, bool base64) {
  const std::string bytes = platform::text::ToAnsi(text);
  Digest digest;
  digest.Update(bytes.data(), static_cast<uint32_t>(bytes.size()));
  uint8_t out[Length] = {};
  // The two classes finish differently: CMD5 writes the digest from Final itself, while the other
  // needs Final and then GetHash. Another digest type must follow the second form.
  if constexpr (std::is_same_v<Digest, CMD5>) {
    digest.Final(out);
  } else {
    digest.Final();
    digest.GetHash(out);
  }
  // The explicit length keeps zero bytes inside the digest from ending the string early. In Base64
  // the 16 bytes of MD5 give 22 characters and the 20 of SHA-1 give 27.
  const std::string raw(reinterpret_cast<const char*>(out), Length);
  return base64 ? platform::tls::EncodeThumbprint(raw) : platform::text::FromAnsi(raw);
}

com::Variant Bool(bool v) { return com::Variant(v); }

}  // namespace

// The local static is built on the first call, once even with concurrent callers, and every object
// is constructed with this same description.
const com::ClassInfo& ServerClassInfo() {
  static const com::ClassInfo info = MakeServerClass();
  return info;
}

CFTPServerObject::CFTPServerObject() : com::Object(ServerClassInfo()) {}

CFTPServerObject::Ref CFTPServerObject::CreateSingleton() {
  return g_slot.CreateIfAbsent([] { return new CFTPServerObject(); });
}

// While the process is stopping no factory is passed, so a late caller gets whatever the slot
// holds and cannot bring a new object to life during shutdown.
CFTPServerObject::Ref CFTPServerObject::GetSingleton() {
  if (IsStopping()) return g_slot.Current();
  return g_slot.Get([] { return new CFTPServerObject(); });
}

void CFTPServerObject::ReleaseSingleton() { g_slot.Detach(); }

com::HRESULT CFTPServerObject::Invoke(const com::CallContext&, const MemberInfo& member, com::VariantArray& args,
                                      std::optional<com::Variant>& result) {
  // Held in a local for the whole call because `s` refers to the object behind it.
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  if (!server) return com::E_FAIL;
  CFTPServer& s = *server;
  if (member.kind == DISPATCH_PROPERTYGET) {
    com::Variant value;
    // The value goes to `result` only after success, so a failed read leaves the caller's result
    // untouched.
    if (!s.GetServerObjectProperty(member.dispid, CFTPServer::kDispatchPropertyGet, args, value)) return com::E_FAIL;
    result = std::move(value);
    return com::S_OK;
  }
  // The kind has to be tested before the id, as 2112 serves both reading and writing. A write sets
  // no result.
  if (member.kind == DISPATCH_PROPERTYPUT)
    return s.PutServerObjectProperty(member.dispid, CFTPServer::kDispatchPropertyPut, args) ? com::S_OK : com::E_FAIL;

  auto text = [&](size_t i) { return args.at(i).RawString(); };
  // Any nonzero integer counts as true, which covers the automation value -1 as well as 1.
  auto flag = [&](size_t i) { return args.at(i).RawInt() != 0; };
  // Made on first use: scripts may call before any SITE command has.
  CAccountsManager::Ref accounts = CAccountsManager::GetSingleton();
  switch (member.dispid) {
    case 2000: result = Bool(accounts->AddUser(text(0), text(1), text(2), text(3), flag(4))); break;
    case 2001: {
      uint32_t crc = 0;
      // Failure is reported as an error code because every 32-bit value is a possible CRC, leaving
      // none to signal it.
      if (!s.CalculateFileCRC32(text(0), crc, 0, 0)) return com::E_FAIL;
      // The unsigned CRC is handed over as a signed integer with the same bits: 0xCBF43926 reaches
      // the script as -873187034.
      result = com::Variant::I4(static_cast<int32_t>(crc));
      break;
    }
    case 2002: break;
    case 2003: result = com::Variant(s.GetListenerSlots()); break;
    // The script receives only the boolean; the outcome text is dropped here.
    case 2004: {
      std::wstring outcome;
      result = Bool(s.KickIP(text(0), flag(1), outcome));
      break;
    }
    case 2006: result = com::Variant(s.GetProgramFolder()); break;
    case 2007: result = Bool(accounts->DelUser(text(0))); break;
    case 2008: result = Bool(accounts->SetUserPassword(text(0), text(1))); break;
    case 2009: result = Bool(accounts->EnableUserAccount(text(0), flag(1))); break;
    // The ids 2010, 2016, 2017 and 2018 make the same call and differ only in the first argument,
    // 3 to 6.
    case 2010: s.SendServerMessage(3, {}, 0, text(0)); break;
    case 2011: s.RefreshAccounts(); break;
    case 2012: result = Bool(DDEPoke(text(0), text(1), text(2), text(3))); break;
    case 2013: result = com::Variant(DDERequest(text(0), text(1), text(2))); break;
    case 2014: result = com::Variant(TextDigest<CSHA1, CSHA1::kDigestLength>(text(0), flag(1))); break;
    case 2015: result = com::Variant(TextDigest<CMD5, CMD5::kDigestLength>(text(0), flag(1))); break;
    case 2016: s.SendServerMessage(4, {}, 0, text(0)); break;
    case 2017: s.SendServerMessage(5, {}, 0, text(0)); break;
    case 2018: s.SendServerMessage(6, {}, 0, text(0)); break;
    default: return com::E_FAIL;
  }
  return com::S_OK;
}

// Returns one element per listener entry, in the map's order, built under the listener lock. An
// entry without a record yields an empty variant instead of being skipped, so positions still
// match the entries.
com::VariantArray CFTPServer::GetListenerSlots() {
  CLockResource lock(m_ListenerLock);
  com::VariantArray slots;
  // `%d` reads an int from the variable arguments, so the port is converted explicitly; port 21
  // makes the text end in ":21".
  for (const auto& [key, record] : m_Listeners)
    slots.push_back(record ? com::Variant(platform::text::Format(L"%s:%d", key.address.c_str(), int{key.port}))
                           : com::Variant());
  return slots;
}

}  // namespace halyard
