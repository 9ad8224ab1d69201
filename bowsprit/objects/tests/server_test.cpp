/*
 * Pins the published member table of Bowsprit.Server and the caller rule of its members. The first
 * test finds the class by ProgID and samples positions, DISPIDs and kinds, then the single event.
 * The second walks ServerMembers() and compares each rule with a fixed set of names, so a change
 * to the table usually needs a change here as well.
 */
#include "bowsprit/objects/server.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bowsprit/module/class_table.h"

namespace {

namespace com = platform::com;

TEST(BowspritServerTable, MembersInTheirOrderWithTheirDispids) {
  const com::ClassInfo* info = bowsprit::ClassTable().ByProgId(L"Bowsprit.Server");
  ASSERT_NE(info, nullptr);
  // Ends the test on another size, so that the fixed indexes below, up to 68, fall inside the
  // table.
  ASSERT_EQ(info->members.size(), 69u);
  // First, a few in the middle and last, by position.
  struct Case {
    std::size_t index;
    const wchar_t* name;
    com::DISPID dispid;
    com::InvokeKind kind;
  } cases[] = {
      {0, L"IsOnline", 1, com::DISPATCH_PROPERTYGET},
      {11, L"ConnectedUsers", 13, com::DISPATCH_PROPERTYGET},
      {13, L"StartServiceW", 17, com::DISPATCH_METHOD},
      {19, L"AddClient", 24, com::DISPATCH_METHOD},
      {36, L"GetClient", 43, com::DISPATCH_PROPERTYGET},
      {55, L"ReloadServerSettings", 62, com::DISPATCH_METHOD},
      {68, L"PeakUploadBandwidth", 75, com::DISPATCH_PROPERTYGET},
  };
  for (const auto& c : cases) {
    // Position and DISPID are separate numbers: index 11 holds DISPID 13 and index 68 holds 75, so
    // one can't be worked out from the other.
    const com::MemberInfo& m = info->members.at(c.index);
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.dispid, c.dispid);
    EXPECT_EQ(m.kind, c.kind);
  }
  // No DISPID serves two members.
  std::set<com::DISPID> seen;
  for (const auto& m : info->members) EXPECT_TRUE(seen.insert(m.dispid).second) << m.dispid;

  ASSERT_EQ(info->events.size(), 1u);
  EXPECT_EQ(info->events[0].name, L"OnServerLogEntry");
  EXPECT_EQ(info->events[0].dispid, 1);
  EXPECT_EQ(info->events[0].args, std::vector<com::VarType>{com::VT_BSTR});
}

TEST(BowspritServerTable, OnlyTheFeedMembersAreKeptToTheService) {
  const std::set<std::wstring> feed = {L"AddServerLog",
                                       L"AddClient",
                                       L"DelClient",
                                       L"SetClientFolder",
                                       L"SetClientActivity",
                                       L"SetClientTransferStats",
                                       L"Reset",
                                       L"AddClientDownloadHistory",
                                       L"AddClientUploadHistory",
                                       L"AddClientLog",
                                       L"Internal_AddIPBan",
                                       L"Internal_RemoveIPBan"};
  // Works both ways: a listed name without the Feed rule fails, and so does an unlisted name that
  // has it.
  for (const auto& m : bowsprit::ServerMembers())
    EXPECT_EQ(m.rule == com::CallerRule::Feed, feed.count(m.name) == 1) << std::string(m.name.begin(), m.name.end());
}

}  // namespace
