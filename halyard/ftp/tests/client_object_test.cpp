// The "Client" object of scripts against a live control session on loopback: its properties and
// methods by DISPID through the type table's dispatch.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/client_object.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/tests/loopback_session.h"

using namespace halyard;
namespace com = platform::com;

namespace {

// Fixture that puts a client object on top of a live loopback session. The tests change session
// fields directly or through the object, and read what reaches the client on fd_.
class ClientObjectTest : public test_support::LoopbackSessionTest {
 protected:
  // Has to run first in each test: it fills session_, fd_ and client_. The greeting is read here
  // so that the next Line call returns the reply under test.
  void Open() {
    fd_ = Connect(&session_);
    ASSERT_EQ(Line(fd_), "220 Orvik FTP Server. Service Ready\r\n");
    client_ = std::make_shared<CFTPClientObject>(*session_);
  }

  // The one way into the object: every property and method call below goes through DispatchCall,
  // so the type table's checks of kind and argument count are exercised too. The result stays
  // empty when a member returns nothing.
  com::HRESULT Call(com::DISPID dispid, com::InvokeKind kind, com::VariantArray args,
                    std::optional<com::Variant>& result) {
    return com::DispatchCall(*client_, {}, dispid, kind, std::move(args), result);
  }
  // A failed call is reported with its DISPID and yields an empty Variant, so a loop over many
  // properties carries on to the next one.
  com::Variant Get(com::DISPID dispid) {
    std::optional<com::Variant> result;
    EXPECT_EQ(Call(dispid, com::DISPATCH_PROPERTYGET, {}, result), com::S_OK) << dispid;
    return result.value_or(com::Variant());
  }
  // Returns the HRESULT instead of checking it, because the refusal of a read-only property is
  // also an expected outcome.
  com::HRESULT Put(com::DISPID dispid, com::Variant value) {
    std::optional<com::Variant> result;
    return Call(dispid, com::DISPATCH_PROPERTYPUT, {std::move(value)}, result);
  }
  com::HRESULT Method(com::DISPID dispid, com::VariantArray args, std::optional<com::Variant>& result) {
    return Call(dispid, com::DISPATCH_METHOD, std::move(args), result);
  }

  CFTPProtocol* session_ = nullptr;
  int fd_ = -1;
  std::shared_ptr<CFTPClientObject> client_;
};

// The counters get different values, 11 to 16, so that a DISPID wired to the wrong field shows up
// as a wrong number.
TEST_F(ClientObjectTest, PropertiesReadTheSessionAndItsAccount) {
  Open();
  CFTPUser* user = session_->GetUser();
  ASSERT_NE(user, nullptr);
  user->SetAccountName(L"alice");
  user->PASSWORD = L"stored-secret";
  user->PROFILE_NAME = L"Alice A.";
  user->MAX_QUOTA = 2048;
  // 2^32 + 7 has only 7 in its low 32 bits, which is what DISPID 504 is expected to return.
  user->m_diskUsageKB = (int64_t{1} << 32) + 7;  // the low 32 bits are shown
  session_->m_nKBDownloaded = 11;
  session_->m_nKBUploaded = 12;
  session_->m_nFilesUploaded = 13;
  session_->m_nFilesDownloaded = 14;
  session_->m_nMaxUploadRate = 15;
  session_->m_nMaxDownloadRate = 16;
  // The fraction .5 of an automation date is noon; the property has to keep it and not only the
  // whole day.
  session_->m_dtConnected.date = 46000.5;
  session_->m_strClientName = L"tool 1.0";
  session_->m_strUserName = L"alice";
  session_->m_strPassword = L"typed";
  struct Case {
    com::DISPID dispid;
    com::Variant expected;
  } const cases[] = {
      {500, com::Variant(L"alice")},
      {501, com::Variant(L"")},  // the stored password is never handed out
      {502, com::Variant(L"127.0.0.1")},
      {503, com::Variant(L"127.0.0.1")},
      {504, com::Variant::I4(7)},
      {505, com::Variant::I4(2048)},
      {506, com::Variant::I4(11)},
      {507, com::Variant::I4(12)},
      {508, com::Variant::I4(13)},
      {509, com::Variant::I4(14)},
      {511, com::Variant::I4(15)},
      {512, com::Variant::I4(16)},
      {513, com::Variant(false)},
      {515, com::Variant::Date(46000.5)},
      {516, com::Variant(L"tool 1.0")},
      {517, com::Variant(L"Alice A.")},
      // A plain connection: no TLS figures.
      {518, com::Variant(L"")},
      {519, com::Variant(L"")},
      {520, com::Variant(L"")},
      {521, com::Variant(L"")},
      {522, com::Variant::I4(0)},
      {523, com::Variant::I4(0)},
      {524, com::Variant::I4(0)},
      {525, com::Variant(false)},
      {526, com::Variant(L"alice")},
      {527, com::Variant(L"typed")},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(c.dispid), c.expected) << c.dispid;
  // The test sets no value for these two, so only their type is checked.
  EXPECT_EQ(Get(528).Type(), com::VT_BSTR);
  EXPECT_EQ(Get(510).Type(), com::VT_BSTR);
  // 514 is a method, and no property lies outside the table.
  std::optional<com::Variant> result;
  EXPECT_EQ(Call(514, com::DISPATCH_PROPERTYGET, {}, result), com::DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(529, com::DISPATCH_PROPERTYGET, {}, result), com::DISP_E_MEMBERNOTFOUND);
}

// Values are converted to the type of the field: the text "300" becomes the number 300, the number
// 1 becomes true and 42 becomes the text "42".
TEST_F(ClientObjectTest, PutsChangeTheSessionAndReadOnlyPropertiesRefuse) {
  Open();
  CFTPUser* user = session_->GetUser();
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(Put(504, com::Variant(-1)), com::S_OK);
  EXPECT_EQ(user->m_diskUsageKB, -1);  // widened with its sign
  EXPECT_EQ(Get(504), com::Variant::I4(-1));
  EXPECT_EQ(Put(505, com::Variant(L"300")), com::S_OK);
  EXPECT_EQ(user->MAX_QUOTA, 300);
  EXPECT_EQ(Put(506, com::Variant(-2)), com::S_OK);
  EXPECT_EQ(session_->m_nKBDownloaded, -2);
  EXPECT_EQ(Put(509, com::Variant(5)), com::S_OK);
  EXPECT_EQ(session_->m_nFilesDownloaded, 5);
  EXPECT_EQ(Put(513, com::Variant(1)), com::S_OK);
  EXPECT_TRUE(session_->m_bTransferOption);
  EXPECT_EQ(Put(526, com::Variant(42)), com::S_OK);
  EXPECT_EQ(session_->m_strUserName, L"42");
  EXPECT_EQ(Put(527, com::Variant(L"new")), com::S_OK);
  EXPECT_EQ(session_->m_strPassword, L"new");
  for (com::DISPID readOnly : {500, 501, 502, 510, 515, 518, 525, 528})
    EXPECT_EQ(Put(readOnly, com::Variant(L"x")), com::DISP_E_MEMBERNOTFOUND) << readOnly;
}

// DISPID 709 sends its text at once as a 214 reply, while 703 holds its text back until the
// session's next reply.
TEST_F(ClientObjectTest, RepliesAndReplyTextReachTheClient) {
  Open();
  std::optional<com::Variant> result;
  EXPECT_EQ(Method(709, {com::Variant(L"first\r\nsecond")}, result), com::S_OK);
  EXPECT_EQ(Line(fd_), "214-first\r\n");
  EXPECT_EQ(Line(fd_), "214 second\r\n");
  EXPECT_EQ(Method(709, {com::Variant(L"only")}, result), com::S_OK);
  EXPECT_EQ(Line(fd_), "214 only\r\n");
  // Text added for the next reply comes in front of it, with the reply's code, once.
  EXPECT_EQ(Method(703, {com::Variant(L"from a script")}, result), com::S_OK);
  // The held text takes the code of the reply it joins, 331 here, and turns it into a multi-line
  // one. The reply to the second USER has no extra line, which shows that the text was used up.
  Send(fd_, "USER alice\r\n");
  EXPECT_EQ(Line(fd_), "331-from a script\r\n");
  EXPECT_EQ(Line(fd_), "331 User name okay, need password.\r\n");
  Send(fd_, "USER bob\r\n");
  EXPECT_EQ(Line(fd_), "530 Not logged in.\r\n");
  EXPECT_FALSE(result.has_value());
}

TEST_F(ClientObjectTest, MethodsCheckTheirArgumentsAndLeaveUnknownPathsUnanswered) {
  Open();
  std::optional<com::Variant> result;
  // One argument too many is rejected by its count, whereas an unknown path below succeeds and
  // just leaves the result empty.
  EXPECT_EQ(Method(702, {com::Variant(L"/a"), com::Variant(L"/b")}, result), com::DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Method(702, {com::Variant(L"/no/such/folder")}, result), com::S_OK);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(Method(705, {com::Variant(L"/no/such/file")}, result), com::S_OK);
  EXPECT_FALSE(result.has_value());
  // Without a transfer the transfer methods do nothing.
  for (com::DISPID dispid : {514, 708}) EXPECT_EQ(Method(dispid, {}, result), com::S_OK) << dispid;
  EXPECT_EQ(Method(706, {com::Variant(L"/x")}, result), com::S_OK);
  EXPECT_EQ(Method(704, {}, result), com::DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Method(712, {}, result), com::DISP_E_MEMBERNOTFOUND);
}

TEST_F(ClientObjectTest, DisconnectRunsOnItsOwnThread) {
  Open();
  std::optional<com::Variant> result;
  EXPECT_EQ(Method(700, {}, result), com::S_OK);
  // The farewell has to be read before the connection is tested for its end, since it arrives
  // first.
  EXPECT_EQ(Line(fd_), "221 Operator Initiated Disconnect. Goodbye\r\n");
  EXPECT_TRUE(Closed(fd_));
}

// After Detach the object fails with E_FAIL while the session itself goes on.
TEST_F(ClientObjectTest, ADetachedObjectReachesNothing) {
  Open();
  client_->Detach();
  std::optional<com::Variant> result;
  EXPECT_EQ(Call(500, com::DISPATCH_PROPERTYGET, {}, result), com::E_FAIL);
  EXPECT_EQ(Method(709, {com::Variant(L"never")}, result), com::E_FAIL);
  Send(fd_, "USER alice\r\n");
  // Had the failed 709 call sent anything, its 214 line would be read here in place of the 331.
  EXPECT_EQ(Line(fd_), "331 User name okay, need password.\r\n");
}

TEST(ClientClass, DeclaresItsInterfacesAndEvents) {
  const com::ClassInfo& info = ClientClassInfo();
  EXPECT_EQ(info.name, L"Client");
  EXPECT_EQ(info.iid, L"{25A76CA8-E9E8-490D-8265-469810A74CF7}");
  EXPECT_EQ(info.sourceIid, L"{6CE6F058-9BE6-41CE-9D79-D8B8B55395AA}");
  // Asserted and not just expected, because the next line dereferences the result.
  ASSERT_NE(info.Find(L"Password", com::DISPATCH_PROPERTYPUT), nullptr);
  EXPECT_EQ(info.Find(L"Password", com::DISPATCH_PROPERTYPUT)->dispid, 527);
  // The flag stays false when the event is absent from the table, so a missing entry fails as well
  // as a wrong name or argument count.
  bool hasUpload = false;
  for (const auto& e : info.events)
    if (e.dispid == kClientEventUpload) hasUpload = e.name == L"OnUpload" && e.args.size() == 1;
  EXPECT_TRUE(hasUpload);
  EXPECT_EQ(info.events.size(), 17u);
}

}  // namespace
