// The interfaces of the account, group and member-account classes as the class table publishes
// them: every entry in DISPID order, a property's get before its put, and the entries each
// interface has.
#include <gtest/gtest.h>

#include "bowsprit/module/class_table.h"

namespace com = platform::com;

namespace {

TEST(AccountObjects, InterfacesInDispidOrder) {
  const struct {
    const wchar_t* progId;
    std::size_t entries;
    com::DISPID last;
  } cases[] = {
      {L"Bowsprit.User", 152, 88},
      {L"Bowsprit.Group", 120, 81},
      {L"Bowsprit.GroupUser", 31, 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.progId, c.progId + wcslen(c.progId)));
    const com::ClassInfo* info = bowsprit::ClassTable().ByProgId(c.progId);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->members.size(), c.entries);
    EXPECT_EQ(info->members.back().dispid, c.last);
    for (std::size_t i = 1; i < info->members.size(); ++i) {
      const com::MemberInfo& before = info->members[i - 1];
      const com::MemberInfo& after = info->members[i];
      ASSERT_LE(before.dispid, after.dispid) << i;
      if (before.dispid == after.dispid) {
        EXPECT_EQ(before.kind, com::DISPATCH_PROPERTYGET) << i;
        EXPECT_EQ(after.kind, com::DISPATCH_PROPERTYPUT) << i;
        EXPECT_EQ(after.args, std::vector<com::VarType>{before.result}) << i;
      }
    }
  }
  // The event interface of the account class has no members.
  EXPECT_TRUE(bowsprit::ClassTable().ByProgId(L"Bowsprit.User")->events.empty());
  EXPECT_EQ(bowsprit::ClassTable().ByProgId(L"Bowsprit.User")->sourceIid, L"{AE8D9C7B-23BE-4E7B-8972-93FB145E3EF3}");
}

}  // namespace
