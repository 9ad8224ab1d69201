#pragma once
// CCertificateHelper: lists the certificates of one certificate store, each named by its hash ID
// (the Base64 text of its SHA-1 thumbprint that the FTP service finds its certificate by), so
// that a tool can offer a choice of server certificate. It never changes a certificate.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/type_table.h"

namespace bowsprit {

struct CertificateEntry {
  std::string thumbprint;  // the 20 bytes of the SHA-1 digest
  std::wstring name;       // the simple display name, may be empty
};

class CCertificateHelper : public platform::com::Object {
 public:
  explicit CCertificateHelper(const platform::com::ClassInfo& info) : platform::com::Object(info) {}

  // Replaces the list by the certificates of the store of that name; true when the store could
  // be opened and holds at least one certificate. Only a plain name of an existing store is
  // opened, and only for reading: anything else answers false, as a missing store does.
  bool Open(const std::wstring& storeName);
  std::vector<std::wstring> GetHashIDs() const;
  std::wstring GetCertificateName(const std::wstring& hashID) const;

  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;

  // The longest display name kept; a certificate with a longer one is left out.
  static constexpr std::size_t kMaxNameLength = 1021;

 private:
  std::map<std::wstring, CertificateEntry> m_entries;  // by hash ID, compared exactly
};

// The members of ICertificateHelper, in their order.
std::vector<platform::com::MemberInfo> CertificateHelperMembers();

}  // namespace bowsprit
