// The "Server" object of scripts on a seeded server: its properties, account operations,
// checksums and digests by DISPID through the type table's dispatch.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "halyard/accounts/tests/seeded_server.h"
#include "halyard/server/server_object.h"

namespace halyard {
namespace {

namespace com = platform::com;

// Calls a CFTPServerObject by DISPID through com::DispatchCall and checks both what comes back and
// what really changed. Call hands over the bare HRESULT for tests that expect a failure, while
// Answer builds on it, expects S_OK and unwraps the result. Account changes are confirmed by
// reading the ACCOUNTS table with a separate query, and property changes by asking the fixture's
// server. Object and fixture are built anew for each test, so no test depends on what another left
// behind.
class ServerObjectTest : public testing_support::SeededServerTest {
 protected:
  com::HRESULT Call(com::DISPID dispid, com::VariantArray args, std::optional<com::Variant>& result,
                    com::InvokeKind kind = com::DISPATCH_METHOD) {
    return com::DispatchCall(object, {}, dispid, kind, std::move(args), result);
  }
  // A call that leaves no result yields an empty Variant here, and a failed HRESULT is reported
  // without stopping the test.
  com::Variant Answer(com::DISPID dispid, com::VariantArray args) {
    std::optional<com::Variant> result;
    EXPECT_EQ(Call(dispid, std::move(args), result), com::S_OK) << dispid;
    return result.value_or(com::Variant());
  }
  // Both names are pasted into the SQL text, so pass plain literals without quotes. No matching
  // row gives an empty Variant, which is how a deleted account shows.
  com::Variant Column(const std::wstring& column, const std::wstring& name) {
    platform::db::Recordset rs =
        db.Connection().Execute(L"SELECT " + column + L" FROM ACCOUNTS WHERE NAME = '" + name + L"'");
    if (!rs.IsOpen() || rs.IsEOF()) return {};
    return rs.GetValue(0L);
  }

  CFTPServerObject object;
};

TEST_F(ServerObjectTest, AccountOperationsChangeTheDatabase) {
  Account(L"carol", L"old");
  // Setting the flag to false and then to true forces at least one real change, whatever value the
  // account started with.
  EXPECT_EQ(Answer(2009, {com::Variant(L"carol"), com::Variant(false)}), com::Variant(true));
  EXPECT_FALSE(Column(L"ACCOUNT_ENABLED", L"carol").ToBool());
  EXPECT_EQ(Answer(2009, {com::Variant(L"carol"), com::Variant(true)}), com::Variant(true));
  EXPECT_TRUE(Column(L"ACCOUNT_ENABLED", L"carol").ToBool());
  EXPECT_EQ(Answer(2008, {com::Variant(L"carol"), com::Variant(L"new")}), com::Variant(true));
  EXPECT_EQ(Column(L"PASSWORD", L"carol").ToString(), L"new");
  // An unknown account is no dispatch error: the call still returns S_OK and the result is false.
  EXPECT_EQ(Answer(2008, {com::Variant(L"nobody"), com::Variant(L"x")}), com::Variant(false));
  EXPECT_EQ(Answer(2007, {com::Variant(L"carol")}), com::Variant(true));
  EXPECT_TRUE(Column(L"ID", L"carol").IsEmpty());
  EXPECT_EQ(Answer(2007, {com::Variant(L"carol")}), com::Variant(false));
}

TEST_F(ServerObjectTest, ChecksumsAndDigests) {
  const std::string path = db.Folder() + "/digits.txt";
  // The temporary stream closes at the end of this statement, so the digits are on disk before the
  // checksum reads them.
  std::ofstream(path) << "123456789";
  EXPECT_EQ(Answer(2001, {com::Variant(platform::text::FromUtf8(path))}),
            com::Variant::I4(static_cast<int32_t>(0xCBF43926u)));
  std::optional<com::Variant> result;
  // An unreadable file fails the call itself, hence Call rather than Answer.
  EXPECT_EQ(Call(2001, {com::Variant(platform::text::FromUtf8(path + ".missing"))}, result), com::E_FAIL);
  // "abc": the digests of the standards' examples, in Base64 without padding.
  EXPECT_EQ(Answer(2014, {com::Variant(L"abc"), com::Variant(true)}), com::Variant(L"qZk+NkcGgWq6PiVxeFDCbJzQ2J0"));
  EXPECT_EQ(Answer(2015, {com::Variant(L"abc"), com::Variant(true)}), com::Variant(L"kAFQmDzST7DWlj99KOF/cg"));
  // Without Base64 the same digest has 16 characters instead of 22.
  EXPECT_EQ(Answer(2015, {com::Variant(L"abc"), com::Variant(false)}).ToString().size(), 16u);
  EXPECT_EQ(Call(2005, {}, result), com::DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Answer(2006, {}), com::Variant(server->GetProgramFolder()));
  EXPECT_EQ(Answer(2003, {}).Type(), com::VT_ARRAY | com::VT_VARIANT);
}

TEST_F(ServerObjectTest, PropertiesShowTheServerWithItsPasswordsMasked) {
  std::optional<com::Variant> result;
  EXPECT_EQ(Call(2112, {}, result, com::DISPATCH_PROPERTYGET), com::S_OK);
  EXPECT_EQ(result, com::Variant(L"Orvik FTP Server"));
  EXPECT_EQ(Call(2112, {com::Variant(L"Harbour")}, result, com::DISPATCH_PROPERTYPUT), com::S_OK);
  EXPECT_EQ(server->GetServerName(), L"Harbour");
  EXPECT_EQ(Call(2100, {com::Variant(1)}, result, com::DISPATCH_PROPERTYPUT), com::DISP_E_MEMBERNOTFOUND);
  const std::wstring kept = server->Config().connectionString;
  server->Config().connectionString = L"Provider=SQLOLEDB; Data Source=db; User ID=sa; Password=hunter2";
  // Emptied so that has_value below can only be true if this read stored something.
  result.reset();
  EXPECT_EQ(Call(2114, {}, result, com::DISPATCH_PROPERTYGET), com::S_OK);
  // Restored before the ASSERT, which would leave the test early and keep the sample string in the
  // configuration.
  server->Config().connectionString = kept;
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->ToString().find(L"hunter2"), std::wstring::npos) << platform::text::ToUtf8(result->ToString());
  EXPECT_NE(result->ToString().find(L"User ID=sa"), std::wstring::npos);
}

}  // namespace
}  // namespace halyard
