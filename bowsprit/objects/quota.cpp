/*
 * Publishes two groups of settings to COM callers through tables that pair a property name and
 * DISPID with the getter and setter of the record class. Constructor and Members of each class
 * take the same table, so the declared members and the served ones agree. The ID property picks
 * the record from the registry handed to the base class.
 */
#include "bowsprit/objects/quota.h"

namespace bowsprit {

namespace com = platform::com;

namespace {

// Each ID sits on a DISPID that its own table leaves free: the quota rows use 1 to 4 and 6, the
// ratio rows 1 to 5. A new row must keep clear of it.
constexpr com::DISPID kInternalQuotaID = 5;
constexpr com::DISPID kInternalRatioID = 6;

using Q = CDatabaseQuota;
using R = CDatabaseRatio;

const PropertyTable<Q>& QuotaProperties() {
  static const PropertyTable<Q> table = {
      BoolProperty<Q>(L"Enable", 1, &Q::GetEnableQuota, &Q::SetEnableQuota),
      LongProperty<Q>(L"Type", 2, &Q::GetQuotaType, &Q::SetQuotaType),
      LongProperty<Q>(L"CurrentQuota", 3, &Q::GetCurrentQuota, &Q::SetCurrentQuota),
      LongProperty<Q>(L"MaximumQuota", 4, &Q::GetMaxQuota, &Q::SetMaxQuota),
      BoolProperty<Q>(L"ShowQuotaUpdates", 6, &Q::GetShowQuotaUpdates, &Q::SetShowQuotaUpdates),
  };
  return table;
}

const PropertyTable<R>& RatioProperties() {
  static const PropertyTable<R> table = {
      BoolProperty<R>(L"Enable", 1, &R::GetEnableRatio, &R::SetEnableRatio),
      LongProperty<R>(L"Credits", 2, &R::GetRatioCredit, &R::SetRatioCredit),
      LongProperty<R>(L"DownloadRatio", 3, &R::GetDownloadRatio, &R::SetDownloadRatio),
      LongProperty<R>(L"UploadRatio", 4, &R::GetUploadRatio, &R::SetUploadRatio),
      LongProperty<R>(L"Type", 5, &R::GetRatioCreditType, &R::SetRatioCreditType),
  };
  return table;
}

}  // namespace

CQuota::CQuota(const com::ClassInfo& info)
    : CTableBoundObject(info, kInternalQuotaID, QuotaRegistry(), QuotaProperties(), NoMethods<Q>()) {}

std::vector<com::MemberInfo> CQuota::Members() {
  return BoundMembers(QuotaProperties(), NoMethods<Q>(), L"InternalQuotaID", kInternalQuotaID);
}

CRatio::CRatio(const com::ClassInfo& info)
    : CTableBoundObject(info, kInternalRatioID, RatioRegistry(), RatioProperties(), NoMethods<R>()) {}

std::vector<com::MemberInfo> CRatio::Members() {
  return BoundMembers(RatioProperties(), NoMethods<R>(), L"InternalRatioID", kInternalRatioID);
}

}  // namespace bowsprit
