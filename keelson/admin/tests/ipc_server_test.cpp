/*
 * Checks how the singleton server turns an interface text into the address it listens on, and when
 * its listener is open. Every test runs between a start and a stop of the runtime, inside a
 * scratch home that outlasts both.
 */
#include "keelson/admin/ipc_server.h"

#include <gtest/gtest.h>

#include "keelson/runtime/async/dll_init.h"
#include "keelson/runtime/tests/runtime_test_support.h"

namespace {

class IPCServerInterface : public testing::Test {
 protected:
  void SetUp() override {
    m_home = std::make_unique<runtime_test::ScratchHome>();
    CDllInit::Initialize();
  }
  void TearDown() override {
    // Runs after the test body has returned, so the body's own Ref is already gone, and before the
    // runtime the server was created under is shut down.
    CIPCServer::ReleaseSingleton();
    CDllInit::Uninitialize();
    m_home.reset();
  }
  std::unique_ptr<runtime_test::ScratchHome> m_home;
};

}  // namespace

TEST_F(IPCServerInterface, TheInterfaceTexts) {
  CIPCServer::Ref s = CIPCServer::GetSingleton();
  struct Case {
    const wchar_t* given;
    const wchar_t* used;
  } cases[] = {
      {L"", L""},
      {L"Default", L""},
      {L"dEFAULT", L""},
      {L"127.0.0.1", L"127.0.0.1"},
      // A text starting with a digit is used as it is, valid or not.
      {L"999.1.2.3", L"999.1.2.3"},
      {L"localhost", L"127.0.0.1"},
      {L"no-such-host.invalid", L""},
  };
  for (const Case& c : cases) {
    s->SetInterface(c.given, 0);
    EXPECT_EQ(s->GetInterface(), c.used);
  }
}

TEST_F(IPCServerInterface, AnInterfaceThatCannotBeBoundLeavesTheListenerClosed) {
  CIPCServer::Ref s = CIPCServer::GetSingleton();
  // The text is kept as given but no socket can bind to it, so the port reads 0. The same object
  // must then recover with a good address, where port 0 lets the system pick a free one.
  s->SetInterface(L"999.1.2.3", 0);
  EXPECT_FALSE(s->Online());
  EXPECT_EQ(s->ListeningPort(), 0);
  s->SetInterface(L"127.0.0.1", 0);
  EXPECT_TRUE(s->Online());
  EXPECT_NE(s->ListeningPort(), 0);
  s->Offline();
  EXPECT_EQ(s->ListeningPort(), 0);
}
