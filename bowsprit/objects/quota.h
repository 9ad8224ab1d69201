#pragma once
// CQuota and CRatio: the quota settings (a QUOTAS row) and the ratio settings (a RATIOS row) of one
// account or group, reached through InternalQuotaID in QuotaRegistry and InternalRatioID in
// RatioRegistry. What they change reaches the database when the owner saves.
#include <vector>

#include "bowsprit/data/database_quota.h"
#include "bowsprit/objects/binding.h"

namespace bowsprit {

class CQuota : public CTableBoundObject<CDatabaseQuota> {
 public:
  explicit CQuota(const platform::com::ClassInfo& info);
  // The members of IQuota in DISPID order.
  static std::vector<platform::com::MemberInfo> Members();
};

class CRatio : public CTableBoundObject<CDatabaseRatio> {
 public:
  explicit CRatio(const platform::com::ClassInfo& info);
  // The members of IRatio in DISPID order.
  static std::vector<platform::com::MemberInfo> Members();
};

}  // namespace bowsprit
