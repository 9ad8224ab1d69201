/*
 * Checks the client object, which shows one session of the live server data chosen by its client
 * ID. Sessions are added to the shared data directly, the object is pointed at one of them, and
 * its members are read by name through the type table. The tests tell apart three outcomes: a
 * value with S_OK, an empty value with S_FALSE, and S_OK with nothing written.
 */
#include "bowsprit/objects/client_object.h"

#include <gtest/gtest.h>

#include "bowsprit/module/class_table.h"
#include "bowsprit/objects/live_server_data.h"

namespace com = platform::com;

namespace {

class ClientObjectTest : public ::testing::Test {
 protected:
  // The live data outlives each test, so it is reset before and after; a leftover session could
  // otherwise answer for an ID.
  void SetUp() override {
    bowsprit::CClient::DeclareClass(*bowsprit::ClassTable().ByProgId(L"Bowsprit.Client"));
    bowsprit::GetLiveServerData().Reset();
  }
  void TearDown() override { bowsprit::GetLiveServerData().Reset(); }

  com::HRESULT Get(bowsprit::CClient& client, const wchar_t* name, std::optional<com::Variant>& result,
                   com::InvokeKind kind = com::DISPATCH_PROPERTYGET) {
    // Clearing first keeps a value from an earlier call from passing as this one's, which the
    // checks for an unwritten result depend on.
    result.reset();
    return com::DispatchCall(client, com::CallContext{}, name, kind, {}, result);
  }
};

TEST_F(ClientObjectTest, FreshObjectShowsNoSession) {
  bowsprit::CClient client(*bowsprit::ClassTable().ByProgId(L"Bowsprit.Client"));
  std::optional<com::Variant> r;
  // The ID is the exception without a session: it answers S_OK with -1, while the properties below
  // answer S_FALSE.
  ASSERT_EQ(Get(client, L"ClientID", r), com::S_OK);
  EXPECT_EQ(*r, com::Variant(-1));
  struct Case {
    const wchar_t* name;
    com::Variant empty;
  } cases[] = {
      {L"Profilename", com::Variant(L"")},     {L"LocalIP", com::Variant(L"")},
      {L"RemoteIP", com::Variant(L"")},        {L"Activity", com::Variant(L"")},
      {L"CurrentFolder", com::Variant(L"")},   {L"LoginDate", com::Variant::Date(0.0)},
      {L"KBDownloaded", com::Variant(0)},      {L"KBUploaded", com::Variant(0)},
      {L"PeakDownloadSpeed", com::Variant(0)}, {L"PeakUploadSpeed", com::Variant(0)},
      {L"FilesDownloaded", com::Variant(0)},   {L"FilesUploaded", com::Variant(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(client, c.name, r), com::S_FALSE) << c.name;
    // S_FALSE still comes with a value, of the type the property has when a session exists.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.empty) << c.name;
  }
  // The list methods do the reverse: they succeed but leave the result unwritten.
  for (const wchar_t* list : {L"GetDownloadHistory", L"GetUploadHistory", L"GetClientLogs"}) {
    EXPECT_EQ(Get(client, list, r, com::DISPATCH_METHOD), com::S_OK) << list;
    EXPECT_FALSE(r) << list;
  }
}

TEST_F(ClientObjectTest, InstanceIsSharedAndShowsTheSessionItPointsAt) {
  auto& data = bowsprit::GetLiveServerData();
  data.AddClient(5, L"five", L"127.0.0.1", L"127.0.0.5", 45000.25);
  // Login times are COM dates, counted in days with the time as the fraction, so 45001.5 is noon.
  data.AddClient(7, L"seven", L"127.0.0.1", L"127.0.0.7", 45001.5);
  data.WithClient(7, [](bowsprit::CClientInfo* c) {
    c->Activity = L"RETR big.bin";
    c->FilesUploaded = 3;
    // More lines than the log returns: of 250 the last 150 come back, so the first is number 250 -
    // 150 + 1 = 101.
    for (int i = 1; i <= 250; ++i) c->AddClientLog(L"l" + std::to_wstring(i));
    c->AddUploadHistory(L"up");
  });
  auto first = bowsprit::CClient::Instance();
  first->SetClientID(5);
  auto second = bowsprit::CClient::Instance();
  // Setting the ID through the second pointer also moves the first, since both are one object; the
  // reads below go through the first to show it.
  second->SetClientID(7);
  ASSERT_EQ(first, second);
  std::optional<com::Variant> r;
  ASSERT_EQ(Get(*first, L"Profilename", r), com::S_OK);
  EXPECT_EQ(r->ToString(), L"seven");
  ASSERT_EQ(Get(*first, L"Activity", r), com::S_OK);
  EXPECT_EQ(r->ToString(), L"RETR big.bin");
  ASSERT_EQ(Get(*first, L"RemoteIP", r), com::S_OK);
  EXPECT_EQ(r->ToString(), L"127.0.0.7");
  ASSERT_EQ(Get(*first, L"LoginDate", r), com::S_OK);
  EXPECT_EQ(*r, com::Variant::Date(45001.5));
  ASSERT_EQ(Get(*first, L"FilesUploaded", r), com::S_OK);
  EXPECT_EQ(*r, com::Variant(3));
  ASSERT_EQ(Get(*first, L"GetClientLogs", r, com::DISPATCH_METHOD), com::S_OK);
  ASSERT_EQ(com::ArrayCount(*r), 150u);
  EXPECT_EQ(com::ArrayElement(*r, 0), com::Variant(L"l101"));
  EXPECT_EQ(com::ArrayElement(*r, 149), com::Variant(L"l250"));
  ASSERT_EQ(Get(*first, L"GetUploadHistory", r, com::DISPATCH_METHOD), com::S_OK);
  EXPECT_EQ(*r, com::MakeArray({com::Variant(L"up")}));
  ASSERT_EQ(Get(*first, L"GetDownloadHistory", r, com::DISPATCH_METHOD), com::S_OK);
  // A session without downloads gives an empty array, unlike the unwritten result when there is no
  // session.
  EXPECT_EQ(*r, com::MakeArray({}));

  // Once the session ends the object answers as for no session.
  data.DelClient(7);
  // The object's ID was not changed; only the session behind it is gone, so each read must look
  // the session up again.
  EXPECT_EQ(Get(*first, L"Profilename", r), com::S_FALSE);
  EXPECT_EQ(Get(*first, L"GetUploadHistory", r, com::DISPATCH_METHOD), com::S_OK);
  EXPECT_FALSE(r);
}

}  // namespace
