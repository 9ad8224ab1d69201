#pragma once
// The objects of the server-settings record's three lists, each reached through its InternalID:
// CServerExclusions (the IP exclusions, ServerExclusionsRegistry), CServerRestrictions (the domain
// and IP restrictions, ServerRestrictionsRegistry) and CServerInterfaces (the listening
// interfaces, ServerInterfacesRegistry, bound by InternalInterfacesID). What they change reaches
// the database when the server settings are saved.
#include <vector>

#include "bowsprit/data/database_server_lists.h"
#include "bowsprit/objects/binding.h"

namespace bowsprit {

class CServerExclusions : public CTableBoundObject<CDatabaseIPMasks> {
 public:
  explicit CServerExclusions(const platform::com::ClassInfo& info);
  // The members of IServerExclusions in DISPID order.
  static std::vector<platform::com::MemberInfo> Members();
};

class CServerRestrictions : public CTableBoundObject<CDatabaseIPMasks> {
 public:
  explicit CServerRestrictions(const platform::com::ClassInfo& info);
  // The members of IServerRestrictions in DISPID order.
  static std::vector<platform::com::MemberInfo> Members();
};

class CServerInterfaces : public CTableBoundObject<CDatabaseInterfaces> {
 public:
  explicit CServerInterfaces(const platform::com::ClassInfo& info);
  // The members of IServerInterfaces in DISPID order.
  static std::vector<platform::com::MemberInfo> Members();
};

}  // namespace bowsprit
