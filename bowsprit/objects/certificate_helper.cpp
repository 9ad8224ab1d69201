/*
 * Loads the certificates of one named store into a map keyed by hash ID and answers the list and
 * name queries from that map. Open is the step that fills the map, so both queries give empty
 * answers until it has run, and afterwards they reflect the store as it was at that moment. Invoke
 * only unpacks the arguments and wraps the results.
 */
#include "bowsprit/objects/certificate_helper.h"

#include <memory>

#include "bowsprit/objects/binding.h"
#include "bowsprit/objects/live_server_data.h"
#include "platform/text/encoding.h"
#include "platform/tls/tls.h"

namespace bowsprit {

namespace com = platform::com;
namespace tls = platform::tls;

namespace {

enum : com::DISPID { kGetHashIDs = 1, kGetCertificateName = 2, kOpen = 3 };

// A store is one folder of the certificate store: a name that could reach any other folder is
// not a store name.
bool IsPlainStoreName(const std::wstring& name) {
  // A wstring can carry a null inside it, where a C-style path would end early, so that is refused
  // like a slash: "a/b" fails, "a.b" passes.
  return !name.empty() && name != L"." && name != L".." && name.find(L'/') == std::wstring::npos &&
         name.find(L'\0') == std::wstring::npos;
}

}  // namespace

bool CCertificateHelper::Open(const std::wstring& storeName) {
  // Cleared before the checks, so a failed Open leaves an empty list and not the previous store's.
  m_entries.clear();
  if (!IsPlainStoreName(storeName)) return false;
  std::vector<std::shared_ptr<tls::Certificate>> certificates;
  if (!tls::Certificate::LoadStore(platform::text::ToUtf8(storeName), certificates)) return false;
  for (const auto& certificate : certificates) {
    std::wstring name = certificate->SimpleDisplayName();
    // A name of 1021 characters is kept, one of 1022 drops the whole certificate.
    if (name.size() > kMaxNameLength) continue;
    std::string thumbprint = certificate->Sha1();
    if (thumbprint.empty()) continue;
    std::wstring id = tls::EncodeThumbprint(thumbprint);
    // The ID is encoded before the thumbprint is moved away. Two copies of one certificate share
    // an ID, so they end as one entry with the later name.
    m_entries[std::move(id)] = CertificateEntry{std::move(thumbprint), std::move(name)};
  }
  // Judged by what was loaded, not by what was kept: a store whose certificates were all skipped
  // answers true with an empty list.
  return !certificates.empty();
}

std::vector<std::wstring> CCertificateHelper::GetHashIDs() const {
  std::vector<std::wstring> ids;
  ids.reserve(m_entries.size());
  // The map's order applies: ascending by ID text, not the order in the store.
  for (const auto& [id, entry] : m_entries) ids.push_back(id);
  return ids;
}

std::wstring CCertificateHelper::GetCertificateName(const std::wstring& hashID) const {
  auto it = m_entries.find(hashID);
  return it == m_entries.end() ? std::wstring() : it->second.name;
}

com::HRESULT CCertificateHelper::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& args,
                                        std::optional<com::Variant>& result) {
  switch (member.dispid) {
    case kGetHashIDs: result = TextArray(GetHashIDs()); return com::S_OK;
    case kGetCertificateName: result = com::Variant(GetCertificateName(args.at(0).ToString())); return com::S_OK;
    case kOpen: result = com::Variant(Open(args.at(0).ToString())); return com::S_OK;
    default: return com::DISP_E_MEMBERNOTFOUND;
  }
}

std::vector<com::MemberInfo> CertificateHelperMembers() {
  const auto anyone = com::CallerRule::Anyone;
  return {
      {L"GetHashIDs", kGetHashIDs, com::DISPATCH_METHOD, {}, com::VT_VARIANT, anyone},
      {L"GetCertificateName", kGetCertificateName, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_BSTR, anyone},
      {L"Open", kOpen, com::DISPATCH_METHOD, {com::VT_BSTR}, com::VT_BOOL, anyone},
  };
}

}  // namespace bowsprit
