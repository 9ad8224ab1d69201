#pragma once
// CServerScripts: the scripts known to the FTP service, with each script's enabled flag and start
// type. Each object owns its own copy of the script list, read from the database when the object
// is made and written back by SaveChanges.
#include <memory>
#include <vector>

#include "bowsprit/data/database_scripts.h"
#include "bowsprit/objects/binding.h"

namespace bowsprit {

class CServerScripts : public platform::com::Object {
 public:
  // Reads the list; an object whose database cannot be read still comes up, with the scripts
  // read before the failure (possibly none).
  explicit CServerScripts(const platform::com::ClassInfo& info);

  // The members of IServerScripts in DISPID order.
  static std::vector<platform::com::MemberInfo> Members();

  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;

 private:
  std::unique_ptr<CDatabaseScripts> m_record;
};

}  // namespace bowsprit
